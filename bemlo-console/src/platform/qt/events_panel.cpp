/*
 * Builds and paints the events strip. `EventListModel` reads the shared locked rows,
 * `EventRowDelegate` paints each row's cells at fixed x offsets, and `EventListView` keeps wheel
 * events to itself. The panel places its title, warnings badge, three filter buttons and Clear
 * button by hand in `lay_out`, which runs on every resize and refresh. Buttons only post messages,
 * and `refresh`, called with the state lock held, sets every highlight and count. The list's rows
 * are replaced only when they differ, and the model reloads after the rows lock is released.
 */
#include "platform/qt/events_panel.hpp"

#include "platform/qt/theme.hpp"
#include "ui_message.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>

#include <algorithm>
#include <utility>

namespace bemlo_console::platform::qt {
namespace {

// A fixed height for every row, which matches `setUniformItemSizes` in the constructor.
constexpr int row_height = 22;
// The list starts below the title strip.
constexpr int list_top = 34;
constexpr int title_left = 12;
constexpr int title_top = 9;
constexpr int clear_width = 56;
// This is shared by the filter buttons and the level badge painted in each row.
constexpr int level_width = 64;

Rgba label_colour() { return resolve_semantic("labelColor", {0.11, 0.11, 0.11, 1}); }
Rgba secondary_label_colour() { return resolve_semantic("secondaryLabelColor", {0.11, 0.11, 0.11, 0.55}); }

void set_text_colour(QWidget* widget, const Rgba& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, to_qcolor(colour));
    widget->setPalette(palette);
}

// One line at the left of `rect`, vertically centred, cut at the tail.
void draw_cell_text(QPainter& painter, const QRectF& rect, const std::string& text, const QFont& font,
                    const Rgba& colour) {
    painter.setFont(font);
    painter.setPen(to_qcolor(colour));
    const QFontMetricsF metrics(font);
    // Text wider than the rect ends in an ellipsis, so a long message never runs into the next
    // cell.
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(qstring(text), Qt::ElideRight, rect.width()));
}

// The level badge as a Pill draws it, painted in place so rows need no widgets of their own.
void draw_badge(QPainter& painter, const QRectF& rect, const std::string& text, logic::PillTone tone) {
    const auto colours = pill_colors(tone, current_appearance());
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(colours.fill));
    // A radius of half the height gives fully round ends; an 18-high badge has radius 9.
    painter.drawRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    // The label is inset 8 on each side, so a 64-wide badge leaves it 48.
    draw_cell_text(painter, rect.adjusted(8, 0, -8, 0), text, ui_font(11, true), colours.text);
}

// Right-aligned at `right`, centred on the title line.
QRect centred_on(const QRect& title, int right, int width, int height) {
    // For example, a title centred at y 20 and a 24-high button give top 20 − 12 + 1 = 9, so the
    // button sits one pixel low.
    return {right - width, title.center().y() - height / 2 + 1, width, height};
}

}  // namespace

std::size_t visible_warning_count(std::span<const logic::DiscoveryEvent> events, std::uint8_t level_filter,
                                  const std::optional<logic::SystemTime>& cleared_at) {
    return static_cast<std::size_t>(std::ranges::count_if(events, [&](const logic::DiscoveryEvent& event) {
        // Only warnings are counted; `event_visible` applies the level filter and the clearing
        // time.
        return event.kind == bemlo_lib::discovery::DiscoveryEventKind::warning &&
               logic::event_visible(event, level_filter, cleared_at);
    }));
}

QVariant EventListModel::data(const QModelIndex& index, int role) const {
    // Only the display role answers; the delegate paints from the row itself, not from this value.
    if (role != Qt::DisplayRole) return {};
    const auto found = row(index.row());
    return found ? QVariant(qstring(found->message)) : QVariant();
}

void EventRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    // With any other model, the row lookup is skipped and nothing is painted.
    const auto* model = dynamic_cast<const EventListModel*>(index.model());
    const auto row = model != nullptr ? model->row(index.row()) : std::nullopt;
    if (!row) return;  // a row past the list keeps what the view shows
    const QRectF r(option.rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The tint needs `setAlternatingRowColors(true)`, which the constructor sets.
    if (option.features & QStyleOptionViewItem::Alternate) {
        painter->fillRect(r, to_qcolor(with_alpha(label_colour(), 0.04)));
    }
    const double left = r.left();
    // The columns run as follows: time at 12, 150 wide; badge at 170, ending at 234; device at
    // 242, 150 wide; and message from 400 to 12 short of the right edge. An 800-wide row gives the
    // message 388, and a row narrower than 412 gives it 0.
    draw_cell_text(*painter, QRectF(left + 12, r.top(), 150, r.height()), row->time, ui_font(11),
                   secondary_label_colour());
    draw_badge(*painter, QRectF(left + 170, r.center().y() - 9, level_width, 18), row->level, row->tone);
    draw_cell_text(*painter, QRectF(left + 242, r.top(), 150, r.height()), row->device, ui_font(11, true),
                   label_colour());
    draw_cell_text(*painter, QRectF(left + 400, r.top(), std::max(0.0, r.width() - 412), r.height()),
                   row->message, ui_font(11), label_colour());
    painter->restore();
}

// Rows take the list's width; only their height is the delegate's.
QSize EventRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {0, row_height};
}

void EventListView::wheelEvent(QWheelEvent* event) {
    QListView::wheelEvent(event);
    // Accepting after the base handler keeps the event from reaching the parent even when the list
    // cannot scroll further.
    event->accept();
}

EventsPanel::EventsPanel(QWidget* parent)
    : QWidget(parent),
      separator_(new QWidget(this)),
      title_(new QLabel("Events", this)),
      warnings_(Pill::make(logic::PillTone::orange, this)),
      clear_button_(new QPushButton("Clear", this)),
      model_(new EventListModel(rows_, this)),
      list_(new EventListView(this)) {
    title_->setFont(ui_font(12, true));
    separator_->setAutoFillBackground(true);
    clear_button_->setToolTip("Clear the event log");
    clear_button_->setFont(ui_font(11));
    // Clear only posts a message; the list empties on a later refresh.
    connect(clear_button_, &QPushButton::clicked, [] { ui_message::dispatch_ui(ui_message::ClearEvents{}); });
    const std::array<const char*, 3> titles{"All", "Info", "Warning"};
    for (std::uint8_t level = 0; level < 3; ++level) {
        auto* button = new QPushButton(titles[level], this);
        button->setFont(ui_font(11));
        button->setCheckable(true);  // the highlight; only the refresh sets it
        connect(button, &QPushButton::clicked, [button, level](bool checked) {
            // Qt has already flipped the check by the time this handler runs; undoing it leaves
            // the highlight to `refresh` alone. `level` follows `titles`: 0 is All, 1 Info, 2
            // Warning.
            button->setChecked(!checked);
            ui_message::dispatch_ui(ui_message::SetEventLevel{level});
        });
        level_buttons_[level] = button;
    }
    list_->setModel(model_);
    list_->setItemDelegate(new EventRowDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setAlternatingRowColors(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);  // clear: the panel's background shows
    list_->setAutoFillBackground(false);
    apply_colours();
    lay_out();
    // The panel starts hidden at height 0, matching `events_visible` until the state says
    // otherwise.
    set_visible(false);
}

void EventsPanel::set_visible(bool visible) {
    height_constraint_ = visible ? shown_height : 0;
    setFixedHeight(height_constraint_);
    setVisible(visible);
}

void EventsPanel::refresh(const app::AppState& state) {
    for (std::uint8_t level = 0; level < 3; ++level) {
        // Exactly one button is highlighted for filters 0 to 2; any other value highlights none.
        level_buttons_[level]->setChecked(level == state.event_level_filter);
    }
    const auto warnings =
        visible_warning_count(state.events, state.event_level_filter, state.events_cleared_at);
    if (warnings > 0) {
        warnings_.label->setText(QString("%1 warnings").arg(warnings));  // no singular form
        // The badge is resized to its new text, and `lay_out` below places it from its size hint.
        warnings_.view->adjustSize();
    }
    warnings_.view->setVisible(warnings > 0);
    lay_out();
    auto fresh = logic::events_panel_rows(state.events, state.event_level_filter, state.events_cleared_at);
    {
        auto rows = rows_->lock_or_skip();
        // A lock that cannot be taken, or rows equal to those shown, returns without a reload, so
        // `reloads_` stays unchanged.
        if (!rows || **rows == fresh) return;
        **rows = std::move(fresh);
    }
    // The rows lock is released first: the reload's callbacks take it again.
    model_->reload();
    ++reloads_;
}

QPushButton* EventsPanel::level_button(std::uint8_t level) const {
    // A level outside 0 to 2 gives null.
    return level < level_buttons_.size() ? level_buttons_[level] : nullptr;
}

void EventsPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The list's background is transparent, so this fill is what shows behind the rows.
    painter.fillRect(rect(), to_qcolor(resolve_semantic("windowBackgroundColor", {0.93, 0.93, 0.93, 1})));
}

void EventsPanel::resizeEvent(QResizeEvent*) { lay_out(); }

void EventsPanel::apply_colours() {
    QPalette palette = separator_->palette();
    palette.setColor(QPalette::Window, to_qcolor(resolve_semantic("separatorColor", {0, 0, 0, 0.1})));
    separator_->setPalette(palette);
    set_text_colour(title_, label_colour());
}

void EventsPanel::lay_out() {
    const int w = width();
    separator_->setGeometry(0, 0, w, 1);
    const QRect title(QPoint(title_left, title_top), title_->sizeHint());
    title_->setGeometry(title);
    const auto badge = warnings_.view->sizeHint();
    warnings_.view->setGeometry(title.right() + 1 + 8, title.center().y() - badge.height() / 2 + 1,
                                badge.width(), badge.height());
    const int button_height = clear_button_->sizeHint().height();
    // For example, at width 800 Clear spans 732 to 788. The filter buttons end 16 to its left:
    // Warning 652 to 716, Info 584 to 648 and All 516 to 580, each 4 apart.
    const auto clear = centred_on(title, w - 12, clear_width, button_height);
    clear_button_->setGeometry(clear);
    int right = clear.left() - 16;
    for (int level = 2; level >= 0; --level) {  // right to left: Warning, Info, All
        level_buttons_[static_cast<std::size_t>(level)]->setGeometry(
            centred_on(title, right, level_width, button_height));
        right -= level_width + 4;
    }
    // Hidden at height 0, the list's height is clamped to 0 rather than going negative.
    list_->setGeometry(0, list_top, w, std::max(0, height() - list_top));
}

}  // namespace bemlo_console::platform::qt
