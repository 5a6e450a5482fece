// The core-interface library: card events, DSP memory and a card object per
// card, over the cards' core-interface device interfaces.
//
//   DWORD version;
//   dcif_Init(&version);                                 // 0, version 0x04030600
//   dcif_RegisterCallback(OnEvent, user, 0);             // present cards replayed (event 1) before the return
//   ... OnEvent(user, card, dcifev_pnp_AddHw, &info) on the library's thread ...
//   dcif_WriteDspMem(card, 0, words, 0x2800, 64);
//   dcif_UnregisterCallback(OnEvent, user);              // no callback runs after it returns
//   dcif_Done();
//
// Events: an interface arrival gives 1 (dcifev_pnp_AddHw) once the card's
// "State" holds its start's outcome (the interface comes up before the
// start; at most 5 s are waited for it); the driver's
// rate change 3 (the record's first DWORD the new rate), clock-mode change
// 4 (after the card object's ClockMode is updated; first DWORD the mode),
// volume change 6, FPGA reset 8, FPGA re-initialisation 7 (after "State" and
// the product information were read again); removal 2, after which the card
// object is freed. All callbacks run one at a time on the library's thread.
// An Unregister from inside a callback does not wait for that callback.
//
// DSP byte addresses are the card's: the 64 words of the pre-DSP table at
// 0x5400 .. 0x54FF are word k at 0x5400 + 4k, which the library sends to the
// driver as the table's entry k (its address 0x5400 + 8k). Transfers longer
// than one request (64 words) are split.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>
#include "tavrinzx8/product_info.h"

inline constexpr DWORD DCIF_VERSION = 0x04030600;

// Results.
inline constexpr int DCIF_OK = 0;
inline constexpr int DCIF_ERR_COMMON = 1;
inline constexpr int DCIF_ERR_VERSION = 2;
inline constexpr int DCIF_ERR_PARAMETER = 3;
inline constexpr int DCIF_ERR_REGISTERED = 4;

enum DCIF_CARD_INIT_STATE : uint32_t {
    dcif_cis_Unknown = 0,
    dcif_cis_Failed,
    dcif_cis_ActiveForUpdate,
    dcif_cis_Active,
    dcif_cis_Updated,
    dcif_cis_Updated_Active,
    dcif_cis_Updated_ActiveForUpdate,
    dcif_cis_Updated_NeedRestart,
    dcif_cis_Updated_NeedShutdown,
    dcif_cis_Reset,
};

enum : DWORD {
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

struct DCIF_CARD_INIT_INFO {
    uint32_t State;  // DCIF_CARD_INIT_STATE
    int32_t StateMajor;
    int32_t StateMinor;
    char StateMsg[64];  // ANSI, zero-terminated
    int32_t Stage;
};
static_assert(sizeof(DCIF_CARD_INIT_INFO) == 80);
static_assert(offsetof(DCIF_CARD_INIT_INFO, StateMajor) == 4);
static_assert(offsetof(DCIF_CARD_INIT_INFO, StateMinor) == 8);
static_assert(offsetof(DCIF_CARD_INIT_INFO, StateMsg) == 12);
static_assert(offsetof(DCIF_CARD_INIT_INFO, Stage) == 76);

struct DCIF_CARD_INFO {
    char Name[64];  // ANSI, zero-terminated
    PRODUCT_INFO_BASE ProductInfo;
    DCIF_CARD_INIT_INFO InitInfo;
    uint32_t ClockMode;
    uint32_t Samplerate;  // Hz
};
static_assert(sizeof(DCIF_CARD_INFO) == 172);
static_assert(offsetof(DCIF_CARD_INFO, ProductInfo) == 64);
static_assert(offsetof(DCIF_CARD_INFO, ProductInfo.PID) == 68);
static_assert(offsetof(DCIF_CARD_INFO, ProductInfo.HwFlags) == 80);
static_assert(offsetof(DCIF_CARD_INFO, InitInfo) == 84);
static_assert(offsetof(DCIF_CARD_INFO, ClockMode) == 164);
static_assert(offsetof(DCIF_CARD_INFO, Samplerate) == 168);

// The notification and file handles of a card's device interface.
struct HNTFY_NAME {
    HCMNOTIFICATION hNotify;
    HANDLE hFile;
};

// The card object, valid from its event 1 to its event 2. Field order as
// the control panel reads it (632 bytes on a 32-bit build).
struct TCardIfc {
    void* ClassRef;
    HNTFY_NAME* Ntfy;
    int32_t CardId;
    uint8_t Name[256];  // length byte, then the characters (ANSI)
    PRODUCT_INFO ProductInfo;
    DCIF_CARD_INIT_INFO InitInfo;
    uint32_t ClockMode;
    uint32_t Samplerate;
};
static_assert(sizeof(void*) != 4 || sizeof(TCardIfc) == 632);
static_assert(sizeof(void*) != 4 || offsetof(TCardIfc, ProductInfo) == 268);
static_assert(sizeof(void*) != 4 || offsetof(TCardIfc, InitInfo) == 544);

using DCIF_HCARD = TCardIfc*;
using dcif_EventCallback = void (*)(void* User, DCIF_HCARD Card, DWORD Event, const DCIF_CARD_INFO* Info);

extern "C" {
int dcif_Init(DWORD* Version);
int dcif_Done();
int dcif_RegisterCallback(dcif_EventCallback Callback, void* User, DWORD Flag);
int dcif_UnregisterCallback(dcif_EventCallback Callback, void* User);
int dcif_HwUnavailable(DCIF_HCARD Card);
int dcif_ReadDspMem(DCIF_HCARD Card, DWORD Reserved, DWORD DspAddress, DWORD* Destination, DWORD Count);
int dcif_WriteDspMem(DCIF_HCARD Card, DWORD Reserved, const DWORD* Source, DWORD DspAddress, DWORD Count);
}
