/*
 * Checks how a palette is taken from a cover image and how palettes are kept on disk. The
 * extraction tests paint small images with exact pixel counts, so ratios and thresholds can be
 * worked out by hand; others cover colour conversion, text colours and hex output. In the store
 * tests a caller claims a key with beginCompute, then stores a result or abandons the claim, and a
 * new PaletteStore reads back what reached the file. The last test makes two stores overlap to
 * check the order of their writes.
 */
#include "support/TempHome.h"

#include "core/AppPaths.h"
#include "covers/CoverColor.h"
#include "covers/PaletteStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A 24 x 24 cover: so many pixels of each colour, the rest filled with `rest`.
QImage cover(const std::vector<std::pair<QColor, int>>& counts, QColor rest = Qt::black) {
    // Pixels are set row by row from the top left, so the counts may add up to at most 24 x 24 =
    // 576. Pixels left in the default black still count in the total, but not as colourful.
    QImage image(24, 24, QImage::Format_RGBA8888);
    image.fill(rest);
    int i = 0;
    for (const auto& [colour, count] : counts) {
        for (int n = 0; n < count; ++n, ++i)
            image.setPixelColor(i % 24, i / 24, colour);
    }
    return image;
}

// The channels stop at 200 because full red (255, 0, 0) is treated as near white and ignored. Bins
// are 15 degrees wide, so hue 105 falls in bin 105 / 15 = 7.
const QColor red(200, 0, 0);     // hue 0, bin 0
const QColor green(0, 200, 0);   // hue 120, bin 8
const QColor blue(0, 0, 200);    // hue 240, bin 16
const QColor green7(50, 200, 0); // hue 105, bin 7
const QColor green9(0, 200, 50); // hue 135, bin 9

} // namespace

TEST(CoverColor, CoversWithoutUsableColourGiveTheNeutralPalette) {
    QImage transparent(40, 40, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    // The cases fail for different reasons: no opacity, no colour, too little saturation, with
    // (200 - 160) / 200 = 0.2, too much brightness, or too few samples. They still give a palette,
    // marked neutral, whereas a null image gives none.
    const struct {
        const char* what;
        QImage image;
    } cases[] = {
        {"transparent", transparent},
        {"black", cover({}, Qt::black)},
        {"white", cover({}, Qt::white)},
        {"grey", cover({}, QColor(128, 128, 128))},
        {"saturation below 0.25", cover({}, QColor(200, 160, 160))},
        {"pure red is near white", cover({}, QColor(255, 0, 0))},
        {"11 colourful samples", cover({{red, 11}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto palette = CoverColor::extract(c.image);
        ASSERT_TRUE(palette.has_value());
        EXPECT_TRUE(palette->neutral);
        // As long as no component is negative, a sum of 0 means that all six are 0.
        EXPECT_EQ(palette->pH + palette->pS + palette->pL + palette->sH + palette->sS + palette->sL,
                  0);
    }
    // The ratio is reported for a neutral palette too, as colourful samples over all 576.
    EXPECT_DOUBLE_EQ(CoverColor::extract(cover({{red, 11}}))->chromaticRatio, 11 / 576.0);
    EXPECT_FALSE(CoverColor::extract(QImage()).has_value());

    // One more sample than in the neutral case is enough. The lightness of (200, 0, 0) is (200 +
    // 0) / 2 / 255, which is 100 / 255.
    auto twelve = CoverColor::extract(cover({{red, 12}}));
    EXPECT_FALSE(twelve->neutral);
    EXPECT_DOUBLE_EQ(twelve->chromaticRatio, 12 / 576.0);
    EXPECT_DOUBLE_EQ(twelve->pH, 0);
    EXPECT_DOUBLE_EQ(twelve->pS, 1);
    EXPECT_NEAR(twelve->pL, 100 / 255.0, 1e-12);
}

TEST(CoverColor, SecondaryNeedsDistanceAndEnoughWeight) {
    // A secondary colour needs at least 0.12 of the primary's weight and more than one bin of
    // distance. Bins 7 and 9 lie 15 degrees from bin 8 and are passed over even at 60 to 100. In
    // the last case the distance is taken through 0: from 352.5 to 22.5 is 30 degrees, not 330, so
    // a weight of 20 to 100 is accepted.
    const struct {
        const char* what;
        std::vector<std::pair<QColor, int>> counts;
        double pH, sH, sS;
    } cases[] = {
        {"one bin", {{green, 100}}, 120, 120, 0},
        {"neighbours only", {{green, 100}, {green7, 60}, {green9, 60}}, 120, 120, 0},
        {"exactly 0.12 of the primary", {{green, 100}, {blue, 12}}, 120, 240, 1},
        {"just below 0.12", {{green, 100}, {blue, 11}}, 120, 120, 0},
        {"equal weights: lower bin is primary", {{blue, 50}, {red, 50}}, 0, 240, 1},
        {"greatest candidate wins", {{green, 100}, {red, 20}, {blue, 30}}, 120, 240, 1},
        // Hue 359.7 falls in bin 23, whose centre is 30 degrees from bin 1.
        {"wrap-around", {{QColor(200, 0, 1), 100}, {QColor(200, 75, 0), 20}}, 359.7, 22.5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto palette = CoverColor::extract(cover(c.counts));
        ASSERT_TRUE(palette.has_value());
        EXPECT_FALSE(palette->neutral);
        EXPECT_NEAR(palette->pH, c.pH, 1e-9);
        EXPECT_NEAR(palette->sH, c.sH, 1e-9);
        EXPECT_NEAR(palette->sS, c.sS, 1e-9);
        // A secondary saturation of 0 marks that no second colour was found; hue and lightness are
        // then copies of the primary's.
        if (c.sS == 0) {
            EXPECT_EQ(palette->sL, palette->pL);
        }
    }
}

TEST(CoverColor, HueBinsAndFlatBlocksSurviveScaling) {
    EXPECT_EQ(CoverColor::hueBin(0), 0);
    EXPECT_EQ(CoverColor::hueBin(14.999), 0);
    EXPECT_EQ(CoverColor::hueBin(15), 1);
    EXPECT_EQ(CoverColor::hueBin(359.9), 23);
    // A hue of exactly 360 would compute to bin 24, one past the end, so it is held at 23.
    EXPECT_EQ(CoverColor::hueBin(360), 23);

    // Colours flat over whole 1/24 blocks sample the same at any size.
    const QImage small = cover({{green, 300}, {blue, 90}, {QColor(90, 40, 10), 60}});
    // Fast transformation copies the nearest pixel, so a pixel becomes a flat 10 x 10 block.
    // Smooth scaling would blend colours at the edges and change the samples.
    const QImage large = small.scaled(240, 240, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    auto a = CoverColor::extract(small);
    auto b = CoverColor::extract(large);
    ASSERT_TRUE(a && b);
    // The ratio is compared exactly because both sizes must give the same number of colourful
    // samples; averaged values get a small tolerance.
    EXPECT_EQ(a->chromaticRatio, b->chromaticRatio);
    EXPECT_NEAR(a->pH, b->pH, 1e-9);
    EXPECT_NEAR(a->pL, b->pL, 1e-9);
    EXPECT_NEAR(a->sH, b->sH, 1e-9);
}

TEST(CoverColor, ConversionsTextColoursAndHex) {
    // The rows are checked in both directions. In the last one, lightness is (0.2 + 0.1) / 2 =
    // 0.15 and saturation (0.2 - 0.1) / (0.2 + 0.1) = 1/3. Grey has no hue of its own and gets 0.
    const struct {
        double r, g, b, h, s, l;
    } hsl[] = {
        {1, 0, 0, 0, 1, 0.5},   {0, 1, 0, 120, 1, 0.5},     {0, 0, 1, 240, 1, 0.5},
        {1, 0, 1, 300, 1, 0.5}, {0.5, 0.5, 0.5, 0, 0, 0.5}, {0.2, 0.1, 0.1, 0, 1.0 / 3, 0.15},
    };
    for (const auto& c : hsl) {
        const auto out = CoverColor::rgbToHSL(c.r, c.g, c.b);
        EXPECT_NEAR(out.h, c.h, 1e-9);
        EXPECT_NEAR(out.s, c.s, 1e-9);
        EXPECT_NEAR(out.l, c.l, 1e-9);
        const auto back = CoverColor::hslToRGB(c.h, c.s, c.l);
        EXPECT_NEAR(back.r, c.r, 1e-9);
        EXPECT_NEAR(back.g, c.g, 1e-9);
        EXPECT_NEAR(back.b, c.b, 1e-9);
    }
    const auto wrapped = CoverColor::hslToRGB(360, 1, 0.5);
    EXPECT_EQ(wrapped.r, 1);
    EXPECT_EQ(wrapped.g, 0);

    // Saturation is held within 0.25 to 0.85. Lightness is held within 0.20 to 0.36 for primary
    // and 0.30 to 0.46 for secondary text when dark is false, and within 0.62 to 0.80 and 0.55 to
    // 0.72 when it is true. The rows reach both ends of these ranges.
    const struct {
        double s, l;
        bool dark, secondary;
        double expectS, expectL;
    } text[] = {
        {0.1, 0.9, false, false, 0.25, 0.36}, {0.95, 0.1, true, true, 0.85, 0.55},
        {0.5, 0.0, false, false, 0.5, 0.20},  {0.5, 1.0, false, true, 0.5, 0.46},
        {0.5, 0.0, false, true, 0.5, 0.30},   {0.5, 0.0, true, false, 0.5, 0.62},
        {0.5, 1.0, true, false, 0.5, 0.80},   {0.5, 1.0, true, true, 0.5, 0.72},
    };
    for (const auto& c : text) {
        const QColor colour = CoverColor::textColor(200, c.s, c.l, c.dark, c.secondary);
        // The tolerances are wider than for the plain conversions because QColor stores its
        // components as rounded integers.
        EXPECT_NEAR(colour.hslHueF() * 360, 200, 0.1);
        EXPECT_NEAR(colour.hslSaturationF(), c.expectS, 2e-3);
        EXPECT_NEAR(colour.lightnessF(), c.expectL, 2e-3);
        EXPECT_EQ(colour.alphaF(), 1);
    }

    // Channels are cut off, not rounded: 0.5 x 255 = 127.5 gives 7F, where rounding up would give
    // 80.
    EXPECT_EQ(CoverColor::hex(0, 1, 0.5), "#FF0000");
    EXPECT_EQ(CoverColor::hex(123, 0, 0.5), "#7F7F7F");
    EXPECT_EQ(CoverColor::hex(120, 1, 0.25), "#007F00");
    // Hues no cover gives still give six digits: negative ones and non-numbers take the last
    // sector, components out of range stop at 00 or FF.
    EXPECT_EQ(CoverColor::hex(-90, 1, 0.5), "#FF0000");
    EXPECT_EQ(CoverColor::hex(1e300, 1, 0.5).size(), 7);
    EXPECT_EQ(CoverColor::hex(std::nan(""), 1, 0.5), "#FF0000");
}

class PaletteStoreTest : public TempHomeTest {
protected:
    void SetUp() override { AppPaths::ensureDirs(); }
    // Only the hue varies, so comparing palettes shows which of two stored samples was kept.
    static RawPalette sample(double hue) {
        return RawPalette{hue, 0.5, 0.4, 30, 0.2, 0.6, false, 0.3};
    }
};

TEST_F(PaletteStoreTest, OneComputationPerKeyUntilStoredOrAbandoned) {
    PaletteStore store;
    // A successful beginCompute claims the key, and a second caller is refused until the claim is
    // abandoned. Storing ends the claim as well, but the key stays refused because its palette is
    // now known.
    EXPECT_TRUE(store.beginCompute("a|b"));
    EXPECT_FALSE(store.beginCompute("a|b"));
    store.abandonCompute("a|b");
    EXPECT_TRUE(store.beginCompute("a|b"));
    store.store(sample(10), "a|b");
    EXPECT_FALSE(store.beginCompute("a|b"));
    EXPECT_EQ(store.palette("a|b"), sample(10));
    EXPECT_FALSE(store.palette("c|d").has_value());
}

TEST_F(PaletteStoreTest, FileRoundTripsAndAnUnreadableFileIsKeptAside) {
    RawPalette neutral;
    neutral.neutral = true;
    neutral.chromaticRatio = 0.01;
    {
        // The store is destroyed before the file is read, with no call to flush, so its contents
        // must have reached the disk by then. The second sample for "a|b" replaces the first.
        PaletteStore store;
        store.store(sample(10), "a|b");
        store.store(neutral, "grey|album");
        store.store(sample(20), "a|b");
    }
    const QJsonObject root = QJsonDocument::fromJson(readFile(PaletteStore::filePath())).object();
    EXPECT_EQ(root.keys(), QStringList({"a|b", "grey|album"}));
    EXPECT_EQ(root["a|b"].toObject().keys(),
              QStringList({"chromaticRatio", "neutral", "pH", "pL", "pS", "sH", "sL", "sS"}));
    PaletteStore reread;
    EXPECT_EQ(reread.palette("a|b"), sample(20));
    EXPECT_EQ(reread.palette("grey|album"), neutral);

    // One missing number in one entry makes the whole file count as unreadable: the intact
    // "grey|album" is not loaded either, and the bytes are kept under the .bad name.
    QJsonObject broken = root;
    QJsonObject entry = broken["a|b"].toObject();
    entry.remove("sL");
    broken["a|b"] = entry;
    const QByteArray bytes = QJsonDocument(broken).toJson();
    writeFile(PaletteStore::filePath(), bytes);
    PaletteStore afterDamage;
    EXPECT_FALSE(afterDamage.palette("grey|album").has_value());
    EXPECT_EQ(readFile(PaletteStore::filePath() + ".bad"), bytes);
}

TEST_F(PaletteStoreTest, AnOlderMapNeverLandsAfterANewerOne) {
    // These locals are declared before the store, so they outlive it and the hook that refers to
    // them.
    std::promise<void> secondDone;
    auto secondFinished = secondDone.get_future();
    std::thread second;
    std::atomic<bool> first{true};
    // The first store has taken its map; a second store starts now. Were the writes not
    // serialised, the second would finish here and the first would then write its older map.
    PaletteStore store([&] {
        // The hook runs for the second store too; the exchange lets just the first call start a
        // thread.
        if (!first.exchange(false)) return;
        second = std::thread([&] {
            store.store(sample(2), "second|album");
            secondDone.set_value();
        });
        // The wait needs a limit: with serialised writes the second store cannot finish until this
        // hook returns, so waiting without one would block both.
        secondFinished.wait_for(std::chrono::milliseconds(300));
    });
    store.store(sample(1), "first|album");
    // Joining makes sure the second store has been made before the flush, and a joinable thread
    // must not be destroyed.
    second.join();
    ASSERT_TRUE(store.flush(60));
    // A fresh store sees just what is in the file. Had the first map been written last,
    // "second|album" would be missing.
    PaletteStore reread;
    EXPECT_TRUE(reread.palette("first|album").has_value());
    EXPECT_TRUE(reread.palette("second|album").has_value());
}
