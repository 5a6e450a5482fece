#include "controlpanel/dsm2hlp.h"

#include <cwchar>

const std::array<const wchar_t*, control_type_count> ControlTypeNames = {
    L"SUM_LEVEL",
    L"ROUTE_LEVEL",
    L"SIGNAL_LEVEL",
    L"SUM_KILL_SOLO_BUTTON",
    L"ROUTE_INPUT_SELECTOR",
    L"ROUTE_OUTPUT_SELECTOR",
    L"ROUTE_VOLUME",
    L"ROUTE_MUTE_BUTTON",
    L"SUM_MUTE_BUTTON",
    L"CHANNEL_MUTE_BUTTON",
    L"CHANNEL_GAIN",
    L"CHANNEL_PHASE_BUTTON",
    L"SIGNAL_VOLUME",
    L"SIGNAL_ACTIVE_BUTTON",
    L"SIGNAL_SOLO_BUTTON",
    L"SIGNAL_PFL_BUTTON",
    L"SIGNAL_PANNING",
    L"SIGNAL_EQ_ENABLE_BUTTON",
    L"SIGNAL_PREFADER_BUTTON",
    L"SUM_VOLUME",
    L"CHANNEL_INPUT_SELECTOR",
    L"FILTER_TYPE_CHOOSER",
    L"FILTER_GAIN",
    L"FILTER_Q",
    L"FILTER_FREQ",
    L"FILTER_ENABLE_BUTTON",
    L"SIGNAL_LEVEL_PREFADER_BUTTON",
    L"SUM_LEVEL_PREFADER_BUTTON",
    L"ROUTE_LEVEL_PREFADER_BUTTON",
    L"ROUTE_EQ_ENABLE_BUTTON",
    L"CHANNEL_INPUT_DESCRIPTION",
    L"CHANNEL_NAME",
    L"SUM_DESCRIPTION",
    L"SIGNAL_MUTE_BUTTON",
    L"SUM_KILL_MUTE_BUTTON",
    L"CHANNEL_INPUT_NAME",
    L"ROUTE_INPUT_NAME",
    L"ROUTE_INPUT_DESCRIPTION",
    L"ROUTE_OUTPUT_NAME",
    L"ROUTE_OUTPUT_DESCRIPTION",
    L"SUM_NAME",
    L"CHANNEL_DIGITAL_BUTTON",
};

const std::array<const wchar_t*, 14> ModuleTypeNames = {
    L"MODULE_TYPE_NA",
    L"MODULE_TYPE_CHANNEL",
    L"MODULE_TYPE_FILTER",
    L"MODULE_TYPE_SIGNAL_MASTER",
    L"MODULE_TYPE_SIGNAL_AUX_MONO",
    L"MODULE_TYPE_SIGNAL_AUX_STEREO",
    L"MODULE_TYPE_SIGNAL_AUX_STEREO_RIGHT",
    L"MODULE_TYPE_SUM_MASTER_LEFT",
    L"MODULE_TYPE_SUM_MASTER_RIGHT",
    L"MODULE_TYPE_SUM_AUX_MONO",
    L"MODULE_TYPE_SUM_AUX_STEREO_LEFT",
    L"MODULE_TYPE_SUM_AUX_STEREO_RIGHT",
    L"MODULE_TYPE_ROUTING_INPUT",
    L"MODULE_TYPE_ROUTING_OUTPUT",
};

const std::array<const wchar_t*, result_code_count> Dsm2ResultNames = {
    L"DSM2_SUCCESS",
    L"__REAL_ERRORS_BEGIN",
    L"DSM2_INIT_FAILED",
    L"DSM2_INIT_PID_UNSUPPORTED",
    L"DSM2_CREATION_FAILED",
    L"DSM2_REG_CB_ERROR",
    L"DSM2_UNREG_CB_ERROR",
    L"DSM2_DSP_EXCEPTION",
    L"DSM2_INVALID_INSTANCE",
    L"DSM2_INVALID_CHANNEL",
    L"DSM2_INVALID_SUM",
    L"DSM2_INVALID_FILTER",
    L"DSM2_INVALID_SIGNAL",
    L"DSM2_INVALID_ROUTING",
    L"DSM2_INVALID_CONTROL",
    L"DSM2_INVALID_CARD",
    L"DSM2_INVALID_SAMPLE_RATE",
    L"DSM2_FILTER_DSP_FULL",
    L"DSM2_MIXER_DSP_FULL",
    L"DSM2_CONTROL_NOT_CREATED",
    L"DSM2_INVALID_NUMOF_ELEMENTS",
    L"DSM2_UNSUPPORTED_ACTION",
    L"__REAL_ERRORS_END",
    L"__NOTIFICATIONS_BEGIN",
    L"__NOTIFICATIONS_END",
};

const std::array<const wchar_t*, 9> DcifEventNames = {
    L"dcifev_none",         L"dcifev_pnp_AddHw",     L"dcifev_pnp_RemoveHw",
    L"dcifev_clk_RateChg",  L"dcifev_clk_ModeChg",   L"dcifev_chn_RouteChg",
    L"dcifev_chn_VolumeChg", L"dcifev_pnp_HwAvailable", L"dcifev_pnp_HwUnAvailable",
};

const std::array<const wchar_t*, event_code_count> Dsm2EventNames = {
    L"dsm2_ev_none",          L"dsm2_ev_pnp_AddHw",       L"dsm2_ev_pnp_RemoveHw",
    L"dsm2_ev_ValueChange",   L"dsm2_ev_pnp_HwAvailable", L"dsm2_ev_pnp_HwUnAvailable",
};

std::wstring InputTypeCaption(TDSM2_INPUT_TYPE Kind) {
    switch (Kind) {
        case TDSM2_INPUT_TYPE::ANALOG_GENERIC_CODEC_IN: return L"Analog Inputs";
        case TDSM2_INPUT_TYPE::DIGITAL_GENERIC_CODEC_IN: return L"Digital Input";
        case TDSM2_INPUT_TYPE::ADAT_IN: return L"ADAT Input";
        case TDSM2_INPUT_TYPE::TDM_IN: return L"TDM Input";
        case TDSM2_INPUT_TYPE::DAW_OUT: return L"DAW Output";
        default: return L"";
    }
}

std::wstring OutputTypeCaption(TDSM2_OUTPUT_TYPE Kind) {
    switch (Kind) {
        case TDSM2_OUTPUT_TYPE::ANALOG_GENERIC_CODEC_OUT: return L"Analog Output";
        case TDSM2_OUTPUT_TYPE::DIGITAL_GENERIC_CODEC_OUT: return L"Digital Output";
        case TDSM2_OUTPUT_TYPE::ADAT_OUT: return L"Adat Output";
        case TDSM2_OUTPUT_TYPE::TDM_OUT: return L"TDM Output";
        case TDSM2_OUTPUT_TYPE::DAW_IN: return L"DAW Input";
        default: return L"";
    }
}

std::wstring Dsm2ErrorText(int32_t Res, const std::wstring& Operation) {
    if (Res == 0) return Operation + L"This is NOT an DSM2 error!";
    const std::wstring name = Res > 0 && static_cast<size_t>(Res) < Dsm2ResultNames.size()
                                  ? std::wstring(Dsm2ResultNames[static_cast<size_t>(Res)])
                                  : std::to_wstring(Res);
    return Operation + L" FAILED. Error: " + name + L" (#" + std::to_wstring(Res) + L").";
}

void CheckDsm2(int32_t Res, const std::wstring& Operation) {
    if (Res != 0) throw EDSM2(static_cast<TDSM2_ERROR>(Res), Dsm2ErrorText(Res, Operation));
}

bool Dsm2Ok(int32_t Res, const std::wstring& Operation) {
    if (Res == 0) return true;
    (void)Dsm2ErrorText(Res, Operation);
    return false;
}

void DcifResultText(int32_t Res, std::wstring& Text) {
    switch (Res) {
        case 0: Text = L"Success"; break;
        case 1: Text = L"Common Error #" + std::to_wstring(Res); break;
        case 2: Text = L"Invalid Version"; break;
        case 3: Text = L"Invalid Paramter"; break;
        case 4: Text = L"Callback already registered"; break;
        default: break;
    }
}

int IndexOfControlType(const DSM2_CONTROL_DESCRIPTORS& Descriptors, TCONTROL_TYPE Typ) {
    for (size_t i = 0; i < Descriptors.size(); ++i)
        if (Descriptors[i].typ == Typ) return static_cast<int>(i);
    return -1;
}

namespace {

// The type of a side of an aux sum (or of a signal to it).
DSM2_MODULE_TYPE BySide(TPANNING side, DSM2_MODULE_TYPE left, DSM2_MODULE_TYPE right, DSM2_MODULE_TYPE mono) {
    switch (side) {
        case TPANNING::LEFT: return left;
        case TPANNING::RIGHT: return right;
        case TPANNING::MONO: return mono;
    }
    return MODULE_TYPE_NA;
}

DSM2_MODULE_TYPE Classify(const DSM2_MODULE_DESCRIPTION& d) {
    switch (d.BaseType) {
        case MODULE_BASE_TYPE_CHANNEL: return MODULE_TYPE_CHANNEL;
        case MODULE_BASE_TYPE_FILTER: return MODULE_TYPE_FILTER;
        case MODULE_BASE_TYPE_SIGNAL:
            if (d.Sig.typ == TSUM_TYPE::MASTER) return MODULE_TYPE_SIGNAL_MASTER;
            if (d.Sig.typ != TSUM_TYPE::AUX) return MODULE_TYPE_NA;
            return BySide(d.Sig.panning, MODULE_TYPE_SIGNAL_AUX_STEREO, MODULE_TYPE_SIGNAL_AUX_STEREO_RIGHT,
                          MODULE_TYPE_SIGNAL_AUX_MONO);
        case MODULE_BASE_TYPE_SUM:
            if (d.Sum.typ == TSUM_TYPE::MASTER)
                return BySide(d.Sum.panning, MODULE_TYPE_SUM_MASTER_LEFT, MODULE_TYPE_SUM_MASTER_RIGHT, MODULE_TYPE_NA);
            if (d.Sum.typ != TSUM_TYPE::AUX) return MODULE_TYPE_NA;
            return BySide(d.Sum.panning, MODULE_TYPE_SUM_AUX_STEREO_LEFT, MODULE_TYPE_SUM_AUX_STEREO_RIGHT,
                          MODULE_TYPE_SUM_AUX_MONO);
        case MODULE_BASE_TYPE_ROUTING:
            return d.Rout.typ == TDSM2_OUTPUT_TYPE::DAW_IN ? MODULE_TYPE_ROUTING_INPUT : MODULE_TYPE_ROUTING_OUTPUT;
    }
    return MODULE_TYPE_NA;
}

}  // namespace

DSM2_MODULE_TYPE TModuleTypeManager::GetModuleTypeInfo(const DSM2_MODULE_DESCRIPTION& ModDescr, int32_t& InstanceNr) {
    const DSM2_MODULE_TYPE t = Classify(ModDescr);
    InstanceNr = static_cast<int32_t>(ModuleTypeInstCounters[t]++);
    return t;
}
