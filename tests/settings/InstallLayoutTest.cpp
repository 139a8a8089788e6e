#include "UpdateTestKit.h"

#include "base/ToolPaths.h"
#include "settings/InstallBundle.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The install rules make one "Murvale" folder: the programs, the helpers beside them and the
// bundle.json that the updater and the screen saver read. The build tree has none.
TEST(InstallLayout, CmakeInstallMakesOneMurvaleFolder) {
    const QString build = qEnvironmentVariable("MURVALE_BUILD_DIR");
    ASSERT_FALSE(build.isEmpty());
    QTemporaryDir dir;
    const QString root = dir.filePath("Murvale");
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(MURVALE_CMAKE, {"--install", build, "--prefix", root});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    for (const char* program :
         {"bin/Murvale", "bin/MurvaleWall", "share/murvale/murvale-saver-register",
          "share/murvale/mediaremote-adapter.pl",
          "share/murvale/MediaRemoteAdapter.framework/murvale-nowplaying"}) {
        EXPECT_TRUE(QFileInfo(root + '/' + program).isExecutable()) << program;
    }
    const auto info = InstallBundle::read(root);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "com.murvale.app");
    EXPECT_EQ(info->version, MURVALE_PROJECT_VERSION);
    EXPECT_FALSE(InstallBundle::read(build));
    EXPECT_FALSE(QFileInfo::exists(InstallBundle::infoPath(build)));
}

// A program in the build tree finds the registration tool where it finds it when installed.
TEST(InstallLayout, TheRegistrationToolLiesWhereTheProgramLooks) {
    ScopedEnv unset("MURVALE_TOOL_PLUGINKIT", QByteArray());
    const QString tool = ToolPaths::path("pluginkit");
    EXPECT_TRUE(tool.endsWith("/share/murvale/murvale-saver-register")) << tool.toStdString();
    EXPECT_TRUE(QFileInfo(tool).isExecutable()) << tool.toStdString();
}
