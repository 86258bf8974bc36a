#pragma once
// One window per inspected device: name, subtitle, up to four badges, titled sections of rows, rename
// fields that post `SetDeviceName` or `SetChannelName` when an edit ends with a changed text, and a
// Restart button. The panel never changes the model: every action is a `UiMessage`, and the display
// refresh hands it each newer view. Main thread only.

#include "logic/device_info.hpp"
#include "platform/qt/locked_rows_model.hpp"
#include "platform/qt/widgets.hpp"
#include "ui_message.hpp"

#include "bemlo_lib/sync.hpp"

#include <QtCore/QAbstractListModel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QWidget>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QAbstractButton;
class QMessageBox;

namespace bemlo_console::platform::qt {

// One list row: a section header, a label with a plain or toned value, or a label with a rename field.
struct PanelSection {
    std::string title;
    friend bool operator==(const PanelSection&, const PanelSection&) = default;
};
struct PanelStatus {
    std::string label;
    logic::InfoRowKind kind;  // plain or toned
    std::string value;
    friend bool operator==(const PanelStatus&, const PanelStatus&) = default;
};
struct PanelField {
    std::string label;
    std::string value;
    std::string device_key;
    logic::EditField field;
    friend bool operator==(const PanelField&, const PanelField&) = default;
};
using PanelRow = std::variant<PanelSection, PanelStatus, PanelField>;
using PanelRows = LockedRowsModel<PanelRow>::Rows;

// The rows of `view`: each section's header, then its rows.
[[nodiscard]] std::vector<PanelRow> panel_rows(const logic::DeviceInfoView& view);

// What a rename field renames, and the value it showed when it was configured.
struct EditBinding {
    std::string device_key;
    std::string configured_value;
    logic::EditField field;
    friend bool operator==(const EditBinding&, const EditBinding&) = default;
};
using SharedEditBinding = std::shared_ptr<bemlo_lib::sync::Mutex<std::optional<EditBinding>>>;

// The message an edit that ended with `text` posts: none when the text is the configured value byte
// for byte; the text goes as typed (trimming is the handler's).
[[nodiscard]] std::optional<ui_message::UiMessage> edit_message(const EditBinding& binding,
                                                                std::string_view text);

// Where the n-th panel of the process (from 0) is placed: its top left at (p, p), eight places apart.
[[nodiscard]] int cascade_offset(std::size_t panels_opened);

// A rename field. An edit begins with the first change and ends with Return or the loss of focus;
// only its end posts, and only a changed text. A suppressed field (being replaced by a reload) posts
// nothing.
class PanelFieldEditor : public QLineEdit {
public:
    explicit PanelFieldEditor(QWidget* parent = nullptr);
    [[nodiscard]] const SharedEditBinding& binding() const { return binding_; }
    void set_binding(std::optional<EditBinding> binding);  // dropped when the binding lock is poisoned
    [[nodiscard]] bool editing() const { return editing_ && !suppressed_; }
    // Continues an edit that a reload interrupted, with its text as typed so far.
    void resume_edit(const QString& text, int cursor, bool focus);
    void suppress() { suppressed_ = true; }

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    void end_edit();

    SharedEditBinding binding_;
    bool editing_ = false;
    bool suppressed_ = false;
};

class InfoListModel : public LockedRowsModel<PanelRow> {
public:
    using LockedRowsModel::LockedRowsModel;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
};

// Paints section and status rows and makes the rename fields of field rows.
class InfoRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    [[nodiscard]] QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};

class DeviceInfoPanel : public QWidget {
public:
    // A new top-level window for `view`, the `panels_opened`-th of the process, placed at its saved
    // frame or else cascaded, and shown. The caller owns it; closing only hides it.
    [[nodiscard]] static std::unique_ptr<DeviceInfoPanel> open(const logic::DeviceInfoView& view,
                                                               std::size_t panels_opened);

    // Shows a newer view: returns at once when it equals the last one, and reloads the list only when
    // its rows changed. An edit in progress survives the reload with its half-typed text.
    void apply(const logic::DeviceInfoView& view);

    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] QLabel* name_label() const { return name_; }
    [[nodiscard]] QLabel* subtitle_label() const { return subtitle_; }
    [[nodiscard]] const std::array<Pill, 4>& badges() const { return badges_; }
    [[nodiscard]] QPushButton* restart_button() const { return restart_; }
    [[nodiscard]] QListView* list() const { return list_; }
    // The rename field of `field`, when the list shows one.
    [[nodiscard]] PanelFieldEditor* field_editor(const logic::EditField& field) const;
    [[nodiscard]] std::size_t reloads() const { return reloads_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    explicit DeviceInfoPanel(std::string key);
    void lay_out();
    void apply_badges(const logic::DeviceInfoView& view);
    void reload_rows(std::vector<PanelRow> rows);
    void open_editors();

    std::string key_;
    QWidget* content_;
    QLabel* name_;
    QLabel* subtitle_;
    std::array<Pill, 4> badges_;
    QPushButton* restart_;
    std::shared_ptr<PanelRows> rows_ = std::make_shared<PanelRows>("device panel rows lock");
    InfoListModel* model_;
    QListView* list_;
    std::optional<logic::DeviceInfoView> last_view_;
    std::size_t reloads_ = 0;
};

// The restart question: "Restart {name}?" with "Cancel" (the default) and "Restart Device"; true
// exactly when "Restart Device" is chosen. Modal; never call it holding the state lock.
[[nodiscard]] bool confirm_device_restart(std::string_view device_name, QWidget* parent = nullptr);
// Tests answer the alert instead of a person: the hook gets the built box and returns the button it
// clicks. An empty hook restores the modal run.
using ConfirmationHook = std::function<QAbstractButton*(QMessageBox&)>;
void set_confirmation_hook(ConfirmationHook hook);

}  // namespace bemlo_console::platform::qt
