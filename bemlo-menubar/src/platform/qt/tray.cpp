/*
 * Builds the Qt tray icon and its menu and keeps them in step with the status texts. The
 * constructor adds one disabled action for each status-line entry of menubar::menu_entries and
 * records them in order. add_actions later appends the remaining entries as clickable actions that
 * pass their action name to a callback, and attach hands the menu to the icon and shows it.
 * show_status rewrites the four recorded lines, and set_title turns the title into the tool tip
 * and the icon's badge.
 */
#include "platform/qt/tray.hpp"

#include "menubar/controller.hpp"

#include "bemlo_lib/log.hpp"

#include <QCursor>
#include <QPainter>
#include <QPixmap>

namespace bemlo_menubar::platform::qt {

namespace {

using menubar::MenuEntryKind;

QString from_utf8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

QIcon status_icon(bool ready) {
    // Drawn on a transparent 22-pixel square: a dark disc with a bold white B, plus an orange dot
    // in the lower right corner when not ready.
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x30, 0x30, 0x30));
    painter.drawEllipse(QRectF(1, 1, 20, 20));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(14);
    painter.setFont(font);
    painter.drawText(QRectF(1, 1, 20, 20), Qt::AlignCenter, QStringLiteral("B"));
    if (!ready) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xFF, 0x95, 0x00));
        painter.drawEllipse(QRectF(13, 13, 9, 9));
    }
    painter.end();
    return QIcon(pixmap);
}

// Doubling each ampersand keeps Qt from reading it as a mnemonic, so R&D shows as R&D rather than
// RD.
QString menu_text(std::string_view text) { return from_utf8(text).replace(u'&', QStringLiteral("&&")); }

TrayMenu::TrayMenu() : menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
    menu_->setToolTipsVisible(true);
    std::size_t line = 0;
    for (const auto& entry : menubar::menu_entries()) {
        if (entry.kind != MenuEntryKind::status_line) continue;
        auto* action = menu_->addAction(menu_text(entry.title));
        action->setEnabled(false);
        // at() throws if the table has more than four status lines; show_status writes slots 0 to
        // 3 in table order.
        status_lines_.at(line++) = action;
    }
    menu_->addSeparator();
    // The open hook runs on every aboutToShow, so a refresh can update the lines before the menu
    // appears.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] {
        if (on_open_) on_open_();
    });
    set_title("Bemlo");
    tray_->setIcon(status_icon(true));
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::set_on_open(std::function<void()> on_open) { on_open_ = std::move(on_open); }

void TrayMenu::add_actions(std::function<void(std::string_view)> perform) {
    const auto entries = menubar::menu_entries();
    // The table's first separator closes the status lines, which the constructor already added.
    bool past_status = false;
    for (const auto& entry : entries) {
        if (!past_status) {
            past_status = entry.kind == MenuEntryKind::separator;
            continue;
        }
        if (entry.kind == MenuEntryKind::separator) {
            menu_->addSeparator();
            continue;
        }
        auto* action = menu_->addAction(menu_text(entry.title));
        // Each action keeps its own copy of perform and of its name, so the lambdas do not depend
        // on this call's locals.
        QObject::connect(action, &QAction::triggered, [perform, name = entry.action] { perform(name); });
    }
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
}

void TrayMenu::attach() {
    // Without a tray host the icon stays hidden until one appears; the program keeps running.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        bemlo_lib::log::logger("bemlo_menubar::platform::qt")
            ->warn("tray: no system tray on this display yet; the status menu appears when one starts");
    }
    tray_->setContextMenu(menu_.get());
    tray_->show();
}

void TrayMenu::show_status(const menubar::StatusTexts& texts) {
    set_title(texts.title);
    status_lines_[0]->setText(menu_text(texts.driver_title));
    status_lines_[0]->setToolTip(from_utf8(texts.driver_tooltip));
    status_lines_[1]->setText(menu_text(texts.bridge_title));
    status_lines_[1]->setToolTip(from_utf8(texts.bridge_tooltip));
    status_lines_[2]->setText(menu_text(texts.worker_title));
    status_lines_[3]->setText(menu_text(texts.services_title));
}

void TrayMenu::set_title(const std::string& title) {
    title_ = title;
    tray_->setToolTip(from_utf8(title));
    // Any title other than exactly Bemlo gets the badge.
    tray_->setIcon(status_icon(title == "Bemlo"));
}

}  // namespace bemlo_menubar::platform::qt
