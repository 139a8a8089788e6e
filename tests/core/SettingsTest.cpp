/*
 * Checks the typed settings laid over the key-value store: the answers of a fresh store, what
 * survives a write and a reload, and how odd keys or wrongly typed values read. AppSettings built
 * without an argument works on the standard store, so values put there directly show up in it.
 */
#include "base/UserDefaults.h"
#include "core/AppSettings.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

using SettingsTest = TempHomeTest;

TEST_F(SettingsTest, FreshStoreGivesEveryRegisteredDefault) {
    const AppSettings s;
    EXPECT_TRUE(s.serviceEnabled());
    EXPECT_TRUE(s.rateControlEnabled());
    EXPECT_FALSE(s.showDockIcon());
    EXPECT_TRUE(s.hotkeyEnabled());
    EXPECT_TRUE(s.recommendEnabled());
    EXPECT_EQ(s.rotateMinutes(), 5);
    EXPECT_TRUE(s.srcMusic());
    EXPECT_TRUE(s.srcNetease());
    EXPECT_TRUE(s.srcQQ());
    EXPECT_TRUE(s.progressiveCover());
    EXPECT_EQ(s.coverTimeout(), 8);
    EXPECT_EQ(s.screenIP(), "");
    EXPECT_EQ(s.screenHost(), "");
    EXPECT_EQ(s.screenBrightness(), 80);
    EXPECT_FALSE(s.launchAtLoginIntent());
    EXPECT_FALSE(s.eqEnabled());
    EXPECT_EQ(s.eqTemplateId(), "flat");
    EXPECT_FALSE(s.eqPendingFlat());
    // A null string also compares equal to "", so null has to be ruled out separately.
    for (const QString& webdav : {s.webdavServer(), s.webdavPath(), s.webdavAccount()}) {
        EXPECT_FALSE(webdav.isNull());
        EXPECT_TRUE(webdav.isEmpty());
    }
    // Registration alone writes nothing.
    EXPECT_FALSE(UserDefaults::standard().exists());
}

// Out-of-range numbers come back as they were set, so code that uses a setting must cope with
// values such as -3 or 250.
TEST_F(SettingsTest, StoredValuesKeepTheirTypesAndAreNotClamped) {
    AppSettings s;
    s.setRotateMinutes(-3);
    s.setCoverTimeout(0);
    // An empty text is a stored value too and must not turn back into the default "flat".
    s.setEqTemplateId("");
    s.setScreenBrightness(250);
    s.setShowDockIcon(true);
    s.setWebdavServer("https://dav.example");
    // As the next process reads them.
    UserDefaults::standard().synchronize();
    auto store = std::make_shared<UserDefaults>(UserDefaults::standardDomain());
    AppSettings reread(*store);
    EXPECT_EQ(reread.rotateMinutes(), -3);
    EXPECT_EQ(reread.coverTimeout(), 0);
    EXPECT_EQ(reread.eqTemplateId(), "");
    EXPECT_EQ(reread.screenBrightness(), 250);
    EXPECT_TRUE(reread.showDockIcon());
    EXPECT_EQ(reread.webdavServer(), "https://dav.example");
    // Looks at the raw JSON kinds, because a getter could convert a wrongly stored value and hide
    // it.
    const auto stored = store->persistentDomain();
    EXPECT_TRUE(stored.value("showDockIcon").isBool());
    EXPECT_TRUE(stored.value("eqTemplateId").isString());
}

// Keys are compared with their case, and an unknown key counts as enabled: with all three switches
// off, "qq" is false but "QQ" is true.
TEST_F(SettingsTest, SourceSwitchesMatchExactKeysOnly) {
    AppSettings s;
    s.setSrcMusic(false);
    s.setSrcNetease(false);
    s.setSrcQQ(false);
    EXPECT_FALSE(s.sourceEnabled("music"));
    EXPECT_FALSE(s.sourceEnabled("netease"));
    EXPECT_FALSE(s.sourceEnabled("qq"));
    for (const char* key : {"Music", "QQ", "other", ""})
        EXPECT_TRUE(s.sourceEnabled(key)) << key;
}

TEST_F(SettingsTest, NonTextStoredUnderATextKeyReadsAsItsDefault) {
    // A list cannot be read as text, so the getter falls back to the registered "flat"; the
    // dictionary below falls back to "".
    UserDefaults::standard().setStringList("eqTemplateId", {"warm"});
    EXPECT_EQ(AppSettings().eqTemplateId(), "flat");
    UserDefaults::standard().setDictionary("screenHost", QJsonObject{{"a", 1}});
    EXPECT_EQ(AppSettings().screenHost(), "");
}
