/*
 * Loads Qt's own Simplified Chinese texts and installs them in the application, at most once.
 */
#include "desktop/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace QtTranslations {

bool install() {
    // Set only after success, so a failed call can be tried again.
    static QTranslator* installed = nullptr;
    if (installed) return true;
    // Owned by the application object, which therefore has to exist before this call.
    auto* translator = new QTranslator(QCoreApplication::instance());
    // The program speaks simplified Chinese whatever the system's locale is.
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

} // namespace QtTranslations
