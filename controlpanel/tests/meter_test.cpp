// The bitmap level meter driven step by step: after each step the exact
// rows lit on screen (the bar from its top down, and the peak marker).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "controlpanel/actrlmix_tavrin.h"
#include "shared/GlobDefs.h"
#include "support/UiSupport.h"
#include "base/build_paths.h"

namespace {

// Two opaque colours that share no pixel value, so an exact compare tells a lit row from a dark
// one.
const QColor kDark(0, 0, 0), kLit(0, 255, 0);
constexpr int kH = 132;

class MeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        meter = new TImgLevelMeter(f.form.get());
        meter->setObjectName("Meter1");
        meter->SetBounds(10, 10, 10, kH);
        // Both strips have the meter's own size, 10 by 132, so a row of the picture is a row of
        // the widget.
        meter->PicOff().SetGraphic(uitest::solid(10, kH, kDark));
        meter->PicOn().SetGraphic(uitest::solid(10, kH, kLit));
        meter->SetTickUnitMs(50);
        meter->SetDropdBperSec(100);  // 5 dB a tick
        meter->SetPeakHoldSec(0.15);  // 3 ticks
        // One row per dB: the meter is 132 rows for -132..0 dB.
        meter->ConvertdB2RangeON = [](double dB) { return static_cast<int>(Round(std::max(dB + 132, 0.0) * 10)); };
        meter->show();
        // Loaded comes last, once the strips and the dB conversion are set: it packs both strips
        // into Picture, and PicOff and PicOn are empty afterwards.
        meter->Loaded();
    }

    // The rows lit on screen.
    std::set<int> litRows() {
        // grab renders the widget anew, so the test sees what is painted and not what the meter
        // has stored. One column is enough, as bar and marker span the full width.
        const QImage shot = meter->grab().toImage();
        std::set<int> rows;
        for (int y = 0; y < shot.height(); ++y)
            if (shot.pixelColor(5, y) == kLit) rows.insert(y);
        return rows;
    }
    // The marker is two rows high and joins the bar when both tops are equal. For example,
    // expected(55, 40) gives rows 40, 41 and 55 to 131, while expected(kH, -1) gives an empty set.
    static std::set<int> expected(int barTop, int peakTop) {
        std::set<int> rows;
        for (int y = barTop; y < kH; ++y) rows.insert(y);
        if (peakTop >= 0)
            for (int y = peakTop; y < peakTop + 2; ++y) rows.insert(y);
        return rows;
    }

    uitest::Form f;
    TImgLevelMeter* meter = nullptr;
};

TEST_F(MeterTest, StepsLightTheExactRows) {
    // The inner lambdas copy v and n because they run long after these calls have returned; a
    // reference would dangle.
    auto dB = [&](double v) { return [=, this] { meter->SetdBValue(v); }; };
    auto ticks = [&](int n) {
        return [=, this] {
            for (int i = 0; i < n; ++i) meter->OnTick();
        };
    };
    // All steps act on the same meter, so each one starts from the state the one before it left.
    // Inserting or reordering a step shifts the tick counts of those after it.
    struct Step {
        const char* what;
        std::function<void()> act;
        int barTop, peakTop;  // -1: no marker apart from the bar
    } steps[] = {
        {"rise to -40 dB", dB(-40), 40, 40},
        {"lower value between ticks ignored", dB(-60), 40, 40},
        {"falling tick 1 held by the damper", ticks(1), 40, 40},
        {"falling tick 2 held by the damper", ticks(1), 40, 40},
        {"tick 3 drops straight to -55 dB, marker stays", ticks(1), 55, 40},
        {"peak hold expires", ticks(1), 55, -1},
        {"falls on", ticks(1), 65, -1},
        {"sample 0x4000 is -6 dB", [&] { meter->SetSampleValue(0x4000); }, 6, 6},
        {"sample 0 is ignored", [&] { meter->SetSampleValue(0); }, 6, 6},
        {"damper tick", ticks(1), 6, 6},
        {"peak reset waits for the damper", [&] { meter->ResetPeakHold(); meter->OnTick(); }, 6, 6},
        {"drop leaves the marker", ticks(1), 21, 6},
        {"reset marker goes", ticks(1), 21, -1},
        {"falls on", ticks(1), 31, -1},
        {"hold without end", [&] { meter->SetPeakHoldSec(-1); meter->SetdBValue(-20); }, 20, 20},
        {"damper", ticks(2), 20, 20},
        {"drops below the marker", ticks(1), 35, 20},
        {"falls to -95 dB, the marker stays", ticks(12), 95, 20},
        {"below the range no tick moves it", ticks(3), 95, 20},
        {"reset: the endless marker goes", [&] { meter->ResetPeakHold(); meter->OnTick(); }, 95, -1},
        {"out of sight, writes and ticks are ignored",
         [&] {
             // Back at its old place the meter shows no lit row and LvY is kH, so neither the -10
             // dB nor the earlier bar has survived.
             meter->SetBounds(400, 10, 10, kH);
             meter->SetdBValue(-10);
             meter->OnTick();
             meter->SetBounds(10, 10, 10, kH);
         },
         kH, -1},
        {"back in sight it draws again", dB(-10), 10, 10},
        {"+20 dB is capped at 0 dB", [&] { meter->Plus20dB = true; meter->SetdBValue(-5); }, 0, 0},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(litRows(), expected(s.barTop, s.peakTop)) << s.what;
        // The stored bar top must agree with the painted rows, or later partial redraws would
        // start from a wrong row.
        EXPECT_EQ(meter->LvY(), s.barTop) << s.what;
    }
}

TEST_F(MeterTest, SampleValuesInDecibels) {
    EXPECT_DOUBLE_EQ(meter->SampleValue2dB(0x8000), 0.0);
    // Half of full scale is exactly -6 dB here, not the -6.02 that 20 * log10(0.5) gives.
    EXPECT_DOUBLE_EQ(meter->SampleValue2dB(0x4000), -6.0);
    EXPECT_EQ(meter->SampleValue2dB(0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(meter->SampleValue2dB(-5), -std::numeric_limits<double>::infinity());
}

TEST_F(MeterTest, PicturesAreBitmapsPackedBesideTheVisibleArea) {
    // 10 visible columns, then 10 for each of the two strips.
    EXPECT_EQ(meter->Picture().Width(), 30);
    EXPECT_TRUE(meter->PicOff().Empty());
    EXPECT_TRUE(meter->PicOn().Empty());
    // A local meter goes before the fixture's form, and Qt then takes it off its parent's child
    // list, so it is not deleted twice.
    TImgLevelMeter other(f.form.get());
    other.setObjectName("Meter2");
    // Loaded is not called on this meter, so PicOn still holds its bitmap and can show whether a
    // refused Assign leaves it alone.
    other.PicOn().SetGraphic(uitest::solid(4, 4, kLit));
    try {
        TPicture src;
        src.LoadFromFile(base::build_file("CP_SKIN_DIR", "meter_on.png"));
        other.PicOn().Assign(src);
        ADD_FAILURE() << "PNG accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), L"TImgLevelMeter.CheckGraphicClassAllowed: TPngImage. Only Bitmaps allowed.");
    }
    EXPECT_EQ(other.PicOn().GraphicClass(), &TBitmap::Class) << "the old picture is kept";
}

}  // namespace
