// Binary types shared by the engine and its clients: handles, the value
// union, descriptors, the client callback and its event payloads, the
// control-type ids and the enumerations. Laid out for the 32-bit library:
// every handle, count and enumeration is a 32-bit little-endian word and
// the records are packed as declared (every field is naturally aligned).
//
// Handles and client references are 32 bits wide on every build. A handle
// is an id from the engine's own tables, unique and never reused while the
// process lives, so a stale handle is always recognised as unknown; it is
// never a pointer. A client that attaches a client reference to a control
// stores there an id it resolves through its own table, never a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every engine handle: instance, input, output, channel, filter, sum,
// signal, routing and control handles.
using DSM2_HANDLE = std::uint32_t;

enum class TBIQUAD_TYPE : std::uint32_t {
    IIR_LOWSHELVE = 0,
    IIR_HIGHSHELVE = 1,
    IIR_PEAK = 2,
    IIR_NOTCH = 3,
    IIR_LOWPASS = 4,
    IIR_HIGHPASS = 5,
};

enum class TSUM_TYPE : std::uint32_t { MASTER = 0, AUX = 1, CONTROL_ROOM = 2, SUBGROUP = 3 };
enum class TPANNING : std::uint32_t { LEFT = 0, RIGHT = 1, MONO = 2 };
enum class TPANNING_TYPE : std::uint32_t { PANORAMA = 0, BALANCE = 1 };

// Kind of a source. The BEGIN_/END_ values only bracket groups (their
// published names carry two leading underscores, which C++ reserves).
enum class TDSM2_INPUT_TYPE : std::uint32_t {
    BEGIN_PHYS_IN = 0,
    BEGIN_ANALOG_IN = 1,
    ANALOG_GENERIC_CODEC_IN = 2,
    END_ANALOG_IN = 3,
    BEGIN_DIGITAL_IN = 4,
    DIGITAL_GENERIC_CODEC_IN = 5,
    ADAT_IN = 6,
    END_DIGITAL_IN = 7,
    END_PHYS_IN = 8,
    TDM_IN = 9,
    DAW_OUT = 10,
};

// Kind of a destination.
enum class TDSM2_OUTPUT_TYPE : std::uint32_t {
    BEGIN_PHYS_OUT = 0,
    BEGIN_ANALOG_OUT = 1,
    ANALOG_GENERIC_CODEC_OUT = 2,
    END_ANALOG_OUT = 3,
    BEGIN_DIGITAL_OUT = 4,
    DIGITAL_GENERIC_CODEC_OUT = 5,
    ADAT_OUT = 6,
    END_DIGITAL_OUT = 7,
    END_PHYS_OUT = 8,
    TDM_OUT = 9,
    DAW_IN = 10,
};

// Control-type ids shared with the control panel. 5 and 8 are defined but
// no element creates them.
enum class TCONTROL_TYPE : std::uint32_t {
    SUM_LEVEL = 0,
    ROUTE_LEVEL = 1,
    SIGNAL_LEVEL = 2,
    SUM_KILL_SOLO_BUTTON = 3,
    ROUTE_INPUT_SELECTOR = 4,
    ROUTE_OUTPUT_SELECTOR = 5,
    ROUTE_VOLUME = 6,
    ROUTE_MUTE_BUTTON = 7,
    SUM_MUTE_BUTTON = 8,
    CHANNEL_MUTE_BUTTON = 9,
    CHANNEL_GAIN = 10,
    CHANNEL_PHASE_BUTTON = 11,
    SIGNAL_VOLUME = 12,
    SIGNAL_ACTIVE_BUTTON = 13,
    SIGNAL_SOLO_BUTTON = 14,
    SIGNAL_PFL_BUTTON = 15,
    SIGNAL_PANNING = 16,
    SIGNAL_EQ_ENABLE_BUTTON = 17,
    SIGNAL_PREFADER_BUTTON = 18,
    SUM_VOLUME = 19,
    CHANNEL_INPUT_SELECTOR = 20,
    FILTER_TYPE_CHOOSER = 21,
    FILTER_GAIN = 22,
    FILTER_Q = 23,
    FILTER_FREQ = 24,
    FILTER_ENABLE_BUTTON = 25,
    SIGNAL_LEVEL_PREFADER_BUTTON = 26,
    SUM_LEVEL_PREFADER_BUTTON = 27,
    ROUTE_LEVEL_PREFADER_BUTTON = 28,
    ROUTE_EQ_ENABLE_BUTTON = 29,
    CHANNEL_INPUT_DESCRIPTION = 30,
    CHANNEL_NAME = 31,
    SUM_DESCRIPTION = 32,
    SIGNAL_MUTE_BUTTON = 33,
    SUM_KILL_MUTE_BUTTON = 34,
    CHANNEL_INPUT_NAME = 35,
    ROUTE_INPUT_NAME = 36,
    ROUTE_INPUT_DESCRIPTION = 37,
    ROUTE_OUTPUT_NAME = 38,
    ROUTE_OUTPUT_DESCRIPTION = 39,
    SUM_NAME = 40,
    CHANNEL_DIGITAL_BUTTON = 41,
};
inline constexpr std::uint32_t control_type_count = 42;

// Engine event codes of the client callback; dsm2_ev_none is never sent.
enum class TDSM2_EVENT : std::uint32_t {
    dsm2_ev_none = 0,
    dsm2_ev_pnp_AddHw = 1,
    dsm2_ev_pnp_RemoveHw = 2,
    dsm2_ev_ValueChange = 3,
    dsm2_ev_pnp_HwAvailable = 4,
    dsm2_ev_pnp_HwUnAvailable = 5,
};
inline constexpr std::uint32_t event_code_count = 6;

// Level readout: linear level in dB and whether the path is audible.
struct level_retval {
    float level_dB;
    std::uint8_t audible;  // 0 false, 1 true
};
static_assert(sizeof(level_retval) == 8);
static_assert(offsetof(level_retval, level_dB) == 0);
static_assert(offsetof(level_retval, audible) == 4);

inline constexpr std::size_t tvalue_text_chars = 29;  // plus a terminating NUL

// The 32-byte control value; every member starts at offset 0.
union TVALUE {
    float Ufloat;
    std::uint8_t Ubool;  // 0 false, 1 true
    std::uint32_t Upositive;
    std::int32_t Uint;
    TBIQUAD_TYPE Ufilter_type;
    std::uint32_t Uid;
    level_retval Ulevel;
    char Ustring[tvalue_text_chars + 1];  // ANSI
};
static_assert(sizeof(TVALUE) == 32);
static_assert(alignof(TVALUE) == 4);
static_assert(offsetof(TVALUE, Ufloat) == 0 && offsetof(TVALUE, Ubool) == 0 &&
              offsetof(TVALUE, Upositive) == 0 && offsetof(TVALUE, Uint) == 0 &&
              offsetof(TVALUE, Ufilter_type) == 0 && offsetof(TVALUE, Uid) == 0 &&
              offsetof(TVALUE, Ulevel) == 0 && offsetof(TVALUE, Ustring) == 0);

// A value with all 32 bytes zero. 'tvalue_zero()' zeroes only the first member
// (four bytes); the rest is left as the storage held it.
inline TVALUE tvalue_zero() {
    TVALUE v;
    std::memset(&v, 0, sizeof v);
    return v;
}

struct TDSM2_INPUT_DESCRIPTOR {
    DSM2_HANDLE id;
    TDSM2_INPUT_TYPE typ;
    TVALUE name;  // Ustring, cut to 29 characters; byte 29 is always 0
};
static_assert(sizeof(TDSM2_INPUT_DESCRIPTOR) == 40);
static_assert(offsetof(TDSM2_INPUT_DESCRIPTOR, id) == 0);
static_assert(offsetof(TDSM2_INPUT_DESCRIPTOR, typ) == 4);
static_assert(offsetof(TDSM2_INPUT_DESCRIPTOR, name) == 8);

struct TDSM2_OUTPUT_DESCRIPTOR {
    DSM2_HANDLE id;
    TDSM2_OUTPUT_TYPE typ;
    std::uint32_t default_source;  // channel position the output's routing takes by default
};
static_assert(sizeof(TDSM2_OUTPUT_DESCRIPTOR) == 12);
static_assert(offsetof(TDSM2_OUTPUT_DESCRIPTOR, id) == 0);
static_assert(offsetof(TDSM2_OUTPUT_DESCRIPTOR, typ) == 4);
static_assert(offsetof(TDSM2_OUTPUT_DESCRIPTOR, default_source) == 8);

struct TDSM2_CHANNEL_DESCRIPTOR {
    DSM2_HANDLE id;
};
struct TDSM2_FILTER_DESCRIPTOR {
    DSM2_HANDLE id;
};
struct TDSM2_SIGNAL_DESCRIPTOR {
    DSM2_HANDLE id;
};
static_assert(sizeof(TDSM2_CHANNEL_DESCRIPTOR) == 4);
static_assert(sizeof(TDSM2_FILTER_DESCRIPTOR) == 4);
static_assert(sizeof(TDSM2_SIGNAL_DESCRIPTOR) == 4);

struct TDSM2_SUM_DESCRIPTOR {
    DSM2_HANDLE id;
    TSUM_TYPE typ;
    TPANNING panning;
    TPANNING_TYPE panningType;  // never written by the engine
};
static_assert(sizeof(TDSM2_SUM_DESCRIPTOR) == 16);
static_assert(offsetof(TDSM2_SUM_DESCRIPTOR, id) == 0);
static_assert(offsetof(TDSM2_SUM_DESCRIPTOR, typ) == 4);
static_assert(offsetof(TDSM2_SUM_DESCRIPTOR, panning) == 8);
static_assert(offsetof(TDSM2_SUM_DESCRIPTOR, panningType) == 12);

struct TDSM2_ROUTING_DESCRIPTOR {
    DSM2_HANDLE id;
    TDSM2_OUTPUT_TYPE typ;  // kind of the routing's output
};
static_assert(sizeof(TDSM2_ROUTING_DESCRIPTOR) == 8);
static_assert(offsetof(TDSM2_ROUTING_DESCRIPTOR, id) == 0);
static_assert(offsetof(TDSM2_ROUTING_DESCRIPTOR, typ) == 4);

struct TDSM2_CONTROL_DESCRIPTOR {
    DSM2_HANDLE id;
    TCONTROL_TYPE typ;
};
static_assert(sizeof(TDSM2_CONTROL_DESCRIPTOR) == 8);
static_assert(offsetof(TDSM2_CONTROL_DESCRIPTOR, id) == 0);
static_assert(offsetof(TDSM2_CONTROL_DESCRIPTOR, typ) == 4);

struct DSM2_EVINF_VALUE_CHANGE {
    DSM2_HANDLE id;
    TCONTROL_TYPE typ;
    TVALUE val;                // the control's value after the change
    std::uint32_t client_id;   // last client reference stored, 0 if none
};
static_assert(sizeof(DSM2_EVINF_VALUE_CHANGE) == 44);
static_assert(offsetof(DSM2_EVINF_VALUE_CHANGE, id) == 0);
static_assert(offsetof(DSM2_EVINF_VALUE_CHANGE, typ) == 4);
static_assert(offsetof(DSM2_EVINF_VALUE_CHANGE, val) == 8);
static_assert(offsetof(DSM2_EVINF_VALUE_CHANGE, client_id) == 40);

inline constexpr std::size_t evinf_card_name_bytes = 64;

// Payload of events 1 and 4.
struct DSM2_EVINF_INSTANCE {
    char name[evinf_card_name_bytes];  // ANSI, at most 63 characters, NUL-terminated
    DSM2_HANDLE instance;
    std::uint32_t clock_mode;  // the card's TClockMode
};
static_assert(sizeof(DSM2_EVINF_INSTANCE) == 72);
static_assert(offsetof(DSM2_EVINF_INSTANCE, name) == 0);
static_assert(offsetof(DSM2_EVINF_INSTANCE, instance) == 64);
static_assert(offsetof(DSM2_EVINF_INSTANCE, clock_mode) == 68);

// Payload of events 2 and 5.
struct DSM2_EVINF_INSTANCE_HANDLE {
    DSM2_HANDLE instance;
};
static_assert(sizeof(DSM2_EVINF_INSTANCE_HANDLE) == 4);

// The 72-byte event payload passed by value; bytes a layout does not name
// have no defined content.
union DSM2_EVINF {
    DSM2_EVINF_INSTANCE instance;
    DSM2_EVINF_INSTANCE_HANDLE instance_handle;
    DSM2_EVINF_VALUE_CHANGE value_change;
    std::uint8_t bytes[72];
};
static_assert(sizeof(DSM2_EVINF) == 72);

// The callback takes the Windows API calling convention (the callee removes
// its arguments); on the 32-bit library its arguments are 84 bytes.
#if defined(_WIN32) && defined(_M_IX86)
#define DSM2_CALLBACK_CONV __stdcall
#else
#define DSM2_CALLBACK_CONV
#endif

// user value, the core-interface card handle, event code, payload. The
// result is not used.
using TDSM2_CALLBACK = std::int32_t(DSM2_CALLBACK_CONV*)(std::uint32_t user_value, void* card,
                                                         TDSM2_EVENT event, DSM2_EVINF info);
#if defined(_WIN32) && defined(_M_IX86)
static_assert(sizeof(std::uint32_t) + sizeof(void*) + sizeof(TDSM2_EVENT) + sizeof(DSM2_EVINF) == 84);
#endif
