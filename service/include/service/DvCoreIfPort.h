// The service's port to the core-interface library: the four calls and the
// event callback it uses, with the device record the events carry.
//
// The library itself is not part of the service; the program runs with
// the port over it (svcLibraryCoreIf, set by svcSetCoreIf at the start).
// Until one is set, svcCoreIf() is the absent library:
// dcif_Init answers DCIF_ERR_NOT_AVAILABLE and nothing else happens, so the
// start-up reports the core interface as failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/types.h"
#include "tavrinzx8/product_info.h"

using DCIF_HANDLE = uintptr_t;

// The device record of a core-interface event.
struct DCIF_CARD_INFO {
    char Name[64];  // ANSI, zero-terminated
    PRODUCT_INFO_BASE ProductInfo;
    uint8_t InitInfo[80];
    uint32_t ClockMode;
    uint32_t Samplerate;
};
static_assert(sizeof(DCIF_CARD_INFO) == 172);
static_assert(offsetof(DCIF_CARD_INFO, ProductInfo) == 64);
static_assert(offsetof(DCIF_CARD_INFO, ProductInfo.PID) == 68);
static_assert(offsetof(DCIF_CARD_INFO, ProductInfo.HwFlags) == 80);
static_assert(offsetof(DCIF_CARD_INFO, InitInfo) == 84);
static_assert(offsetof(DCIF_CARD_INFO, ClockMode) == 164);
static_assert(offsetof(DCIF_CARD_INFO, Samplerate) == 168);

enum TDcifEvent : DWORD {
    dcifev_none = 0,
    dcifev_pnp_AddHw = 1,
    dcifev_pnp_RemoveHw = 2,
    dcifev_clk_RateChg = 3,
    dcifev_clk_ModeChg = 4,
    dcifev_chn_RouteChg = 5,
    dcifev_chn_VolumeChg = 6,
    dcifev_pnp_HwAvailable = 7,
    dcifev_pnp_HwUnAvailable = 8,
};

// The event name for 0 to 8, else empty.
const wchar_t* DcifEventName(DWORD Event);

using TDcifEventCallback = void (*)(void* User, DCIF_HANDLE Card, DWORD Event, const DCIF_CARD_INFO* Info);

inline constexpr int DCIF_OK = 0;
inline constexpr int DCIF_ERR_NOT_AVAILABLE = -9;

class IDvCoreIf {
public:
    virtual ~IDvCoreIf() = default;
    virtual int dcif_Init(DWORD* Version) = 0;
    // Events 1 or 7 for the present cards may come before the return.
    virtual int dcif_RegisterCallback(TDcifEventCallback Callback, void* User, DWORD Flag) = 0;
    virtual int dcif_UnregisterCallback(TDcifEventCallback Callback, void* User) = 0;
    virtual int dcif_Done() = 0;
    // The result code's text.
    virtual std::wstring ResultText(int Result) = 0;
};

IDvCoreIf& svcCoreIf();
// nullptr: back to the absent library.
void svcSetCoreIf(IDvCoreIf* CoreIf);

// The port over the core-interface library (coreif/): card handles are the
// library's card objects; the program sets it at its start.
IDvCoreIf& svcLibraryCoreIf();
