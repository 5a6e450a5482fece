// The per-card settings block: 1248 bytes, little-endian, fixed-width
// fields only. The driver keeps one per card, stores it under the card's
// registry key and hands it whole to user mode (read and write requests of
// the core-interface protocol); the control panel reads and writes the same
// record. Booleans are 32-bit words: nonzero is true.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrinzx8/product_info.h"

using TLongBool = uint32_t;

enum TClockMode : uint32_t {
    _cmNA = 0,
    _cm192 = 1,
    _cm96 = 2,
    _cm48 = 3,
    _cm192max = 4,
    _cm96max = 5,
    _cm384 = 6,
    _cm384max = 7,
};

enum TClockSwitchMode : uint32_t {
    _csmNoAuto = 0,
    _csmAutoRelaxed = 1,
    _csmAutoStrict = 2,
};

enum TStartStopMode : uint32_t {
    _SyncBus = 0,
    _Synchron = 1,
    _Autonom = 2,
};

enum TWcMode : uint32_t {
    _wcmNA = 0,
    _wcmSC64 = 1,
    _wcmSC128 = 2,
    _wcmSC256 = 3,
    _wcmWCx1 = 4,
    _wcmWCx2 = 5,
    _wcmWCx4 = 6,
    _wcmWCx8 = 7,
};

enum TWcOutMode : uint32_t {
    _wcomWC = 0,
    _wcomWC2 = 1,
    _wcomWC4 = 2,
    _wcomRes1 = 3,
    _wcomSC256 = 4,
    _wcomSC128 = 5,
    _wcomSC64 = 6,
    _wcomRes2 = 7,
};

// DMA configuration (36 bytes).
struct TPciCfg {
    uint32_t DmaNumBlocks;
    TLongBool AcceptAnyRevId;
    TLongBool ForceFwUpload;
    TLongBool DmaLoopback;
    uint32_t DmaMaxChannels;
    uint32_t DmaNumChnPerSlice;
    uint32_t DmaNumBlocksAllocStep;
    uint32_t DmaNumBlocksMin;  // filled only in replies
    uint32_t DmaNumBlocksMax;  // filled only in replies
};
static_assert(sizeof(TPciCfg) == 36);
static_assert(offsetof(TPciCfg, DmaNumBlocks) == 0);
static_assert(offsetof(TPciCfg, AcceptAnyRevId) == 4);
static_assert(offsetof(TPciCfg, ForceFwUpload) == 8);
static_assert(offsetof(TPciCfg, DmaLoopback) == 12);
static_assert(offsetof(TPciCfg, DmaMaxChannels) == 16);
static_assert(offsetof(TPciCfg, DmaNumChnPerSlice) == 20);
static_assert(offsetof(TPciCfg, DmaNumBlocksAllocStep) == 24);
static_assert(offsetof(TPciCfg, DmaNumBlocksMin) == 28);
static_assert(offsetof(TPciCfg, DmaNumBlocksMax) == 32);

struct TClkSrcCfg {
    TLongBool Synced;
};

struct TClkNodeCfg {
    int32_t idPrefCsrc;
    TClockSwitchMode ClockSwitchMode;
};

struct TCounterCfg {
    TStartStopMode StartStopMode;
};

struct TCardStates {
    int32_t IntCount;
};

struct TMultiChnCfg {
    uint32_t First;  // first output/input pair of the multichannel group
    uint32_t Count;  // number of pairs
};

struct TSampleFormat {
    uint32_t Resolution;  // bits
    uint32_t Rate;        // Hz
};

// Hardware options: AES inputs and outputs.
struct THdwOpt {
    TLongBool AllowSrcUse[8];  // AES input i may use the sample-rate converter
    TLongBool Const4xkHz[8];   // AES output i sends the base rate in its channel status
};

constexpr size_t kClockSourceSlots = 16;
constexpr size_t kSpaceForAllOffset = 224;
constexpr size_t kSpaceForAllSize = 1024;

struct TCardConfig {
    PRODUCT_INFO_BASE ProductInfo;
    TLongBool IgnoreHwErrors;
    TLongBool SyncBusMaster;
    uint32_t SyncBusClock;
    TLongBool AllowRateConflict;
    TLongBool MsgDevConflict;
    TClockMode ClockMode;
    uint32_t RestrictedRateMin;
    uint32_t RestrictedRateMax;
    uint32_t DefaultRate;
    TLongBool KeepLastRate;
    TClkSrcCfg ClkSrcCfg[kClockSourceSlots];
    TClkNodeCfg ClkNodeCfg[1];
    TCounterCfg CounterCfg[1];
    TPciCfg PciCfg;
    uint32_t SpiClkDiv;
    TCardStates States;
    uint32_t MaxWdmDevs;
    TMultiChnCfg MultiChnCfg[1];
    uint32_t PCIeBufSize;
    TSampleFormat DefaultSampleFormat;
    TLongBool WcTerm;
    TWcMode WcMode;
    TWcOutMode WcOutMode;
    TLongBool AsioResetOutVol;
    TLongBool AsioResetInpVol;
    // The 1024-byte area from offset 224 on: hardware options, the ES9026
    // register 7 value, and room reserved for later fields (zero).
    THdwOpt hdwOpt;
    uint32_t Es9026_R07;
    uint8_t Reserved[956];
};

static_assert(sizeof(TCardConfig) == 1248);
static_assert(offsetof(TCardConfig, ProductInfo) == 0);
static_assert(offsetof(TCardConfig, IgnoreHwErrors) == 20);
static_assert(offsetof(TCardConfig, SyncBusMaster) == 24);
static_assert(offsetof(TCardConfig, SyncBusClock) == 28);
static_assert(offsetof(TCardConfig, AllowRateConflict) == 32);
static_assert(offsetof(TCardConfig, MsgDevConflict) == 36);
static_assert(offsetof(TCardConfig, ClockMode) == 40);
static_assert(offsetof(TCardConfig, RestrictedRateMin) == 44);
static_assert(offsetof(TCardConfig, RestrictedRateMax) == 48);
static_assert(offsetof(TCardConfig, DefaultRate) == 52);
static_assert(offsetof(TCardConfig, KeepLastRate) == 56);
static_assert(offsetof(TCardConfig, ClkSrcCfg) == 60);
static_assert(offsetof(TCardConfig, ClkNodeCfg) == 124);
static_assert(offsetof(TCardConfig, ClkNodeCfg[0].idPrefCsrc) == 124);
static_assert(offsetof(TCardConfig, ClkNodeCfg[0].ClockSwitchMode) == 128);
static_assert(offsetof(TCardConfig, CounterCfg[0].StartStopMode) == 132);
static_assert(offsetof(TCardConfig, PciCfg) == 136);
static_assert(offsetof(TCardConfig, SpiClkDiv) == 172);
static_assert(offsetof(TCardConfig, States.IntCount) == 176);
static_assert(offsetof(TCardConfig, MaxWdmDevs) == 180);
static_assert(offsetof(TCardConfig, MultiChnCfg[0].First) == 184);
static_assert(offsetof(TCardConfig, MultiChnCfg[0].Count) == 188);
static_assert(offsetof(TCardConfig, PCIeBufSize) == 192);
static_assert(offsetof(TCardConfig, DefaultSampleFormat.Resolution) == 196);
static_assert(offsetof(TCardConfig, DefaultSampleFormat.Rate) == 200);
static_assert(offsetof(TCardConfig, WcTerm) == 204);
static_assert(offsetof(TCardConfig, WcMode) == 208);
static_assert(offsetof(TCardConfig, WcOutMode) == 212);
static_assert(offsetof(TCardConfig, AsioResetOutVol) == 216);
static_assert(offsetof(TCardConfig, AsioResetInpVol) == 220);
static_assert(offsetof(TCardConfig, hdwOpt) == kSpaceForAllOffset);
static_assert(offsetof(TCardConfig, hdwOpt.AllowSrcUse) == 224);
static_assert(offsetof(TCardConfig, hdwOpt.Const4xkHz) == 256);
static_assert(offsetof(TCardConfig, Es9026_R07) == 288);
static_assert(offsetof(TCardConfig, Reserved) == 292);
static_assert(offsetof(TCardConfig, Reserved) + sizeof(TCardConfig::Reserved) ==
              kSpaceForAllOffset + kSpaceForAllSize);
