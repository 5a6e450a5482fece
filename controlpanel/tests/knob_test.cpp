// Knobs and their value labels, driven by mouse and keys as a user would.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "controlpanel/actrlmix_tavrin.h"
#include "support/UiSupport.h"

namespace {

using namespace uitest;

class KnobTest : public ::testing::Test {
protected:
    TKnob* makeKnob(int x = 0) {
        auto* k = new TKnob(f.form.get());
        k->SetBounds(x, 0, 64, 64);
        k->Picture().SetGraphic(solid(64, 64, QColor(60, 60, 60)));
        k->SetMin(0);
        k->SetMax(100);
        k->SetLimit(15);
        k->show();
        k->Loaded();
        return k;
    }
    VirtualClock clock;
    Form f;
};

TEST_F(KnobTest, PressesTakeTheAngleAtOnce) {
    TKnob* k = makeKnob();
    int changes = 0;
    k->OnChange = [&](QObject*) { ++changes; };
    const struct {
        QPoint at;
        int position;
    } presses[] = {{{0, 32}, 21}, {{64, 32}, 79}, {{32, 0}, 50}};
    for (const auto& p : presses) {
        press(k, p.at);
        release(k, p.at);
        EXPECT_EQ(k->Position(), p.position) << p.at.x() << "," << p.at.y();
        EXPECT_DOUBLE_EQ(k->Value(), p.position);
        clock.advanceMs(600);
    }
    EXPECT_EQ(changes, 3);
    // At the top the marker runs straight up from the centre, in red.
    EXPECT_EQ(k->MarkerLine(), QLine(32, 30, 32, 4));
    const QImage shot = k->grab().toImage();
    EXPECT_EQ(shot.pixelColor(32, 15), clRed);
    EXPECT_EQ(shot.pixelColor(20, 15), QColor(60, 60, 60));
}

TEST_F(KnobTest, DragCannotCrossTheBottom) {
    TKnob* k = makeKnob();
    press(k, {28, 63});  // just left of the bottom: in the dead zone, so Min
    EXPECT_EQ(k->Position(), 0);
    for (QPoint p : {QPoint(32, 63), QPoint(36, 63), QPoint(50, 60), QPoint(63, 40)}) {
        move(k, p);
        EXPECT_EQ(k->Position(), 0) << p.x() << "," << p.y();
    }
    release(k, {63, 40});
    // A new press on the right takes the angle.
    press(k, {63, 40});
    EXPECT_GT(k->Position(), 70);
    release(k, {63, 40});
}

TEST_F(KnobTest, DoubleClickSetsTheDefaultAndLocksPressesFor500ms) {
    TKnob* k = makeKnob();
    k->DefaultValue = 30;
    doubleClick(k, {0, 32});
    EXPECT_EQ(k->Position(), 30);
    clock.advanceMs(499);
    click(k, {32, 0});
    EXPECT_EQ(k->Position(), 30) << "press within 500 ms after the double click";
    clock.advanceMs(2);
    click(k, {32, 0});
    EXPECT_EQ(k->Position(), 50);
}

TEST_F(KnobTest, LinkedPartnerKeepsItsOffsetThroughALimit) {
    TKnob* a = makeKnob(0);
    TKnob* b = makeKnob(70);
    auto* link = new TPicButton(f.form.get());
    link->SetStyle(TPicButtonStyle::pbsRaster);
    a->Partner = b;
    b->Partner = a;
    a->LinkButton = b->LinkButton = link;
    a->SetValue(50);
    b->SetValue(80);
    link->SetDown(true);
    const struct {
        double a, b;
    } steps[] = {{70, 100}, {90, 100}, {60, 90}, {20, 50}};
    for (const auto& s : steps) {
        a->SetValue(s.a);
        EXPECT_DOUBLE_EQ(a->Value(), s.a);
        EXPECT_DOUBLE_EQ(b->Value(), s.b) << "a at " << s.a;
    }
    // Moving b moves a the other way round; nothing is echoed back.
    b->SetValue(60);
    EXPECT_DOUBLE_EQ(a->Value(), 30);
    EXPECT_DOUBLE_EQ(b->Value(), 60);
    link->SetDown(false);
    a->SetValue(0);
    EXPECT_DOUBLE_EQ(b->Value(), 60);
}

TEST_F(KnobTest, RangeLimitsAreMendedAndWide) {
    auto* k = new TKnob(f.form.get());
    k->SetBounds(0, 0, 64, 64);
    // Defaults: Max 2147483647; with the lowest Min the span needs 64 bits.
    EXPECT_EQ(k->Max(), 2147483647);
    k->SetMin(std::numeric_limits<int>::min());
    k->Loaded();
    EXPECT_NEAR(k->Angle(), std::numbers::pi, 1e-6);
    k->SetLimit(60);
    EXPECT_EQ(k->Limit(), 49);
    EXPECT_LT(k->PiMin(), k->PiMax());
    k->SetMax(k->Min());
    EXPECT_EQ(k->Max(), std::numeric_limits<int>::min() + 1);
    EXPECT_EQ(k->Position(), k->Max()) << "the position is pulled into the new range";
}

class LabelTest : public KnobTest {
protected:
    void SetUp() override {
        knob = makeKnob();
        label = new TNumericLabel(f.form.get());
        label->setGeometry(0, 70, 64, 16);
        label->show();
        label->SetControl(knob);
    }
    TKnob* knob = nullptr;
    TNumericLabel* label = nullptr;
};

TEST_F(LabelTest, ShowsOffAtMinAndFormatsWithAPoint) {
    EXPECT_EQ(knob->Display(), label);
    EXPECT_EQ(label->Text(), L"off");
    knob->SetValue(12);
    EXPECT_EQ(label->Text(), L"12.00");
    label->OnValueToString = [](double v) { return std::to_wstring(static_cast<int>(v)) + L",5 dB"; };
    knob->SetValue(13);
    EXPECT_EQ(label->Text(), L"13.5 dB");
    label->OnValueToString = nullptr;
    knob->ShowOff = false;
    knob->SetValue(0);
    EXPECT_EQ(label->Text(), L"0.00");
    label->NumFmt = L"%.1f dB";
    label->SetNumber(-3.25);
    EXPECT_EQ(label->Text(), L"-3.2 dB");
}

TEST_F(LabelTest, TypedNumberCommitsWithEnter) {
    double changing = 0;
    label->OnValueChanging = [&](double& v) { changing = v; };
    doubleClick(label, {5, 5});
    ASSERT_TRUE(label->EditorVisible());
    TKnobEdit* edit = label->Editor();
    EXPECT_EQ(edit->text(), "off");
    edit->clear();
    type(edit, "1x,5q");  // only digits, signs, separators and K pass
    EXPECT_EQ(edit->text(), "1,5");
    key(edit, Qt::Key_Return);
    EXPECT_FALSE(label->EditorVisible());
    EXPECT_DOUBLE_EQ(changing, 1.5);
    EXPECT_DOUBLE_EQ(label->Number(), 1.5);
    EXPECT_DOUBLE_EQ(knob->Value(), 1.5);
    EXPECT_EQ(knob->Position(), 2);
    EXPECT_EQ(label->Text(), L"1.50");
}

TEST_F(LabelTest, BadNumberStaysRedAndOpenEscapeCancels) {
    doubleClick(label, {5, 5});
    TKnobEdit* edit = label->Editor();
    edit->clear();
    type(edit, "1-2");
    key(edit, Qt::Key_Return);
    ASSERT_TRUE(label->EditorVisible());
    EXPECT_EQ(edit->palette().color(QPalette::Base), clRed);
    EXPECT_EQ(edit->palette().color(QPalette::Text), clBlack);
    EXPECT_EQ(label->Text(), L"off");
    // Any key restores the colours; Escape closes without committing.
    type(edit, "5");
    EXPECT_NE(edit->palette().color(QPalette::Base), clRed);
    key(edit, Qt::Key_Escape);
    EXPECT_FALSE(label->EditorVisible());
    EXPECT_EQ(knob->Position(), 0);
}

TEST_F(LabelTest, ControlMustBeAKnobOrASlider) {
    QWidget other(f.form.get());
    try {
        label->SetControl(&other);
        ADD_FAILURE();
    } catch (const EInvalidOperation& e) {
        EXPECT_EQ(e.Message(), L"Control for NumericLabel must be TKnob or TSlider");
    }
    EXPECT_EQ(label->Control(), knob);
}

TEST(FormatFloat, DelphiDefaultsAndErrors) {
    EXPECT_EQ(FormatFloat1(L"%f", 1.5), L"1.50");
    EXPECT_EQ(FormatFloat1(L"%.3f", 2), L"2.000");
    EXPECT_EQ(FormatFloat1(L"%6.1f|", -1.25), L"  -1.2|");
    EXPECT_EQ(FormatFloat1(L"%n", 1234567.5), L"1,234,567.50");
    EXPECT_EQ(FormatFloat1(L"%e", 1000), L"1.00000000000000E+003");
    EXPECT_EQ(FormatFloat1(L"100%%", 0), L"100%");
    EXPECT_THROW(FormatFloat1(L"%d", 1), EConvertError);
    EXPECT_THROW(FormatFloat1(L"%f %f", 1), EConvertError);
}

}  // namespace
