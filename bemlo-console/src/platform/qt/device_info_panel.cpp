/*
 * Shows one device's details in its own top-level window and turns edits of its name fields into
 * rename messages. `panel_rows` flattens a `DeviceInfoView` into section, status and field rows.
 * `InfoListModel` serves those rows, and `InfoRowDelegate` paints titles and status values and
 * places a persistent `PanelFieldEditor` on each field row. An editor posts `SetDeviceName` or
 * `SetChannelName` when the user finishes typing a changed value, and `reload_rows` carries an
 * edit in progress over to the editors of a fresh row set. Each panel saves its frame per device
 * key and posts `DevicePanelClosed` when closed; `confirm_device_restart` asks before a restart,
 * through a replaceable hook.
 */
#include "platform/qt/device_info_panel.hpp"

#include "platform/qt/theme.hpp"

#include <QtCore/QSettings>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QMessageBox>

#include <algorithm>
#include <utility>

namespace bemlo_console::platform::qt {
namespace {

// Panel layout in pixels: each list row is 24 tall, titles sit in a 118-wide column from x 14, and
// values start at 14 + 118 + 8 = 140.
constexpr int row_height = 24;
constexpr int title_left = 14;
constexpr int title_width = 118;
constexpr int value_left = title_left + title_width + 8;
constexpr int right_inset = 14;
// The list starts at a fixed y of 78 below the header and ends 44 above the window's bottom, which
// leaves room for the 24-tall Restart button placed 10 above the bottom.
constexpr int list_top = 78;
constexpr int list_bottom_gap = 44;

// Each colour is looked up by semantic name with the given RGBA as fallback; the secondary one
// falls back to the same grey at 55% opacity.
Rgba label_colour() { return resolve_semantic("labelColor", {0.11, 0.11, 0.11, 1}); }
Rgba secondary_label_colour() { return resolve_semantic("secondaryLabelColor", {0.11, 0.11, 0.11, 0.55}); }

// Copies the widget's palette and changes one role, so the other roles keep their values.
void set_colour(QWidget* widget, QPalette::ColorRole role, const Rgba& colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, to_qcolor(colour));
    widget->setPalette(palette);
}

void draw_line(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
               const Rgba& colour, Qt::TextElideMode elide) {
    painter.setFont(font);
    painter.setPen(to_qcolor(colour));
    // The text is cut to the rect's width with the given elide mode and drawn as one vertically
    // centred line.
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetricsF(font).elidedText(text, elide, rect.width()));
}

void draw_badge(QPainter& painter, const QRectF& row, const std::string& text, logic::PillTone tone) {
    const auto font = ui_font(11, true);
    // Width is the text's advance plus 8 of padding on each side, capped at the room between the
    // value column and the right inset; a row 360 wide at x 0 leaves 360 - 14 - 140 = 206, and
    // negative room gives 0.
    const double width = std::min(QFontMetricsF(font).horizontalAdvance(qstring(text)) + 16,
                                  std::max(0.0, row.right() - right_inset - (row.left() + value_left)));
    // The pill is 18 tall and centred on the row; a corner radius of 9, half its height, makes its
    // ends fully round.
    const QRectF rect(row.left() + value_left, row.center().y() - 9, width, 18);
    const auto colours = pill_colors(tone, current_appearance());
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(colours.fill));
    painter.drawRoundedRect(rect, 9, 9);
    draw_line(painter, rect.adjusted(8, 0, -8, 0), qstring(text), font, colours.text, Qt::ElideRight);
}

void paint_status(QPainter& painter, const QRectF& r, const PanelStatus& status) {
    draw_line(painter, QRectF(r.left() + title_left, r.top(), title_width, r.height()), qstring(status.label),
              ui_font(12), secondary_label_colour(), Qt::ElideRight);
    // Toned statuses draw their value as a coloured pill; the others draw plain text elided in the
    // middle, so both ends of a long value stay visible.
    if (const auto* toned = std::get_if<logic::InfoToned>(&status.kind)) {
        draw_badge(painter, r, status.value, toned->tone);
        return;
    }
    const QRectF value(r.left() + value_left, r.top(), std::max(0.0, r.width() - value_left - right_inset),
                       r.height());
    draw_line(painter, value, qstring(status.value), ui_font(12), label_colour(), Qt::ElideMiddle);
}

// One settings key per device key, so each device's panel reopens where that device's panel was
// last closed.
QString settings_name(const std::string& key) { return "BemloInfoPanel:" + qstring(key); }

// An empty hook means `confirm_device_restart` runs the dialog itself.
ConfirmationHook& confirmation_hook() {
    static ConfirmationHook hook;  // main thread only
    return hook;
}

}  // namespace

// Each section gives a header row followed by its rows in order: editable rows become fields
// carrying the device key and the field to rename, while all others keep their kind as statuses.
// Sections of 3 and 2 rows give 7 rows.
std::vector<PanelRow> panel_rows(const logic::DeviceInfoView& view) {
    std::vector<PanelRow> rows;
    for (const auto& section : view.sections) {
        rows.emplace_back(PanelSection{section.title});
        for (const auto& row : section.rows) {
            if (const auto* editable = std::get_if<logic::InfoEditable>(&row.kind)) {
                rows.emplace_back(PanelField{row.label, row.value, view.key, editable->field});
            } else {
                rows.emplace_back(PanelStatus{row.label, row.kind, row.value});
            }
        }
    }
    return rows;
}

std::optional<ui_message::UiMessage> edit_message(const EditBinding& binding, std::string_view text) {
    // Text equal to the configured value posts nothing, so a field left unchanged, or retyped with
    // the same name, sends no rename.
    if (text == binding.configured_value) return std::nullopt;
    std::string name(text);
    if (std::holds_alternative<logic::EditDeviceName>(binding.field)) {
        return ui_message::SetDeviceName{binding.device_key, std::move(name)};
    }
    // The leading bool tells receive channels (true) from transmit channels (false).
    if (const auto* rx = std::get_if<logic::EditRxChannel>(&binding.field)) {
        return ui_message::SetChannelName{true, rx->channel, binding.device_key, std::move(name)};
    }
    // Any other field is read as a transmit channel; `std::get` throws if the variant holds
    // something else.
    const auto& tx = std::get<logic::EditTxChannel>(binding.field);
    return ui_message::SetChannelName{false, tx.channel, binding.device_key, std::move(name)};
}

// Panels cascade diagonally in 26-pixel steps and wrap every eight: panel 0 opens at 160,160,
// panel 7 at 342,342, and panel 8 back at 160,160.
int cascade_offset(std::size_t panels_opened) { return 160 + 26 * static_cast<int>(panels_opened % 8); }

PanelFieldEditor::PanelFieldEditor(QWidget* parent)
    : QLineEdit(parent),
      binding_(
          std::make_shared<bemlo_lib::sync::Mutex<std::optional<EditBinding>>>("panel field binding lock")) {
    setFont(ui_font(12));
    set_colour(this, QPalette::Base, resolve_semantic("controlBackgroundColor", {1, 1, 1, 1}));
    set_colour(this, QPalette::Text, label_colour());
    // `textEdited` fires for the user's typing but not for `setText`, so `editing_` means the user
    // has changed the text since the last end of edit.
    connect(this, &QLineEdit::textEdited, [this] { editing_ = true; });
    connect(this, &QLineEdit::returnPressed, [this] { end_edit(); });
}

void PanelFieldEditor::set_binding(std::optional<EditBinding> binding) {
    // When `lock_or_skip` gives no guard, the call does nothing and the old binding stays.
    if (auto guard = binding_->lock_or_skip()) **guard = std::move(binding);
}

void PanelFieldEditor::resume_edit(const QString& text, int cursor, bool focus) {
    setText(text);
    setCursorPosition(cursor);
    // Marked as editing so that the next Return or focus loss still posts the resumed text.
    editing_ = true;
    if (focus) setFocus(Qt::OtherFocusReason);
}

void PanelFieldEditor::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    end_edit();
}

void PanelFieldEditor::end_edit() {
    // Nothing is posted without typing since the last end, or after `suppress`; clearing
    // `editing_` first means Return followed by a focus loss posts only once.
    if (!editing_ || suppressed_) return;
    editing_ = false;
    std::optional<ui_message::UiMessage> message;
    {
        auto guard = binding_->lock_or_skip();
        // An editor with no binding, or a lock that cannot be taken, drops the edit, and
        // `editing_` is already cleared.
        if (!guard || !**guard) return;
        message = edit_message(***guard, text().toStdString());
    }
    // Dispatched only after the guard is released.
    if (message) ui_message::dispatch_ui(std::move(*message));
}

QVariant InfoListModel::data(const QModelIndex& index, int role) const {
    // Only display text is served, since colours and fonts come from the delegate; a row with a
    // `value` shows it, and a section shows its title.
    if (role != Qt::DisplayRole) return {};
    const auto found = row(index.row());
    if (!found) return {};
    return std::visit(
        [](const auto& r) -> QVariant {
            if constexpr (requires { r.value; })
                return qstring(r.value);
            else
                return qstring(r.title);
        },
        *found);
}

void InfoRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const auto* model = dynamic_cast<const InfoListModel*>(index.model());
    const auto row = model != nullptr ? model->row(index.row()) : std::nullopt;
    if (!row) return;
    const QRectF r(option.rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (const auto* section = std::get_if<PanelSection>(&*row)) {
        // Section titles are drawn upper-cased in 10-point bold in the title column.
        draw_line(*painter, QRectF(r.left() + title_left, r.top(), title_width, r.height()),
                  qstring(section->title).toUpper(), ui_font(10, true), secondary_label_colour(),
                  Qt::ElideRight);
    } else if (const auto* status = std::get_if<PanelStatus>(&*row)) {
        paint_status(*painter, r, *status);
    } else {
        // Fields paint only their label; the value column belongs to the persistent editor placed
        // over it.
        const auto& field = std::get<PanelField>(*row);
        draw_line(*painter, QRectF(r.left() + title_left, r.top(), title_width, r.height()),
                  qstring(field.label), ui_font(12), secondary_label_colour(), Qt::ElideRight);
    }
    painter->restore();
}

// Rows take the list's width; only their height is the delegate's.
QSize InfoRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {0, row_height};
}

QWidget* InfoRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                       const QModelIndex& index) const {
    const auto* model = dynamic_cast<const InfoListModel*>(index.model());
    const auto row = model != nullptr ? model->row(index.row()) : std::nullopt;
    // Only field rows get an editor; returning null keeps section and status rows read-only.
    if (!row || !std::holds_alternative<PanelField>(*row)) return nullptr;
    return new PanelFieldEditor(parent);
}

void InfoRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* field_editor = dynamic_cast<PanelFieldEditor*>(editor);
    const auto* model = dynamic_cast<const InfoListModel*>(index.model());
    const auto row = model != nullptr ? model->row(index.row()) : std::nullopt;
    if (field_editor == nullptr || !row || field_editor->editing()) return;  // never overwrite typing
    const auto* field = std::get_if<PanelField>(&*row);
    if (field == nullptr) return;
    field_editor->setText(qstring(field->value));
    // The configured value recorded here is what `edit_message` compares the typed text against.
    field_editor->set_binding(EditBinding{field->device_key, field->value, field->field});
}

void InfoRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                           const QModelIndex&) const {
    const auto& r = option.rect;
    // The editor sits in the value column, 20 tall with its top 9 above the row's centre, and
    // stretches to the right inset.
    editor->setGeometry(r.left() + value_left, r.center().y() - 9,
                        std::max(0, r.width() - value_left - right_inset), 20);
}

// Parentless with `Qt::Window`, so each panel is its own top-level window; its widgets are
// children of `content_`, which `lay_out` stretches over the whole panel.
DeviceInfoPanel::DeviceInfoPanel(std::string key)
    : QWidget(nullptr, Qt::Window),
      key_(std::move(key)),
      content_(new QWidget(this)),
      name_(new ElidedLabel(content_)),
      subtitle_(new ElidedLabel(content_)),
      badges_{Pill::make(logic::PillTone::gray, content_), Pill::make(logic::PillTone::gray, content_),
              Pill::make(logic::PillTone::gray, content_), Pill::make(logic::PillTone::gray, content_)},
      restart_(new QPushButton(QString::fromUtf8("Restart\u2026"), content_)),
      model_(new InfoListModel(rows_, this)),
      list_(new QListView(content_)) {
    // The key is copied into the lambda, and the button posts `RestartDevice` directly.
    connect(restart_, &QPushButton::clicked,
            [key = key_] { ui_message::dispatch_ui(ui_message::RestartDevice{key}); });
    name_->setFont(ui_font(15, true));
    subtitle_->setFont(ui_font(11));
    set_colour(name_, QPalette::WindowText, label_colour());
    set_colour(subtitle_, QPalette::WindowText, secondary_label_colour());
    content_->setAutoFillBackground(true);
    set_colour(content_, QPalette::Window, resolve_semantic("windowBackgroundColor", {0.93, 0.93, 0.93, 1}));
    list_->setModel(model_);
    list_->setItemDelegate(new InfoRowDelegate(list_));
    list_->setAlternatingRowColors(false);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);  // clear: the window's background shows
    // The four badges stay hidden until `apply_badges` gives them text.
    for (const auto& badge : badges_) badge.view->hide();
    setMinimumSize(300, 260);
}

std::unique_ptr<DeviceInfoPanel> DeviceInfoPanel::open(const logic::DeviceInfoView& view,
                                                       std::size_t panels_opened) {
    std::unique_ptr<DeviceInfoPanel> panel(new DeviceInfoPanel(view.key));
    panel->resize(360, 520);
    const int p = cascade_offset(panels_opened);
    // Default size and cascade position come first; a saved frame for this device then overrides
    // both.
    panel->move(p, p);
    // A saved frame puts the panel back where the user last left this device's panel.
    const auto saved = QSettings().value(settings_name(view.key)).toByteArray();
    if (!saved.isEmpty()) panel->restoreGeometry(saved);
    // The content is filled before the window is shown, raised and activated.
    panel->apply(view);
    panel->show();
    panel->raise();
    panel->activateWindow();
    return panel;
}

void DeviceInfoPanel::apply(const logic::DeviceInfoView& view) {
    // The title is set on every call, but the rest is skipped when the view equals the last one
    // applied.
    setWindowTitle(qstring(view.name) + " Info");
    if (last_view_ == view) return;
    name_->setText(qstring(view.name));
    subtitle_->setText(qstring(view.subtitle));
    apply_badges(view);
    reload_rows(panel_rows(view));
    last_view_ = view;
}

void DeviceInfoPanel::apply_badges(const logic::DeviceInfoView& view) {
    for (std::size_t i = 0; i < badges_.size(); ++i) {
        const auto& badge = badges_[i];
        if (i >= view.badges.size()) {  // badges beyond the fourth are not shown
            badge.view->hide();
            continue;
        }
        badge.label->setText(qstring(view.badges[i].first));
        badge.set_tone(view.badges[i].second);
        badge.view->show();
    }
    // Badge sizes follow their text, so the header is laid out again.
    lay_out();
}

void DeviceInfoPanel::reload_rows(std::vector<PanelRow> rows) {
    {
        auto guard = rows_->lock_or_skip();
        // Identical rows, or a lock that cannot be taken, change nothing, so the open editors and
        // any typing in them stay as they are.
        if (!guard || **guard == rows) return;
        **guard = std::move(rows);
    }
    // The reload replaces every rename field: an edit under way continues in the new one, and the
    // old fields post nothing as they go.
    struct Resumed {
        logic::EditField field;
        QString text;
        int cursor;
        bool focus;
    };
    std::optional<Resumed> resumed;
    for (auto* editor : list_->findChildren<PanelFieldEditor*>()) {
        // Only the first editor found being typed in is kept, with its field, text, cursor and
        // focus.
        if (editor->editing() && !resumed) {
            if (auto binding = editor->binding()->lock_or_skip(); binding && **binding) {
                resumed =
                    Resumed{(**binding)->field, editor->text(), editor->cursorPosition(), editor->hasFocus()};
            }
        }
        editor->suppress();
    }
    // After the rebuild, fresh editors are opened and the kept edit goes to the new editor bound
    // to the same field: typing in transmit channel 3 carries over to the new transmit channel 3
    // editor, and is dropped if that field is gone.
    model_->reload();
    ++reloads_;
    open_editors();
    if (!resumed) return;
    if (auto* editor = field_editor(resumed->field))
        editor->resume_edit(resumed->text, resumed->cursor, resumed->focus);
}

void DeviceInfoPanel::open_editors() {
    for (int i = 0; i < model_->rowCount(); ++i) {
        const auto row = model_->row(i);
        if (!row || !std::holds_alternative<PanelField>(*row)) continue;
        // Persistent editors stay open without a click, so every rename field shows as a text box.
        list_->openPersistentEditor(model_->index(i));
        // The view selects a new editor's whole text; a field at rest shows its value plainly.
        if (auto* editor = dynamic_cast<QLineEdit*>(list_->indexWidget(model_->index(i)))) editor->deselect();
    }
}

PanelFieldEditor* DeviceInfoPanel::field_editor(const logic::EditField& field) const {
    for (int i = 0; i < model_->rowCount(); ++i) {
        const auto row = model_->row(i);
        const auto* panel_field = row ? std::get_if<PanelField>(&*row) : nullptr;
        // Rows are matched by their `EditField` rather than by index.
        if (panel_field != nullptr && panel_field->field == field) {
            return dynamic_cast<PanelFieldEditor*>(list_->indexWidget(model_->index(i)));
        }
    }
    return nullptr;
}

void DeviceInfoPanel::closeEvent(QCloseEvent* event) {
    // Saved under this device's key, which `open` reads back.
    QSettings().setValue(settings_name(key_), saveGeometry());
    ui_message::dispatch_ui(ui_message::DevicePanelClosed{key_});
    event->accept();  // hidden, not deleted: the controller drops the panel when it handles the message
}

void DeviceInfoPanel::resizeEvent(QResizeEvent*) { lay_out(); }

void DeviceInfoPanel::lay_out() {
    const int w = width(), h = height();
    content_->setGeometry(rect());
    const int line_width = std::max(0, w - 2 * right_inset);
    // Name, subtitle and badges stack down from y 12; `bottom() + 1` is the first pixel below a
    // widget, so the gaps are 2 and 6 pixels.
    name_->setGeometry(title_left, 12, line_width, name_->sizeHint().height());
    subtitle_->setGeometry(title_left, name_->geometry().bottom() + 1 + 2, line_width,
                           subtitle_->sizeHint().height());
    // Badges are placed left to right in `badges_` order, with 6 pixels between them.
    int x = title_left;
    const int badge_top = subtitle_->geometry().bottom() + 1 + 6;
    for (const auto& badge : badges_) {
        const auto size = badge.view->sizeHint();
        badge.view->setGeometry(x, badge_top, size.width(), size.height());
        x += size.width() + 6;
    }
    list_->setGeometry(0, list_top, w, std::max(0, h - list_top - list_bottom_gap));
    // Restart sits at the bottom right, 92 by 24, 14 from the right edge and 10 from the bottom.
    restart_->setGeometry(w - right_inset - 92, h - 10 - 24, 92, 24);
}

bool confirm_device_restart(std::string_view device_name, QWidget* parent) {
    QMessageBox box(parent);
    box.setText(QString("Restart %1?").arg(qstring(device_name)));
    box.setInformativeText(
        "Audio and downstream network connectivity may be interrupted while the device restarts.");
    box.setIcon(QMessageBox::Critical);
    auto* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
    auto* restart = box.addButton("Restart Device", QMessageBox::AcceptRole);
    // Cancel is both the default and the escape button, so neither Return nor Escape restarts the
    // device.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    // A set hook replaces the modal run: it gets the built box and returns the button it chose,
    // and only `restart` counts as yes.
    if (const auto& hook = confirmation_hook()) return hook(box) == restart;
    box.exec();
    return box.clickedButton() == restart;
}

// Passing an empty hook brings back the real dialog.
void set_confirmation_hook(ConfirmationHook hook) { confirmation_hook() = std::move(hook); }

}  // namespace bemlo_console::platform::qt
