#include <array>
#include <type_traits>

#include "common/dsm2_errors.h"
#include "common/dsm2_types.h"

namespace dsm2 {
namespace {

constexpr std::array<const char*, result_code_count> result_names = {
    "DSM2_SUCCESS",
    "__REAL_ERRORS_BEGIN",
    "DSM2_INIT_FAILED",
    "DSM2_INIT_PID_UNSUPPORTED",
    "DSM2_CREATION_FAILED",
    "DSM2_REG_CB_ERROR",
    "DSM2_UNREG_CB_ERROR",
    "DSM2_DSP_EXCEPTION",
    "DSM2_INVALID_INSTANCE",
    "DSM2_INVALID_CHANNEL",
    "DSM2_INVALID_SUM",
    "DSM2_INVALID_FILTER",
    "DSM2_INVALID_SIGNAL",
    "DSM2_INVALID_ROUTING",
    "DSM2_INVALID_CONTROL",
    "DSM2_INVALID_CARD",
    "DSM2_INVALID_SAMPLE_RATE",
    "DSM2_FILTER_DSP_FULL",
    "DSM2_MIXER_DSP_FULL",
    "DSM2_CONTROL_NOT_CREATED",
    "DSM2_INVALID_NUMOF_ELEMENTS",
    "DSM2_UNSUPPORTED_ACTION",
    "__REAL_ERRORS_END",
    "__NOTIFICATIONS_BEGIN",
    "__NOTIFICATIONS_END",
};

constexpr std::array<const char*, control_type_count> control_type_names = {
    "SUM_LEVEL",
    "ROUTE_LEVEL",
    "SIGNAL_LEVEL",
    "SUM_KILL_SOLO_BUTTON",
    "ROUTE_INPUT_SELECTOR",
    "ROUTE_OUTPUT_SELECTOR",
    "ROUTE_VOLUME",
    "ROUTE_MUTE_BUTTON",
    "SUM_MUTE_BUTTON",
    "CHANNEL_MUTE_BUTTON",
    "CHANNEL_GAIN",
    "CHANNEL_PHASE_BUTTON",
    "SIGNAL_VOLUME",
    "SIGNAL_ACTIVE_BUTTON",
    "SIGNAL_SOLO_BUTTON",
    "SIGNAL_PFL_BUTTON",
    "SIGNAL_PANNING",
    "SIGNAL_EQ_ENABLE_BUTTON",
    "SIGNAL_PREFADER_BUTTON",
    "SUM_VOLUME",
    "CHANNEL_INPUT_SELECTOR",
    "FILTER_TYPE_CHOOSER",
    "FILTER_GAIN",
    "FILTER_Q",
    "FILTER_FREQ",
    "FILTER_ENABLE_BUTTON",
    "SIGNAL_LEVEL_PREFADER_BUTTON",
    "SUM_LEVEL_PREFADER_BUTTON",
    "ROUTE_LEVEL_PREFADER_BUTTON",
    "ROUTE_EQ_ENABLE_BUTTON",
    "CHANNEL_INPUT_DESCRIPTION",
    "CHANNEL_NAME",
    "SUM_DESCRIPTION",
    "SIGNAL_MUTE_BUTTON",
    "SUM_KILL_MUTE_BUTTON",
    "CHANNEL_INPUT_NAME",
    "ROUTE_INPUT_NAME",
    "ROUTE_INPUT_DESCRIPTION",
    "ROUTE_OUTPUT_NAME",
    "ROUTE_OUTPUT_DESCRIPTION",
    "SUM_NAME",
    "CHANNEL_DIGITAL_BUTTON",
};

constexpr std::array<const char*, event_code_count> event_names = {
    "dsm2_ev_none",
    "dsm2_ev_pnp_AddHw",
    "dsm2_ev_pnp_RemoveHw",
    "dsm2_ev_ValueChange",
    "dsm2_ev_pnp_HwAvailable",
    "dsm2_ev_pnp_HwUnAvailable",
};

// Indexed by TDSP_ERROR value; 0 has no text.
constexpr std::array<const char*, 15> dsp_error_texts = {
    "",
    "caller tries to access an invalid DSP element",
    "caller tried to access a filter ID which is not existent",
    "this should never appear",
    "the source channel/filter slot is invalid (not existent)",
    "the destination channel/slot is invalid",
    "coefficient(s) are out of range",
    "the operation does not comply with restrictions of the IIR-DSP architecture",
    "DSP slots full, no more filters allowed",
    "caller tried to access a signal ID which is not existent",
    "the operation does not comply with restrictions of the MIX-DSP architecture",
    "the source channel or stored sum is not existent",
    "the destination channel is invalid (hardware restriction)",
    "invalid volume level",
    "sum buffer full or no more DSP commands allowed",
};

template <typename Table, typename Index>
const char* lookup(const Table& table, Index i) {
    if constexpr (std::is_signed_v<Index>) {
        if (i < 0) return "";
    }
    return static_cast<std::size_t>(i) < table.size() ? table[static_cast<std::size_t>(i)] : "";
}

}  // namespace

const char* error_name(std::int32_t code) { return lookup(result_names, code); }
const char* control_type_name(std::uint32_t type) { return lookup(control_type_names, type); }
const char* event_name(std::uint32_t code) { return lookup(event_names, code); }
const char* dsp_error_text(TDSP_ERROR code) { return lookup(dsp_error_texts, static_cast<std::uint32_t>(code)); }

}  // namespace dsm2
