// LED columns, the logarithmic level meter with its multimedia timer on
// the machine clock, and the fader.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "controlpanel/actrlmix_tavrin.h"
#include "support/UiSupport.h"

namespace {

using namespace uitest;

std::string lit(const TBarGraph& g) {
    std::string s;
    for (int i = 0; i < g.VeylCount(); ++i) s += g.Veyl(i)->On() ? '#' : '.';
    return s;
}

TEST(BarGraph, LevelsLightFromTheBottomAndNeverDarken) {
    Form f;
    auto* g = new TBarGraph(f.form.get());
    g->show();
    ASSERT_EQ(g->VeylCount(), 164 / 5);
    EXPECT_EQ(g->Veyl(0)->geometry(), QRect(1, 164 - 1 - 6, 15, 6));
    EXPECT_EQ(g->Veyl(1)->geometry().bottom(), g->Veyl(0)->geometry().top()) << "one pixel of overlap";
    g->SetLevel(65535 / 4);  // 0.25 x 31 = 7.75: LEDs 0 to 8
    EXPECT_EQ(lit(*g), std::string(9, '#') + std::string(23, '.'));
    g->SetLevel(1000);
    EXPECT_EQ(lit(*g), std::string(9, '#') + std::string(23, '.'));
    g->SetLevel(65536);  // above LevelMax: ignored
    EXPECT_EQ(g->Level(), 1000);
    g->SetOn(true);
    EXPECT_EQ(lit(*g), std::string(32, '#'));
    g->SetOn(false);
    EXPECT_EQ(lit(*g), std::string(32, '.'));
    // Divisions are guarded: a 1-pixel LED height and a zero LevelMax.
    g->SetVeylHeight(1);
    EXPECT_GT(g->VeylCount(), 0);
    g->SetLevelMax(0);
    g->SetLevel(0);
    g->resize(18, 0);
    EXPECT_EQ(g->VeylCount(), 0);
    g->SetLevel(1);
    // A resize rebuilds the LEDs when their number changes.
    g->SetVeylHeight(6);
    g->resize(18, 100);
    EXPECT_EQ(g->VeylCount(), 20);
    const TVeyl* v = g->Veyl(0);
    g->resize(20, 101);
    EXPECT_EQ(g->Veyl(0), v);
}

class LevelMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        meter = new TLevelMeter(f.form.get());
        meter->show();
    }
    VirtualClock clock;
    Form f;
    TLevelMeter* meter = nullptr;
};

TEST_F(LevelMeterTest, LogarithmicScaleAndColours) {
    ASSERT_EQ(meter->VeylCount(), 32);
    EXPECT_EQ(meter->Veyl(31)->ColorOn, clRed);
    EXPECT_EQ(meter->Veyl(30)->ColorOn, clRed);
    EXPECT_EQ(meter->Veyl(29)->ColorOn, QColor(255, 128, 0));
    EXPECT_EQ(meter->Veyl(20)->ColorOn, QColor(255, 128, 0));
    EXPECT_EQ(meter->Veyl(19)->ColorOn, clLime);
    // LevelMax / 25 is log10(2) / log10(26) of the scale: 109 of 511, LED 7.
    meter->SetLevel(32767 / 25);
    EXPECT_EQ(lit(*meter), std::string(8, '#') + std::string(24, '.'));
    meter->SetLevel(32767);
    EXPECT_EQ(lit(*meter), std::string(32, '#'));
    meter->SetLevel(0);
    EXPECT_EQ(meter->Level(), 0);
    EXPECT_EQ(lit(*meter), std::string(32, '#'));
}

TEST_F(LevelMeterTest, TimerDarkensOneLedPerTickPassingTheHeldPeak) {
    meter->SetTimerInterval(50);
    meter->LevelMaxHold = 200;  // 4 ticks
    meter->SetTimerEnable(true);
    ASSERT_TRUE(meter->TimerRunning());
    meter->SetLevel(32767 / 25);  // LEDs 0..7, peak 7
    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clock.advanceMs(50);
            QCoreApplication::sendPostedEvents();
        }
    };
    tick(3);
    EXPECT_EQ(lit(*meter), "####...#" + std::string(24, '.'));
    tick(1);  // the hold ends with this tick
    EXPECT_EQ(lit(*meter), "###....#" + std::string(24, '.'));
    tick(1);
    EXPECT_EQ(lit(*meter), "###....." + std::string(24, '.'));
    tick(4);
    EXPECT_EQ(lit(*meter), std::string(32, '.'));
    // No parent form, no timer; freeing the meter kills it.
    meter->setParent(nullptr);
    EXPECT_FALSE(meter->TimerRunning());
    meter->setParent(f.form.get());
    EXPECT_TRUE(meter->TimerRunning());
    delete meter;
    tick(2);
}

TEST(Slider, ButtonFollowsPositionAndDragsBack) {
    VirtualClock clock;
    Form f;
    auto* s = new TSlider(f.form.get());
    s->SetBounds(20, 10, 4, 149);
    s->show();
    auto* label = new TNumericLabel(f.form.get());
    label->SetControl(s);
    s->Loaded();
    ASSERT_NE(s->Button(), nullptr);
    EXPECT_EQ(s->Button()->parentWidget(), f.form.get());
    EXPECT_EQ(label->Text(), L"off");
    const struct {
        int position, top;
    } places[] = {{0, 10 + 149 - 7 - 0 - 4}, {100, 10 + 149 - 7 - 141 - 4}, {50, 10 + 149 - 7 - 70 - 4}};
    for (const auto& p : places) {
        s->SetPosition(p.position);
        EXPECT_EQ(s->Button()->geometry(), QRect(20 + (4 - 24) / 2, p.top, 24, 14)) << p.position;
    }
    EXPECT_EQ(label->Text(), L"50.00");
    // Dragging up by a quarter of the travel.
    QWidget* b = s->Button();
    press(b, {5, 5});
    move(b, {5, 5 - 36});  // offset 70 + 36 of 141
    EXPECT_EQ(s->Position(), 75);
    move(b, {5, 300});
    EXPECT_EQ(s->Position(), 0);
    release(b, {5, 300});
    s->DefaultValue = 40;
    doubleClick(b, {5, 5});
    EXPECT_EQ(s->Position(), 40);
    press(b, {5, 5});
    move(b, {5, -10});
    EXPECT_EQ(s->Position(), 40) << "press lock after a double click";
    release(b, {5, -10});
}

TEST(Veyl, PaintsOnAndOffColours) {
    Form f;
    auto* v = new TVeyl(f.form.get());
    v->show();
    EXPECT_EQ(v->size(), QSize(16, 6));
    EXPECT_EQ(v->grab().toImage().pixelColor(8, 3), clGray);
    v->SetOn(true);
    EXPECT_EQ(v->grab().toImage().pixelColor(8, 3), clLime);
    EXPECT_EQ(v->grab().toImage().pixelColor(0, 0), clBlack);
}

}  // namespace
