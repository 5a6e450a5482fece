// The engine helpers: the message form of result codes, the name tables,
// and the module-type manager over every module of a ZX8's default mixer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "controlpanel/dsm2hlp.h"
#include "support/engine_card.h"

namespace {

TEST(Dsm2Texts, ResultCodesAndCoreInterfaceResults) {
    struct Row {
        int32_t code;
        const wchar_t* operation;
        const wchar_t* text;
    } rows[] = {
        {8, L"dsm2_get_channels", L"dsm2_get_channels FAILED. Error: DSM2_INVALID_INSTANCE (#8)."},
        {0, L"dsm2_get_channels", L"dsm2_get_channelsThis is NOT an DSM2 error!"},
        {21, L"DSP API Initialization", L"DSP API Initialization FAILED. Error: DSM2_UNSUPPORTED_ACTION (#21)."},
        {24, L"x", L"x FAILED. Error: __NOTIFICATIONS_END (#24)."},
        {25, L"x", L"x FAILED. Error: 25 (#25)."},  // beyond the table: its number
        {-3, L"x", L"x FAILED. Error: -3 (#-3)."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(Dsm2ErrorText(r.code, r.operation), r.text);
        EXPECT_EQ(Dsm2Ok(r.code, r.operation), r.code == 0);
        if (r.code == 0) {
            EXPECT_NO_THROW(CheckDsm2(r.code, r.operation));
            continue;
        }
        try {
            CheckDsm2(r.code, r.operation);
            ADD_FAILURE() << "no exception";
        } catch (const EDSM2& e) {
            EXPECT_EQ(static_cast<int32_t>(e.ErrCode), r.code);
            EXPECT_EQ(e.Message(), r.text);
        }
    }

    struct DcifRow {
        int32_t code;
        const wchar_t* before;
        const wchar_t* after;
    } dcif[] = {
        {0, L"", L"Success"},
        {1, L"", L"Common Error #1"},
        {2, L"", L"Invalid Version"},
        {3, L"", L"Invalid Paramter"},
        {4, L"", L"Callback already registered"},
        {7, L"", L""},
        {7, L"kept", L"kept"},
        {-1, L"kept", L"kept"},
    };
    for (const DcifRow& r : dcif) {
        std::wstring text = r.before;
        DcifResultText(r.code, text);
        EXPECT_EQ(text, r.after) << r.code;
    }
}

TEST(Dsm2Texts, NameTablesAndKindCaptions) {
    EXPECT_STREQ(ControlTypeNames[0], L"SUM_LEVEL");
    EXPECT_STREQ(ControlTypeNames[41], L"CHANNEL_DIGITAL_BUTTON");
    EXPECT_STREQ(ModuleTypeNames[MODULE_TYPE_SUM_AUX_STEREO_RIGHT], L"MODULE_TYPE_SUM_AUX_STEREO_RIGHT");
    EXPECT_STREQ(Dsm2ResultNames[1], L"__REAL_ERRORS_BEGIN");
    EXPECT_STREQ(DcifEventNames[8], L"dcifev_pnp_HwUnAvailable");
    EXPECT_STREQ(Dsm2EventNames[3], L"dsm2_ev_ValueChange");
    // The tables spell every enumerator as the engine does.
    auto wide = [](const char* s) { return std::wstring(s, s + std::char_traits<char>::length(s)); };
    for (uint32_t t = 0; t < control_type_count; ++t) EXPECT_EQ(ControlTypeNames[t], wide(dsm2::control_type_name(t)));
    for (int32_t c = 0; c < result_code_count; ++c) EXPECT_EQ(Dsm2ResultNames[c], wide(dsm2::error_name(c)));
    for (uint32_t e = 0; e < event_code_count; ++e) EXPECT_EQ(Dsm2EventNames[e], wide(dsm2::event_name(e)));
    using I = TDSM2_INPUT_TYPE;
    using O = TDSM2_OUTPUT_TYPE;
    const std::pair<uint32_t, std::pair<const wchar_t*, const wchar_t*>> kinds[] = {
        {2, {L"Analog Inputs", L"Analog Output"}}, {5, {L"Digital Input", L"Digital Output"}},
        {6, {L"ADAT Input", L"Adat Output"}},     {9, {L"TDM Input", L"TDM Output"}},
        {10, {L"DAW Output", L"DAW Input"}},      {0, {L"", L""}},
        {3, {L"", L""}},                          {11, {L"", L""}},
    };
    for (const auto& [kind, captions] : kinds) {
        EXPECT_EQ(InputTypeCaption(static_cast<I>(kind)), captions.first) << kind;
        EXPECT_EQ(OutputTypeCaption(static_cast<O>(kind)), captions.second) << kind;
    }
}

TEST(ModuleTypes, ClassificationAndInstanceNumbers) {
    auto sum = [](DSM2_MODULE_BASE_TYPE base, TSUM_TYPE typ, TPANNING pan) {
        DSM2_MODULE_DESCRIPTION d{};
        d.BaseType = base;
        d.Sum = {1, typ, pan, TPANNING_TYPE::PANORAMA};
        return d;
    };
    using S = TSUM_TYPE;
    using P = TPANNING;
    DSM2_MODULE_DESCRIPTION daw{}, analog{};
    daw.BaseType = analog.BaseType = MODULE_BASE_TYPE_ROUTING;
    daw.Rout = {1, TDSM2_OUTPUT_TYPE::DAW_IN};
    analog.Rout = {2, TDSM2_OUTPUT_TYPE::ANALOG_GENERIC_CODEC_OUT};
    DSM2_MODULE_DESCRIPTION unknown{};
    unknown.BaseType = static_cast<DSM2_MODULE_BASE_TYPE>(9);
    const std::pair<DSM2_MODULE_DESCRIPTION, std::pair<DSM2_MODULE_TYPE, int32_t>> rows[] = {
        {sum(MODULE_BASE_TYPE_SUM, S::MASTER, P::LEFT), {MODULE_TYPE_SUM_MASTER_LEFT, 0}},
        {sum(MODULE_BASE_TYPE_SUM, S::MASTER, P::LEFT), {MODULE_TYPE_SUM_MASTER_LEFT, 1}},
        {sum(MODULE_BASE_TYPE_SUM, S::MASTER, P::RIGHT), {MODULE_TYPE_SUM_MASTER_RIGHT, 0}},
        {sum(MODULE_BASE_TYPE_SUM, S::MASTER, P::MONO), {MODULE_TYPE_NA, 0}},
        {sum(MODULE_BASE_TYPE_SUM, S::AUX, P::MONO), {MODULE_TYPE_SUM_AUX_MONO, 0}},
        {sum(MODULE_BASE_TYPE_SUM, S::SUBGROUP, P::LEFT), {MODULE_TYPE_NA, 1}},
        {sum(MODULE_BASE_TYPE_SIGNAL, S::CONTROL_ROOM, P::LEFT), {MODULE_TYPE_NA, 2}},
        {sum(MODULE_BASE_TYPE_SIGNAL, S::MASTER, P::RIGHT), {MODULE_TYPE_SIGNAL_MASTER, 0}},
        {sum(MODULE_BASE_TYPE_SIGNAL, S::AUX, P::RIGHT), {MODULE_TYPE_SIGNAL_AUX_STEREO_RIGHT, 0}},
        {daw, {MODULE_TYPE_ROUTING_INPUT, 0}},
        {analog, {MODULE_TYPE_ROUTING_OUTPUT, 0}},
        {unknown, {MODULE_TYPE_NA, 3}},
    };
    TModuleTypeManager m;
    for (const auto& [d, want] : rows) {
        int32_t nr = -1;
        EXPECT_EQ(m.GetModuleTypeInfo(d, nr), want.first);
        EXPECT_EQ(nr, want.second);
    }

    DSM2_CONTROL_DESCRIPTORS list = {{5, TCONTROL_TYPE::SUM_VOLUME}, {6, TCONTROL_TYPE::SUM_LEVEL},
                                     {7, TCONTROL_TYPE::SUM_VOLUME}};
    EXPECT_EQ(IndexOfControlType(list, TCONTROL_TYPE::SUM_VOLUME), 0);
    EXPECT_EQ(IndexOfControlType(list, TCONTROL_TYPE::SUM_LEVEL), 1);
    EXPECT_EQ(IndexOfControlType(list, TCONTROL_TYPE::FILTER_Q), -1);
    EXPECT_EQ(IndexOfControlType({}, TCONTROL_TYPE::SUM_LEVEL), -1);
}

class DefaultMixer : public cptest::EngineCard {};

// The modules in the order the engine lists them, each strip with a
// manager of its own as the mixer's strips classify them.
TEST_F(DefaultMixer, EveryModuleGetsTheInstanceItsPanelExpects) {
    const DSM2_HANDLE h = instance_;
    uint32_t n = 0;
    ASSERT_EQ(dsm2_get_numof_sums(h, &n), 0);
    DSM2_SUM_DESCRIPTORS sums(n);
    ASSERT_EQ(dsm2_get_sums(h, n, sums.data()), 0);
    ASSERT_EQ(sums.size(), 8u);
    ASSERT_EQ(dsm2_get_numof_channels(h, &n), 0);
    DSM2_CHANNEL_DESCRIPTORS channels(n);
    ASSERT_EQ(dsm2_get_channels(h, n, channels.data()), 0);
    ASSERT_EQ(channels.size(), 56u);
    std::vector<DSM2_SIGNAL_DESCRIPTORS> signals;
    for (const auto& s : sums) {
        ASSERT_EQ(dsm2_get_numof_signals(h, s.id, &n), 0);
        signals.emplace_back(n);
        ASSERT_EQ(dsm2_get_signals(h, s.id, n, signals.back().data()), 0);
        ASSERT_EQ(n, channels.size());
    }

    using Seen = std::vector<std::pair<DSM2_MODULE_TYPE, int32_t>>;
    const Seen strip = {
        {MODULE_TYPE_CHANNEL, 0},
        {MODULE_TYPE_FILTER, 0},
        {MODULE_TYPE_FILTER, 1},
        {MODULE_TYPE_FILTER, 2},
        {MODULE_TYPE_FILTER, 3},
        {MODULE_TYPE_SIGNAL_MASTER, 0},  // the master panel's
        {MODULE_TYPE_SIGNAL_MASTER, 1},
        {MODULE_TYPE_SIGNAL_AUX_STEREO, 0},
        {MODULE_TYPE_SIGNAL_AUX_STEREO_RIGHT, 0},
        {MODULE_TYPE_SIGNAL_AUX_MONO, 0},
        {MODULE_TYPE_SIGNAL_AUX_MONO, 1},
        {MODULE_TYPE_SIGNAL_AUX_MONO, 2},
        {MODULE_TYPE_SIGNAL_AUX_MONO, 3},
    };
    for (size_t c = 0; c < channels.size(); ++c) {
        SCOPED_TRACE(c);
        TModuleTypeManager m;
        Seen seen;
        int32_t nr = -1;
        DSM2_MODULE_DESCRIPTION d{};
        d.BaseType = MODULE_BASE_TYPE_CHANNEL;
        d.Chn = channels[c];
        seen.emplace_back(m.GetModuleTypeInfo(d, nr), nr);
        ASSERT_EQ(dsm2_get_numof_filters(h, channels[c].id, &n), 0);
        DSM2_FILTER_DESCRIPTORS filters(n);
        ASSERT_EQ(dsm2_get_filters(h, channels[c].id, n, filters.data()), 0);
        for (const auto& f : filters) {
            d.BaseType = MODULE_BASE_TYPE_FILTER;
            d.Flt = f;
            seen.emplace_back(m.GetModuleTypeInfo(d, nr), nr);
        }
        for (size_t s = 0; s < sums.size(); ++s) {
            d.BaseType = MODULE_BASE_TYPE_SIGNAL;
            d.Sig = sums[s];
            d.Sig.id = signals[s][c].id;
            seen.emplace_back(m.GetModuleTypeInfo(d, nr), nr);
        }
        ASSERT_EQ(seen, strip);
    }

    TModuleTypeManager m;
    Seen seen;
    for (const auto& s : sums) {
        DSM2_MODULE_DESCRIPTION d{};
        d.BaseType = MODULE_BASE_TYPE_SUM;
        d.Sum = s;
        int32_t nr = -1;
        seen.emplace_back(m.GetModuleTypeInfo(d, nr), nr);
    }
    EXPECT_EQ(seen, (Seen{{MODULE_TYPE_SUM_MASTER_LEFT, 0},
                          {MODULE_TYPE_SUM_MASTER_RIGHT, 0},
                          {MODULE_TYPE_SUM_AUX_STEREO_LEFT, 0},
                          {MODULE_TYPE_SUM_AUX_STEREO_RIGHT, 0},
                          {MODULE_TYPE_SUM_AUX_MONO, 0},
                          {MODULE_TYPE_SUM_AUX_MONO, 1},
                          {MODULE_TYPE_SUM_AUX_MONO, 2},
                          {MODULE_TYPE_SUM_AUX_MONO, 3}}));

    // Routings: those to a DAW input, then the others, each counted from 0.
    ASSERT_EQ(dsm2_get_numof_routings(h, &n), 0);
    DSM2_ROUTING_DESCRIPTORS routings(n);
    ASSERT_EQ(dsm2_get_routings(h, n, routings.data()), 0);
    TModuleTypeManager r;
    int32_t inputs = 0, outputs = 0;
    for (const auto& rt : routings) {
        DSM2_MODULE_DESCRIPTION d{};
        d.BaseType = MODULE_BASE_TYPE_ROUTING;
        d.Rout = rt;
        int32_t nr = -1;
        const DSM2_MODULE_TYPE t = r.GetModuleTypeInfo(d, nr);
        if (rt.typ == TDSM2_OUTPUT_TYPE::DAW_IN) {
            EXPECT_EQ(t, MODULE_TYPE_ROUTING_INPUT);
            EXPECT_EQ(nr, inputs++);
        } else {
            EXPECT_EQ(t, MODULE_TYPE_ROUTING_OUTPUT);
            EXPECT_EQ(nr, outputs++);
        }
    }
    EXPECT_GT(inputs, 0);
    EXPECT_GT(outputs, 0);
}

}  // namespace
