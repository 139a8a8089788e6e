#include "core/AppPaths.h"
#include "core/Log.h"
#include "platform/Signals.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murvale"));
    QApplication::setOrganizationName(QStringLiteral("Murvale"));
    QApplication::setApplicationVersion(QStringLiteral(MURVALE_VERSION));
    // A menu-bar companion: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    Signals::onTerminationRequest([](int) { QCoreApplication::quit(); });

    AppPaths::ensureDirs();
    Log::info(QStringLiteral("Murvale 启动"));

    const int status = app.exec();
    Log::info(QStringLiteral("Murvale 退出"));
    Log::flush();
    return status;
}
