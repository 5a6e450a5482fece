// The engine's result codes turned into the program's one message form,
// the names of the engine's and the core interface's enumerations, the
// descriptor arrays of the engine's list functions, and the module-type
// manager that classifies engine modules and numbers their instances for
// the windows.
//
//   CheckDsm2(dsm2_get_numof_channels(h, &n), L"dsm2_get_numof_channels");  // throws EDSM2
//   if (!Dsm2Ok(dsm2_set_control_value(h, c, v), L"dsm2_set_control_value")) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dsm2_errors.h"
#include "common/dsm2_types.h"
#include "rtl/Exception.h"

class EDSM2 : public Exception {
public:
    EDSM2(TDSM2_ERROR Code, const std::wstring& Message) : Exception(Message), ErrCode(Code) {}
    TDSM2_ERROR ErrCode;
};

// Code 0: the operation followed by "This is NOT an DSM2 error!"; else
// "<operation> FAILED. Error: <code's name> (#<code>).". A code the name
// table does not hold shows its number in the name's place.
std::wstring Dsm2ErrorText(int32_t Res, const std::wstring& Operation);
// Throws EDSM2 with the code and its text for a non-zero code.
void CheckDsm2(int32_t Res, const std::wstring& Operation);
// true for 0; false otherwise (no message).
bool Dsm2Ok(int32_t Res, const std::wstring& Operation);
// The text of a core-interface result code (0 .. 4) in Text; any other code
// leaves Text as it was.
void DcifResultText(int32_t Res, std::wstring& Text);

// ---------------------------------------------------------------- name tables
extern const std::array<const wchar_t*, control_type_count> ControlTypeNames;
extern const std::array<const wchar_t*, 14> ModuleTypeNames;
extern const std::array<const wchar_t*, result_code_count> Dsm2ResultNames;
extern const std::array<const wchar_t*, 9> DcifEventNames;
extern const std::array<const wchar_t*, event_code_count> Dsm2EventNames;
// Captions of an input's and an output's kind; empty for a kind without one.
std::wstring InputTypeCaption(TDSM2_INPUT_TYPE Kind);
std::wstring OutputTypeCaption(TDSM2_OUTPUT_TYPE Kind);

// ---------------------------------------------------------------- descriptor arrays
using DSM2_CHANNEL_DESCRIPTORS = std::vector<TDSM2_CHANNEL_DESCRIPTOR>;
using DSM2_FILTER_DESCRIPTORS = std::vector<TDSM2_FILTER_DESCRIPTOR>;
using DSM2_CONTROL_DESCRIPTORS = std::vector<TDSM2_CONTROL_DESCRIPTOR>;
using DSM2_CONTROL_DESCRIPTORS_2D = std::vector<DSM2_CONTROL_DESCRIPTORS>;
using DSM2_SUM_DESCRIPTORS = std::vector<TDSM2_SUM_DESCRIPTOR>;
using DSM2_SIGNAL_DESCRIPTORS = std::vector<TDSM2_SIGNAL_DESCRIPTOR>;
using DSM2_INPUT_DESCRIPTORS = std::vector<TDSM2_INPUT_DESCRIPTOR>;
using DSM2_ROUTING_DESCRIPTORS = std::vector<TDSM2_ROUTING_DESCRIPTOR>;

// The index of the first descriptor of the control type; -1 when none is.
int IndexOfControlType(const DSM2_CONTROL_DESCRIPTORS& Descriptors, TCONTROL_TYPE Typ);

// ---------------------------------------------------------------- modules
enum DSM2_MODULE_BASE_TYPE : uint32_t {
    MODULE_BASE_TYPE_CHANNEL,
    MODULE_BASE_TYPE_FILTER,
    MODULE_BASE_TYPE_SIGNAL,
    MODULE_BASE_TYPE_SUM,
    MODULE_BASE_TYPE_ROUTING,
};

enum DSM2_MODULE_TYPE : uint32_t {
    MODULE_TYPE_NA,
    MODULE_TYPE_CHANNEL,
    MODULE_TYPE_FILTER,
    MODULE_TYPE_SIGNAL_MASTER,
    MODULE_TYPE_SIGNAL_AUX_MONO,
    MODULE_TYPE_SIGNAL_AUX_STEREO,
    MODULE_TYPE_SIGNAL_AUX_STEREO_RIGHT,
    MODULE_TYPE_SUM_MASTER_LEFT,
    MODULE_TYPE_SUM_MASTER_RIGHT,
    MODULE_TYPE_SUM_AUX_MONO,
    MODULE_TYPE_SUM_AUX_STEREO_LEFT,
    MODULE_TYPE_SUM_AUX_STEREO_RIGHT,
    MODULE_TYPE_ROUTING_INPUT,
    MODULE_TYPE_ROUTING_OUTPUT,
};
inline constexpr size_t kModuleTypeCount = 14;

// A module: its base type and its descriptor (a signal is described by its
// sum's descriptor).
struct DSM2_MODULE_DESCRIPTION {
    DSM2_MODULE_BASE_TYPE BaseType;
    union {
        TDSM2_CHANNEL_DESCRIPTOR Chn;
        TDSM2_FILTER_DESCRIPTOR Flt;
        TDSM2_SUM_DESCRIPTOR Sig;
        TDSM2_SUM_DESCRIPTOR Sum;
        TDSM2_ROUTING_DESCRIPTOR Rout;
    };
};
static_assert(sizeof(DSM2_MODULE_DESCRIPTION) == 20);
static_assert(offsetof(DSM2_MODULE_DESCRIPTION, Sum) == 4);

class TModuleTypeManager {
public:
    // The module's type; InstanceNr gets the count of modules of that type
    // this manager classified before (the not-applicable type counts too).
    DSM2_MODULE_TYPE GetModuleTypeInfo(const DSM2_MODULE_DESCRIPTION& ModDescr, int32_t& InstanceNr);

    std::array<uint32_t, kModuleTypeCount> ModuleTypeInstCounters{};
};
