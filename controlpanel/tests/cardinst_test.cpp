// The per-card object against the engine on a ZX8 of the in-process
// machine: control frames filed under their controls, value-changed
// notifications resolved through the object's own table, the guarded set.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "controlpanel/CardInst.h"
#include "controlpanel/dsm2hlp.h"
#include "support/engine_card.h"

namespace {

// A control frame that records the values it was told.
class Frame final : public IDsmControlFrame {
public:
    explicit Frame(DSM2_HANDLE control) : control_(control) {}
    DSM2_HANDLE hControl() const override { return control_; }
    void DsmValueChanged(const TVALUE& V) override {
        values.push_back(V.Ufloat);
        if (then) then(V);
    }
    std::vector<float> values;
    std::function<void(const TVALUE&)> then;

private:
    DSM2_HANDLE control_;
};

class CardInstance : public cptest::EngineCard {
protected:
    void SetUp() override {
        EngineCard::SetUp();
        if (HasFatalFailure()) return;
        uint32_t n = 0;
        ASSERT_EQ(dsm2_get_numof_channels(instance_, &n), 0);
        std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(n);
        ASSERT_EQ(dsm2_get_channels(instance_, n, ch.data()), 0);
        ASSERT_EQ(dsm2_get_numof_channel_controls(instance_, ch[0].id, &n), 0);
        DSM2_CONTROL_DESCRIPTORS controls(n);
        ASSERT_EQ(dsm2_get_channel_controls(instance_, ch[0].id, n, controls.data()), 0);
        const int gain = IndexOfControlType(controls, TCONTROL_TYPE::CHANNEL_GAIN);
        ASSERT_GE(gain, 0);
        gain_ = controls[gain].id;
        card_inst_ = std::make_unique<TCardInst>(card_);
        card_inst_->hDsm2 = instance_;
        on_value_change = [this](const DSM2_EVINF_VALUE_CHANGE& ev) {
            seen_.push_back(ev);
            if (card_inst_) card_inst_->DsmValueChanged(ev);
        };
    }
    void TearDown() override {
        on_value_change = nullptr;
        card_inst_.reset();
        EngineCard::TearDown();
    }
    static TVALUE Float(float f) {
        TVALUE v{};
        v.Ufloat = f;
        return v;
    }

    DSM2_HANDLE gain_ = 0;
    std::unique_ptr<TCardInst> card_inst_;
    std::vector<DSM2_EVINF_VALUE_CHANGE> seen_;
};

TEST_F(CardInstance, FramesOfAControlHearItsChangesInOrder) {
    Frame a(gain_), b(gain_);
    card_inst_->RegisterControlClientRef(&a);
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-1.0f)));
    ASSERT_FALSE(seen_.empty());
    const uint32_t ref = seen_.back().client_id;
    EXPECT_NE(ref, 0u);
    // The second frame joins the list: the engine keeps the first reference.
    card_inst_->RegisterControlClientRef(&b);
    seen_.clear();
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-6.0f)));
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.back().client_id, ref);
    EXPECT_EQ(a.values, (std::vector<float>{-1.0f, -6.0f}));
    EXPECT_EQ(b.values, std::vector<float>{-6.0f});
    TVALUE got{};
    ASSERT_TRUE(card_inst_->GetValue(gain_, got));
    EXPECT_EQ(got.Ufloat, -6.0f);

    // Unregistered, re-registered: the same reference reaches it again,
    // now after b.
    card_inst_->UnRegisterControlClientRef(&a);
    card_inst_->RegisterControlClientRef(&a);
    std::vector<const Frame*> order;
    a.then = [&](const TVALUE&) { order.push_back(&a); };
    b.then = [&](const TVALUE&) { order.push_back(&b); };
    seen_.clear();
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-3.0f)));
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.back().client_id, ref);
    EXPECT_EQ(order, (std::vector<const Frame*>{&b, &a}));

    // Control 0 and engine refusals answer false without a message.
    EXPECT_FALSE(card_inst_->SetValue(0, Float(0)));
    EXPECT_FALSE(card_inst_->GetValue(0, got));
    EXPECT_FALSE(card_inst_->SetValue(0x7FFFFFF0, Float(0)));
    EXPECT_FALSE(card_inst_->GetValue(0x7FFFFFF0, got));
}

TEST_F(CardInstance, ASetFromInsideANotificationIsRefusedAndWritesNothing) {
    Frame passive(gain_);
    card_inst_->RegisterControlClientRef(&passive);
    wire_->clear();
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-9.0f)));
    const size_t once = wire_->dsp_writes();
    ASSERT_GT(once, 0u);

    Frame eager(gain_);
    bool inner = true;
    eager.then = [&](const TVALUE&) { inner = card_inst_->SetValue(gain_, Float(-20.0f)); };
    card_inst_->RegisterControlClientRef(&eager);
    wire_->clear();
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-12.0f)));
    EXPECT_FALSE(inner);
    EXPECT_EQ(wire_->dsp_writes(), once);  // the outer set's words alone
    TVALUE got{};
    ASSERT_TRUE(card_inst_->GetValue(gain_, got));
    EXPECT_EQ(got.Ufloat, -12.0f);
    EXPECT_EQ(eager.values, std::vector<float>{-12.0f});
    // The guard is down again.
    eager.then = nullptr;
    EXPECT_TRUE(card_inst_->SetValue(gain_, Float(-1.0f)));
}

TEST_F(CardInstance, ReferencesNeverReachAFreedFrameOrAnotherCardObject) {
    auto gone = std::make_unique<Frame>(gain_);
    Frame stays(gain_);
    card_inst_->RegisterControlClientRef(gone.get());
    card_inst_->RegisterControlClientRef(&stays);
    // A frame that frees another from inside its notification.
    Frame first(gain_);
    first.then = [&](const TVALUE&) {
        card_inst_->UnRegisterControlClientRef(gone.get());
        gone.reset();
    };
    card_inst_->UnRegisterControlClientRef(&stays);
    card_inst_->RegisterControlClientRef(&first);
    card_inst_->RegisterControlClientRef(&stays);
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-4.0f)));
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(stays.values, std::vector<float>{-4.0f});
    ASSERT_FALSE(seen_.empty());
    const DSM2_EVINF_VALUE_CHANGE old = seen_.back();

    // A record of another control, or with a reference of no control of
    // this object, reaches nobody.
    DSM2_EVINF_VALUE_CHANGE wrong = old;
    wrong.id = gain_ + 1;
    card_inst_->DsmValueChanged(wrong);
    wrong = old;
    wrong.client_id = old.client_id + 1000;
    card_inst_->DsmValueChanged(wrong);
    EXPECT_EQ(stays.values.size(), 1u);

    // The card object goes (the engine's reference is cleared) and a new
    // one registers the same control: the old record, delivered late,
    // resolves to nothing there.
    card_inst_.reset();
    seen_.clear();
    TVALUE v = Float(-5.0f);
    ASSERT_EQ(dsm2_set_control_value(instance_, gain_, v), 0);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.back().client_id, 0u);
    card_inst_ = std::make_unique<TCardInst>(card_);
    card_inst_->hDsm2 = instance_;
    Frame fresh(gain_);
    card_inst_->RegisterControlClientRef(&fresh);
    card_inst_->DsmValueChanged(old);
    EXPECT_TRUE(fresh.values.empty());
    seen_.clear();
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-7.0f)));
    ASSERT_FALSE(seen_.empty());
    EXPECT_NE(seen_.back().client_id, old.client_id);
    EXPECT_EQ(fresh.values, std::vector<float>{-7.0f});
}

TEST_F(CardInstance, ARefusedClientReferenceRaisesTheEngineException) {
    Frame nowhere(0x7FFFFFF0);
    try {
        card_inst_->RegisterControlClientRef(&nowhere);
        ADD_FAILURE() << "no exception";
    } catch (const EDSM2& e) {
        EXPECT_EQ(e.ErrCode, TDSM2_ERROR::DSM2_INVALID_CONTROL);
        EXPECT_EQ(e.Message(), L"dsm2_set_control_client_ref FAILED. Error: DSM2_INVALID_CONTROL (#14).");
    }
    // Nothing was filed: a later valid registration works.
    Frame ok(gain_);
    card_inst_->RegisterControlClientRef(&ok);
    ASSERT_TRUE(card_inst_->SetValue(gain_, Float(-2.0f)));
    EXPECT_EQ(ok.values, std::vector<float>{-2.0f});
}

}  // namespace
