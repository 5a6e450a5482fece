// Result codes of the engine's exports and the internal error that the
// mixer model throws, with their name and text tables.
#pragma once

#include <cstdint>
#include <exception>

// Result code of every export. The marker values (published with two
// leading underscores, which C++ reserves) are never returned.
enum class TDSM2_ERROR : std::int32_t {
    DSM2_SUCCESS = 0,
    REAL_ERRORS_BEGIN = 1,
    DSM2_INIT_FAILED = 2,
    DSM2_INIT_PID_UNSUPPORTED = 3,
    DSM2_CREATION_FAILED = 4,
    DSM2_REG_CB_ERROR = 5,
    DSM2_UNREG_CB_ERROR = 6,
    DSM2_DSP_EXCEPTION = 7,
    DSM2_INVALID_INSTANCE = 8,
    DSM2_INVALID_CHANNEL = 9,
    DSM2_INVALID_SUM = 10,
    DSM2_INVALID_FILTER = 11,
    DSM2_INVALID_SIGNAL = 12,
    DSM2_INVALID_ROUTING = 13,
    DSM2_INVALID_CONTROL = 14,
    DSM2_INVALID_CARD = 15,
    DSM2_INVALID_SAMPLE_RATE = 16,
    DSM2_FILTER_DSP_FULL = 17,
    DSM2_MIXER_DSP_FULL = 18,
    DSM2_CONTROL_NOT_CREATED = 19,
    DSM2_INVALID_NUMOF_ELEMENTS = 20,
    DSM2_UNSUPPORTED_ACTION = 21,
    REAL_ERRORS_END = 22,
    NOTIFICATIONS_BEGIN = 23,
    NOTIFICATIONS_END = 24,
};
inline constexpr std::int32_t result_code_count = 25;

// Internal error of the mixer model; the exports turn it into
// DSM2_DSP_EXCEPTION.
enum class TDSP_ERROR : std::uint32_t {
    invalid_element = 1,
    invalid_filter_id = 2,
    never = 3,
    invalid_source_slot = 4,
    invalid_destination_slot = 5,
    coefficient_out_of_range = 6,
    iir_restriction = 7,
    iir_slots_full = 8,
    invalid_signal_id = 9,
    mix_restriction = 10,
    invalid_mix_source = 11,
    invalid_mix_destination = 12,
    invalid_volume = 13,
    mix_full = 14,
};

namespace dsm2 {

// Enumerator name of a result code ("DSM2_SUCCESS" .. "__NOTIFICATIONS_END");
// empty for any other value.
const char* error_name(std::int32_t code);
// Enumerator name of a control type; empty for any other value.
const char* control_type_name(std::uint32_t type);
// Name of an engine event code ("dsm2_ev_none" .. ); empty for any other value.
const char* event_name(std::uint32_t code);
// Fixed text of an internal error; empty for any other value.
const char* dsp_error_text(TDSP_ERROR code);

// The thrown form of TDSP_ERROR.
class dsp_error final : public std::exception {
public:
    explicit dsp_error(TDSP_ERROR code) noexcept : code_(code) {}
    TDSP_ERROR code() const noexcept { return code_; }
    const char* what() const noexcept override { return dsp_error_text(code_); }

private:
    TDSP_ERROR code_;
};

[[noreturn]] inline void raise(TDSP_ERROR code) { throw dsp_error(code); }

}  // namespace dsm2
