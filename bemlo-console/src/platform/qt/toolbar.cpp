/*
 * Builds the main toolbar: a status area with a dot, an elided label and a pill, plus two buttons
 * that each post a fixed `UiMessage` when clicked. `BemloToolbarDelegate::make` creates these
 * widgets and pairs each one with an identifier and a label. `make_main_toolbar` then walks the
 * default identifier list and places the delegate's widgets and an expanding spacer in that order,
 * so `make` must run first. Asking `item_for_identifier` for an identifier it does not know prints
 * a message and ends the process.
 */
#include "platform/qt/toolbar.hpp"

#include "ui_message.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>

#include <cstdio>
#include <cstdlib>

namespace bemlo_console::platform::qt {
namespace {

void build_status_area(BemloToolbarDelegate& d, QWidget* parent) {
    d.status_view = new QWidget(parent);
    // The fixed size keeps the row's width independent of the status text.
    d.status_view->setFixedSize(340, 24);
    d.status_dot = new StatusDot(d.status_view);
    d.status_label = new ElidedLabel(d.status_view);
    d.status_label->setFont(ui_font(12));
    // Below the badge's fixed size: a long status text narrows first, the badge stays inside.
    d.status_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    d.status_pill = Pill::make(logic::PillTone::blue, d.status_view);
    auto* row = new QHBoxLayout(d.status_view);
    // The layout belongs to `status_view` and has a 4-point margin on the left only: dot, 6-point
    // gap, label, 8-point gap, pill, then a stretch that takes the spare width and keeps the items
    // left-aligned.
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(d.status_dot, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    row->addWidget(d.status_label, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(d.status_pill.view, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // `labelled_item` leaves the view null, so the view is set here once the widget exists.
    d.status_item = labelled_item(status_item_identifier, "Status");
    d.status_item.view = d.status_view;
}

QPushButton* posting_button(const char* title, const char* tip, ui_message::UiMessage message,
                            QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(title), parent);
    button->setToolTip(QString::fromUtf8(tip));
    // Without focus, a click leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    // The message is captured by value and dispatched again on each click; with the button as the
    // context object, the connection ends when the button is destroyed.
    QObject::connect(button, &QPushButton::clicked, button, [message] { ui_message::dispatch_ui(message); });
    return button;
}

}  // namespace

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }

void StatusDot::set_up(bool up) {
    // Skips the repaint when the state has not changed.
    if (up == up_) return;
    up_ = up;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    // Resolved on every paint, so the dot follows the current appearance; the literal colours are
    // used only when the table lacks the name.
    const auto colour = up_ ? resolve_semantic("systemGreenColor", {0.20, 0.78, 0.35, 1})
                            : resolve_semantic("systemGrayColor", {0.56, 0.56, 0.58, 1});
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(colour));
    // Fills the whole 10 by 10 widget with no outline.
    painter.drawEllipse(QRectF(rect()));
}

ToolbarItem labelled_item(std::string_view identifier, std::string_view label) {
    return {std::string(identifier), std::string(label), nullptr};
}

BemloToolbarDelegate BemloToolbarDelegate::make(QWidget* parent) {
    // The widgets have Qt parents that delete them; the delegate's pointers only refer to them.
    BemloToolbarDelegate d;
    build_status_area(d, parent);
    d.events_button = posting_button("Events", "Show or hide the events panel (⌘E)",
                                     ui_message::ToggleEventsPanel{}, parent);
    d.events_item = labelled_item(events_item_identifier, "Events");
    d.events_item.view = d.events_button;
    d.viewmode_button =
        posting_button("Matrix", "Switch between the routing matrix and the node canvas (⌘G)",
                       ui_message::ToggleViewMode{}, parent);
    d.viewmode_button->setFixedHeight(24);
    d.viewmode_item = labelled_item(viewmode_item_identifier, "View");
    d.viewmode_item.view = d.viewmode_button;
    return d;
}

std::vector<std::string_view> allowed_item_identifiers() {
    return {status_item_identifier, events_item_identifier, viewmode_item_identifier,
            flexible_space_identifier, space_identifier};
}

std::vector<std::string_view> default_item_identifiers() {
    // The flexible space sits after the status item, so it pushes the view and events buttons to
    // the far end of the bar.
    return {status_item_identifier, flexible_space_identifier, viewmode_item_identifier,
            events_item_identifier};
}

std::vector<std::string_view> selectable_item_identifiers() { return {}; }

const ToolbarItem& item_for_identifier(const BemloToolbarDelegate& delegate, std::string_view identifier) {
    if (identifier == status_item_identifier) return delegate.status_item;
    if (identifier == events_item_identifier) return delegate.events_item;
    if (identifier == viewmode_item_identifier) return delegate.viewmode_item;
    // `%.*s` with an explicit size prints the view without needing a terminating null.
    std::fprintf(stderr, "unknown toolbar item requested: %.*s\n", static_cast<int>(identifier.size()),
                 identifier.data());
    std::abort();
}

QToolBar* make_main_toolbar(BemloToolbarDelegate& delegate, QWidget* parent) {
    auto* bar = new QToolBar(parent);
    bar->setObjectName(qstring(toolbar_identifier));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->setMovable(false);
    bar->setFloatable(false);
    // The list order is the left-to-right order on the bar; the space identifiers are handled here
    // and never reach `item_for_identifier`, which would abort on them.
    for (const auto identifier : default_item_identifiers()) {
        if (identifier == flexible_space_identifier) {
            auto* space = new QWidget(bar);
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            bar->addWidget(space);
        } else if (identifier == space_identifier) {
            // A fixed space is drawn as a separator; the default list contains none.
            bar->addSeparator();
        } else {
            bar->addWidget(item_for_identifier(delegate, identifier).view);
        }
    }
    return bar;
}

}  // namespace bemlo_console::platform::qt
