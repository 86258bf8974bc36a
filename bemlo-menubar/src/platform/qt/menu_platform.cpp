/*
 * Shows the menu actions' alerts and yes/no questions as modal Qt message boxes titled Bemlo,
 * converting the UTF-8 texts first.
 */
#include "platform/qt/menu_platform.hpp"

#include <QMessageBox>
#include <QString>

namespace bemlo_menubar::platform::qt {

namespace {

// The explicit length lets string views without a terminating zero convert correctly.
QString from_utf8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

void QtMenuPlatform::show_alert(std::string_view message, std::string_view informative) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Bemlo"), from_utf8(message), QMessageBox::Ok);
    box.setInformativeText(from_utf8(informative));
    box.exec();
}

bool QtMenuPlatform::confirm(std::string_view message, std::string_view informative) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Bemlo"), from_utf8(message),
                    QMessageBox::Yes | QMessageBox::No);
    box.setInformativeText(from_utf8(informative));
    box.setDefaultButton(QMessageBox::No);
    // Anything but Yes, including Return on the default No, returns false.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace bemlo_menubar::platform::qt
