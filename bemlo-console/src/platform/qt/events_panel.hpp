#pragma once
// The events strip along the bottom of the console window: the visible log, newest first, with a
// level filter, a count of visible warnings and a Clear button. Buttons only post `UiMessage`s; the
// display refresh fills the panel from `AppState`. The list reloads only when its rows changed, so a
// 500 ms refresh of an unchanged log costs one comparison. Main thread only.

#include "app/state.hpp"
#include "logic/events.hpp"
#include "platform/qt/locked_rows_model.hpp"
#include "platform/qt/widgets.hpp"

#include "bemlo_lib/sync.hpp"

#include <QtCore/QAbstractListModel>
#include <QtWidgets/QListView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace bemlo_console::platform::qt {

// What the list shows, shared by the list's model and the refresh.
using EventRows = LockedRowsModel<logic::EventRow>::Rows;

// The warnings of `events` that the level filter and the last clearing let through (none while the
// filter is "Info").
[[nodiscard]] std::size_t visible_warning_count(std::span<const logic::DiscoveryEvent> events,
                                                std::uint8_t level_filter,
                                                const std::optional<logic::SystemTime>& cleared_at);

// The list's data: one item per row; answers the display role with the message and nothing else.
class EventListModel : public LockedRowsModel<logic::EventRow> {
public:
    using LockedRowsModel::LockedRowsModel;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
};

// Paints one row: time, level badge, device and message, each cut at the tail.
class EventRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list scrolls itself and hands no wheel event on, so a wheel over it never scrolls the matrix.
class EventListView : public QListView {
public:
    using QListView::QListView;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

class EventsPanel : public QWidget {
public:
    static constexpr int shown_height = 240;

    explicit EventsPanel(QWidget* parent = nullptr);

    // Shows the panel at its full height or hides it at height 0.
    void set_visible(bool visible);
    [[nodiscard]] int height_constraint() const { return height_constraint_; }

    // The display refresh's work on the panel, with the `AppState` lock held by the caller: level
    // highlights, the warnings badge, and the rows, reloaded only when they differ.
    void refresh(const app::AppState& state);

    [[nodiscard]] QPushButton* level_button(std::uint8_t level) const;  // 0 all, 1 info, 2 warning
    [[nodiscard]] QPushButton* clear_button() const { return clear_button_; }
    [[nodiscard]] const Pill& warnings() const { return warnings_; }
    [[nodiscard]] EventListView* list() const { return list_; }
    [[nodiscard]] EventListModel* model() const { return model_; }
    [[nodiscard]] std::size_t reloads() const { return reloads_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_colours();
    void lay_out();

    std::shared_ptr<EventRows> rows_ = std::make_shared<EventRows>("events rows lock");
    QWidget* separator_;
    QLabel* title_;
    Pill warnings_;
    std::array<QPushButton*, 3> level_buttons_{};
    QPushButton* clear_button_;
    EventListModel* model_;
    EventListView* list_;
    int height_constraint_ = 0;
    std::size_t reloads_ = 0;  // list reloads, for tests of the unchanged-log path
};

}  // namespace bemlo_console::platform::qt
