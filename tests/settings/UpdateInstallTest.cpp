/*
 * Tests the last step of an update, where the service checks the install folder, writes the swap
 * script, starts it and quits, and also the tidying at the next launch. A fake shell, chosen
 * through the environment, notes its arguments in place of running the script, so no folders are
 * swapped here. Each install needs a package in `downloaded`, which `reachDownloaded` provides. A
 * refused or failed install must leave no pending version behind and must not quit the program.
 */
#include "UpdateFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes a folder unwritable for this process: by its mode, or, for root, whom modes do not stop,
// by the immutable flag. Undone at the end of the scope.
class Unwritable {
public:
    explicit Unwritable(const QString& path) : path_(QFile::encodeName(path)) {
        ::chmod(path_.constData(), 0555);
        // Root still has write access after the chmod, and that is when the immutable flag is
        // needed.
        if (::access(path_.constData(), W_OK) == 0) setImmutable(true);
    }
    ~Unwritable() {
        // The flag goes first, because the mode of an immutable folder cannot be changed. Without
        // this the temporary home could not be removed.
        setImmutable(false);
        ::chmod(path_.constData(), 0755);
    }
    // The flag may be unavailable on a file system or to a process, so a test asks whether the
    // lock works before relying on it.
    bool holds() const { return ::access(path_.constData(), W_OK) != 0; }

private:
    void setImmutable(bool on) {
        const int fd = ::open(path_.constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        // Reads the present flags and changes one bit, so the others are kept. If reading fails
        // nothing is changed, and `holds` shows the result.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }

    QByteArray path_;
};

} // namespace

TEST_F(UpdateServiceTest, InstallWritesAndStartsTheSwapScriptThenQuits) {
    reachDownloaded();
    const QString shLog = home.path() + "/sh.log";
    // Set after the service was made and still honoured, since the shell is looked up at install
    // time.
    ScopedEnv sh("MURVALE_TOOL_SH", fixtureTool("fake-sh").toUtf8());
    ScopedEnv shOut("FAKE_SH_LOG", shLog.toUtf8());
    events.clear();

    service->install();
    EXPECT_EQ(service->state(), State::of(Phase::installing));
    EXPECT_EQ(defaults().string(UpdateService::pendingVersionKey), "1.3");
    EXPECT_TRUE(logLines().contains("自动更新开始替换本体：目标 1.3"));
    EXPECT_EQ(readFile(UpdateService::scriptPath()), UpdateService::swapScript().toUtf8());
    struct stat script {};
    ASSERT_EQ(::stat(QFile::encodeName(UpdateService::scriptPath()).constData(), &script), 0);
    // The mask includes the setuid, setgid and sticky bits, so the mode has to be exactly 0755.
    EXPECT_EQ(script.st_mode & 07777, 0755u);
    // The fake shell is a separate process running in real time, which the virtual clock does not
    // drive. END is its last line, so the log is complete once it appears.
    ASSERT_TRUE(waitForFileContaining(shLog, "END"));
    // After the script path come the pid given by the fixture, the staged folder, the installed
    // folder and the backup, in the order the script takes them.
    EXPECT_EQ(
        QString::fromUtf8(readFile(shLog)).split('\n', Qt::SkipEmptyParts),
        (QStringList{UpdateService::scriptPath(), "4242", UpdateService::stageDir() + "/Murvale",
                     installRoot, UpdateService::backupPath(), "END"}));

    // Nothing else runs meanwhile; the program quits 0.4 s later.
    EXPECT_EQ(check(true), State::of(Phase::installing));
    // The one request is from `reachDownloaded`; the check made while installing sent none.
    EXPECT_EQ(server.count("/manifest"), 1);
    clock->advance(0.39);
    EXPECT_FALSE(events.contains("terminate"));
    // 0.39 s and 0.01 s add up to the 0.4 s delay.
    clock->advance(0.01);
    EXPECT_EQ(events, (QStringList{"state installing", "terminate"}));
}

TEST_F(UpdateServiceTest, InstallRefusesWhatIsNoReplaceableInstall) {
    reachDownloaded();
    const QString shLog = home.path() + "/sh.log";
    ScopedEnv sh("MURVALE_TOOL_SH", fixtureTool("fake-sh").toUtf8());
    ScopedEnv shOut("FAKE_SH_LOG", shLog.toUtf8());

    const QString notInstalled =
        "当前是从磁盘镜像里直接运行的，请先把 Murvale 装进「应用程序」再更新";
    // Builds a folder with `bin`, and with a bundle.json just when an identifier is given.
    auto folder = [this](const QString& relative, const QByteArray& identifier) {
        const QString root = home.path() + relative;
        QDir().mkpath(root + "/bin");
        if (!identifier.isEmpty()) {
            writeFile(root + "/share/murvale/bundle.json",
                      R"({"identifier": ")" + identifier + R"(", "version": "1.2"})");
        }
        return root;
    };
    // A proper install in every other way, so its refusal can come only from the locked parent
    // folder.
    const QString locked = makeInstall(home.path() + "/ro", "1.2");

    struct Case {
        const char* why;
        QString root;
        QString message;
    };
    // An install needs the right identifier and also the right folder name: "/usr-local" has the
    // identifier but is not called Murvale.
    for (const Case& c : {
             Case{"no bundle.json, as in the build tree", folder("/build/Murvale", {}),
                  notInstalled},
             Case{"a shared prefix", folder("/usr-local", "com.murvale.app"), notInstalled},
             Case{"another program's bundle", folder("/other/Murvale", "com.other.app"),
                  notInstalled},
             Case{"missing", home.path() + "/gone/Murvale", notInstalled},
             Case{"parent not writable", locked,
                  "没有写入权限，无法自动替换，请到官网下载最新版手动安装"},
         }) {
        SCOPED_TRACE(c.why);
        // Set before `makeService`, which reads it.
        installRoot = c.root;
        service = makeService();
        reachDownloaded();
        // Lives for one round, so the lock is undone before the next case begins.
        std::optional<Unwritable> lock;
        if (QString(c.why) == "parent not writable") {
            // The parent is locked, not the install itself, because moving a folder away changes
            // the entries of its parent.
            lock.emplace(home.path() + "/ro");
            ASSERT_TRUE(lock->holds());
        }
        events.clear();
        service->install();
        EXPECT_EQ(service->state(), State::failed(c.message));
        // The refusal comes before anything is written: there is no script and no pending version.
        EXPECT_FALSE(QFileInfo::exists(UpdateService::scriptPath()));
        EXPECT_FALSE(defaults().hasStoredValue(UpdateService::pendingVersionKey));
        // Well past the 0.4 s after which a started install would quit.
        clock->advance(1);
        EXPECT_FALSE(events.contains("terminate"));
    }
    EXPECT_FALSE(QFileInfo::exists(shLog));
}

TEST_F(UpdateServiceTest, AScriptThatCannotBeWrittenOrStartedLeavesTheProgramRunning) {
    reachDownloaded();
    QDir().mkpath(UpdateService::scriptPath()); // a folder where the script goes
    service->install();
    EXPECT_EQ(service->state(), State::failed("安装脚本写不出来"));
    // With the path free again a second attempt could write the script, so its absence below shows
    // that install did nothing.
    QDir(UpdateService::scriptPath()).removeRecursively();

    // From `failed`, install does nothing until a package is downloaded again.
    service->install();
    EXPECT_EQ(service->state(), State::failed("安装脚本写不出来"));
    EXPECT_FALSE(QFileInfo::exists(UpdateService::scriptPath()));

    ASSERT_EQ(check().phase, Phase::available);
    ASSERT_EQ(download(), State::of(Phase::downloaded));
    // The script can be written this time, but the shell that should run it does not exist.
    ScopedEnv sh("MURVALE_TOOL_SH", home.path().toUtf8() + "/no/such/sh");
    service->install();
    EXPECT_EQ(service->state(), State::failed("安装脚本启动失败"));
    // A version left pending here would announce an install that never started.
    EXPECT_FALSE(defaults().hasStoredValue(UpdateService::pendingVersionKey));
    clock->advance(1);
    EXPECT_FALSE(events.contains("terminate"));
}

TEST_F(UpdateServiceTest, HousekeepingKeepsOnlyAPendingVersionThatIsStillNewer) {
    const QString tidied = "自动更新收尾：v1.2 已在运行，备份交由安装脚本存活确认后清理";
    struct Case {
        const char* pending; // nullptr: none stored
        bool kept;
    };
    // The running version is 1.2. 1.3 is still newer and stays; 1.2 and v1.2.0 are equal and 1.1
    // is older, so those are removed.
    for (const Case& c : {Case{"1.3", true}, Case{"1.2", false}, Case{"v1.2.0", false},
                          Case{"1.1", false}, Case{nullptr, false}}) {
        // Cleared in each round, or the line logged for an earlier case would be found again.
        home.clearSystemLog();
        if (c.pending) {
            defaults().setString(UpdateService::pendingVersionKey, c.pending);
        } else {
            defaults().remove(UpdateService::pendingVersionKey);
        }
        service->bootHousekeeping();
        EXPECT_EQ(defaults().hasStoredValue(UpdateService::pendingVersionKey), c.kept)
            << (c.pending ? c.pending : "none");
        // The line is due just when a stored version was removed; with none stored there is
        // nothing to report.
        EXPECT_EQ(logLines().contains(tidied), c.pending && !c.kept)
            << (c.pending ? c.pending : "none");
    }
}
