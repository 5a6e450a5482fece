// The program's value notifications on the GUI thread: a control frame
// that answers a change with a set of its own is refused while the first
// set runs, and the card gets the first set's DSP words alone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "controlpanel/CardInst.h"
#include "controlpanel/dsm2hlp.h"
#include "support/card_machine.h"
#include "support/tray_machine.h"

namespace {

class TrayValues : public cptest::TrayMachine {
protected:
    void SetUp() override {
        wire_ = std::make_shared<cptest::WireRecorder>(win32::device_transport());
        win32::set_device_transport(wire_);
        TrayMachine::SetUp();
    }
    void TearDown() override {
        program_.reset();
        win32::set_device_transport(wire_->inner());
        TrayMachine::TearDown();
    }
    std::shared_ptr<cptest::WireRecorder> wire_;
};

// A frame that answers every change it hears with a set of another value.
class EchoFrame final : public IDsmControlFrame {
public:
    EchoFrame(TCardInst& card, DSM2_HANDLE control) : card_(card), control_(control) {}
    DSM2_HANDLE hControl() const override { return control_; }
    void DsmValueChanged(const TVALUE& V) override {
        heard.push_back(V.Ufloat);
        TVALUE other{};
        other.Ufloat = V.Ufloat - 8.0f;
        answers.push_back(card_.SetValue(control_, other));
    }
    std::vector<float> heard;
    std::vector<bool> answers;

private:
    TCardInst& card_;
    DSM2_HANDLE control_;
};

TEST_F(TrayValues, ASetFromInsideTheFormsValueNotificationIsRefusedAndWritesOnce) {
    ASSERT_EQ(m_.plug(0, 0x4780), 0);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstActiveCards->size() == 1; }));
    TCardInst& card = *Form()->lstActiveCards->front();
    ASSERT_NE(card.hDsm2, 0u);
    // The first channel's gain.
    uint32_t n = 0;
    ASSERT_EQ(dsm2_get_numof_channels(card.hDsm2, &n), 0);
    std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(n);
    ASSERT_EQ(dsm2_get_channels(card.hDsm2, n, ch.data()), 0);
    ASSERT_EQ(dsm2_get_numof_channel_controls(card.hDsm2, ch[0].id, &n), 0);
    DSM2_CONTROL_DESCRIPTORS controls(n);
    ASSERT_EQ(dsm2_get_channel_controls(card.hDsm2, ch[0].id, n, controls.data()), 0);
    const int gain = IndexOfControlType(controls, TCONTROL_TYPE::CHANNEL_GAIN);
    ASSERT_GE(gain, 0);
    const DSM2_HANDLE control = controls[gain].id;

    // A plain set: its words once.
    TVALUE v{};
    v.Ufloat = -9.0f;
    ui::process_messages();
    wire_->clear();
    ASSERT_TRUE(card.SetValue(control, v));
    ui::process_messages();
    const size_t once = wire_->dsp_writes();
    ASSERT_GT(once, 0u);

    EchoFrame echo(card, control);
    card.RegisterControlClientRef(&echo);
    ui::process_messages();
    echo.heard.clear();
    echo.answers.clear();
    wire_->clear();
    v.Ufloat = -12.0f;
    ASSERT_TRUE(card.SetValue(control, v));
    // Whatever the engine's notification left queued for the GUI thread runs too.
    for (int i = 0; i < 20; ++i) {
        ui::process_messages();
        Sleep(2);
    }
    EXPECT_EQ(echo.heard, std::vector<float>{-12.0f});
    EXPECT_EQ(echo.answers, std::vector<bool>{false});
    EXPECT_EQ(wire_->dsp_writes(), once);
    TVALUE got{};
    ASSERT_TRUE(card.GetValue(control, got));
    EXPECT_EQ(got.Ufloat, -12.0f);
    card.UnRegisterControlClientRef(&echo);
}

}  // namespace
