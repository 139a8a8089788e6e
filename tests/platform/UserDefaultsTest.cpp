/*
 * Checks that stored values keep their types through a reload, that registered defaults stay out
 * of the file, that suites are separate, and that a damaged store is set aside. The tests run on
 * TempHomeTest and call resetForTests() when the next read has to come from the file.
 */
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using UserDefaultsTest = TempHomeTest;

TEST_F(UserDefaultsTest, TypesSurviveAReload) {
    auto& d = UserDefaults::standard();
    d.setBool("b", true);
    d.setInteger("i", 9007199254740993LL); // beyond a double's exact range
    d.setDouble("d", 2.5);
    d.setString("s", "周");
    d.setString("empty", "");
    d.setStringList("list", {"a", "", "b"});
    d.setDictionary("dict", QJsonObject{{"k", 1}});

    // The reference d is used again below, so the reset must leave the same object valid.
    UserDefaults::resetForTests();
    EXPECT_TRUE(d.value("b").isBool());
    EXPECT_TRUE(d.boolValue("b"));
    // This is 2^53 + 1; a detour through a double would give ...992.
    EXPECT_EQ(d.integer("i"), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(d.doubleValue("d"), 2.5);
    EXPECT_EQ(d.string("s"), "周");
    // A stored empty string is empty but not null; only an absent key reads as null.
    EXPECT_TRUE(d.hasStoredValue("empty"));
    EXPECT_FALSE(d.string("empty").isNull());
    EXPECT_EQ(d.string("empty"), "");
    EXPECT_EQ(d.stringList("list"), (QStringList{"a", "", "b"}));
    EXPECT_EQ(d.dictionary("dict").value("k").toInt(), 1);
    EXPECT_TRUE(d.string("absent").isNull());

    // Numbers that are not integers read as their whole part, or 0 beyond the integer range.
    d.setDouble("fraction", -7.9);
    d.setDouble("huge", 1e300);
    // Cut towards zero: -7.9 gives -7, not -8.
    EXPECT_EQ(d.integer("fraction"), -7);
    EXPECT_EQ(d.integer("huge"), 0);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreNeverWritten) {
    auto& d = UserDefaults::standard();
    d.registerDefaults(QJsonObject{{"flag", true}, {"count", 5}});
    EXPECT_TRUE(d.boolValue("flag"));
    EXPECT_EQ(d.integer("count"), 5);
    EXPECT_FALSE(d.hasStoredValue("flag"));
    d.setInteger("count", 7);
    const QByteArray onDisk = readFile(d.filePath());
    EXPECT_TRUE(onDisk.contains("count"));
    EXPECT_FALSE(onDisk.contains("flag"));
    // The stored 7 only covered the registered 5, which shows again once it is removed.
    d.remove("count");
    EXPECT_EQ(d.integer("count"), 5);
}

TEST_F(UserDefaultsTest, SuitesAreSeparateFilesAndCanBeRemoved) {
    auto suite = UserDefaults::suite("com.example.old");
    ASSERT_TRUE(suite);
    EXPECT_FALSE(suite->exists());
    suite->setString("k", "v");
    EXPECT_TRUE(suite->exists());
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue("k"));
    suite->removePersistentDomain();
    EXPECT_FALSE(suite->exists());
    EXPECT_TRUE(suite->persistentDomain().isEmpty());

    // Names that would lead out of the folder, or are empty, give no suite.
    EXPECT_FALSE(UserDefaults::suite("../escape"));
    EXPECT_FALSE(UserDefaults::suite(""));
}

TEST_F(UserDefaultsTest, UnreadableStoreIsKeptAsideAndReadAsEmpty) {
    const QString path = UserDefaults::standard().filePath();
    ASSERT_TRUE(writeFile(path, "{ \"truncated\": tr"));
    UserDefaults::resetForTests();
    EXPECT_TRUE(UserDefaults::standard().persistentDomain().isEmpty());
    EXPECT_EQ(readFile(path + ".bad"), "{ \"truncated\": tr");
    // The next write makes a new store and must leave the copy untouched.
    UserDefaults::standard().setBool("after", true);
    EXPECT_EQ(readFile(path + ".bad"), "{ \"truncated\": tr");
}
