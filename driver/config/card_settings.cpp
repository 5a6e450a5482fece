#include "config/card_settings.h"

#include <cstddef>
#include <cstring>

#include "core/card_context.h"
#include "clock/clock.h"
#include "mixer/mixer.h"
#include <wdm.h>
#include "kservice/pooltags.h"
#include "kservice/registry.h"

TCardConfig DEFAULT_CARD_CONFIG;
TCardConfig CARD_SETTINGS_TABLE[kMaxCards];

void InitDefaultCardConfig() {
    TCardConfig& d = DEFAULT_CARD_CONFIG;
    std::memset(&d, 0, sizeof d);
    d.AllowRateConflict = 1;
    d.ClockMode = _cm192;
    d.RestrictedRateMin = 32000;
    d.RestrictedRateMax = 192000;
    d.DefaultRate = 44100;
    d.KeepLastRate = 1;
    for (size_t i = 1; i < kClockSourceSlots; ++i) d.ClkSrcCfg[i].Synced = 1;
    d.ClkNodeCfg[0].idPrefCsrc = 0;
    d.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
    d.CounterCfg[0].StartStopMode = _Autonom;
    d.PciCfg.DmaNumBlocks = 16;
    d.PciCfg.DmaMaxChannels = 0x7FFFFFFF;
    d.PciCfg.DmaNumChnPerSlice = 32;
    d.PciCfg.DmaNumBlocksAllocStep = 256;
    d.SpiClkDiv = 15;
    d.MaxWdmDevs = 0x7FFFFFFF;
    d.MultiChnCfg[0].First = 8;
    d.MultiChnCfg[0].Count = 8;
    d.DefaultSampleFormat.Resolution = 16;
    d.DefaultSampleFormat.Rate = 44100;
    d.WcTerm = 1;
    d.WcMode = _wcmWCx1;
    d.WcOutMode = _wcomWC;
    d.AsioResetOutVol = 1;
    d.AsioResetInpVol = 1;
    for (size_t i = 0; i < 4; ++i) d.hdwOpt.AllowSrcUse[i] = 1;
    d.Es9026_R07 = 64;
}

PCWSTR CardKeyPath(const CARD_CONTEXT* context) { return context->KeyPath; }

namespace {

// A REG_DWORD value of the block: its name and the field's offset. Flags
// (LongBool fields and the load-only switches) are stored as 0 or 1.
struct BlockValue {
    PCWSTR Name;
    size_t Offset;
    bool Flag;
};

#define FIELD(name, member, flag) BlockValue{name, offsetof(TCardConfig, member), flag}

// Read in this order: these, the start-up values of the context, then the rest.
constexpr BlockValue kLoadValuesFirst[] = {
    FIELD(u"AllowRateConflict", AllowRateConflict, true),
    FIELD(u"MsgDevConflict", MsgDevConflict, true),
    FIELD(u"SyncBusMaster", SyncBusMaster, true),
    FIELD(u"SyncBusClock", SyncBusClock, false),
    FIELD(u"DmaNumBlocks", PciCfg.DmaNumBlocks, false),
};

constexpr BlockValue kLoadValuesAfterStartUp[] = {
    FIELD(u"IgnoreHwErrors", IgnoreHwErrors, true),
    FIELD(u"AcceptAnyRevId", PciCfg.AcceptAnyRevId, true),
    FIELD(u"ForceFwUpload", PciCfg.ForceFwUpload, true),
    FIELD(u"DmaLoopback", PciCfg.DmaLoopback, true),
    FIELD(u"DmaMaxChannels", PciCfg.DmaMaxChannels, false),
    FIELD(u"DmaNumChnPerSlice", PciCfg.DmaNumChnPerSlice, false),
    FIELD(u"DmaNumBlocksAllocStep", PciCfg.DmaNumBlocksAllocStep, false),
    FIELD(u"SpiClkDiv", SpiClkDiv, false),
    FIELD(u"MaxWdmDevs", MaxWdmDevs, false),
    FIELD(u"DefSmplFmtRes", DefaultSampleFormat.Resolution, false),
    FIELD(u"DefSmplFmtRate", DefaultSampleFormat.Rate, false),
    FIELD(u"MultiChn0_First", MultiChnCfg[0].First, false),
    FIELD(u"MultiChn0_Count", MultiChnCfg[0].Count, false),
    FIELD(u"AsioResetOutVol", AsioResetOutVol, true),
    FIELD(u"AsioResetInpVol", AsioResetInpVol, true),
    FIELD(u"ClockMode", ClockMode, false),
    FIELD(u"RestrictedRateMin", RestrictedRateMin, false),
    FIELD(u"RestrictedRateMax", RestrictedRateMax, false),
    FIELD(u"DefaultRate", DefaultRate, false),
    FIELD(u"KeepLastRate", KeepLastRate, true),
    FIELD(u"cnd0_PrefCsrc", ClkNodeCfg[0].idPrefCsrc, false),
    FIELD(u"cnd0_ClockSwitchMode", ClkNodeCfg[0].ClockSwitchMode, false),
    FIELD(u"cnt0_StartStopMode", CounterCfg[0].StartStopMode, false),
};

// Written in this order, before the mixer values.
constexpr BlockValue kSaveValues[] = {
    FIELD(u"SyncBusMaster", SyncBusMaster, true),
    FIELD(u"SyncBusClock", SyncBusClock, false),
    FIELD(u"AllowRateConflict", AllowRateConflict, true),
    FIELD(u"MsgDevConflict", MsgDevConflict, true),
    FIELD(u"DmaNumBlocks", PciCfg.DmaNumBlocks, false),
    FIELD(u"ClockMode", ClockMode, false),
    FIELD(u"MaxWdmDevs", MaxWdmDevs, false),
    FIELD(u"DefSmplFmtRes", DefaultSampleFormat.Resolution, false),
    FIELD(u"DefSmplFmtRate", DefaultSampleFormat.Rate, false),
    FIELD(u"MultiChn0_First", MultiChnCfg[0].First, false),
    FIELD(u"MultiChn0_Count", MultiChnCfg[0].Count, false),
    FIELD(u"RestrictedRateMin", RestrictedRateMin, false),
    FIELD(u"RestrictedRateMax", RestrictedRateMax, false),
    FIELD(u"DefaultRate", DefaultRate, false),
    FIELD(u"KeepLastRate", KeepLastRate, true),
    FIELD(u"cnd0_PrefCsrc", ClkNodeCfg[0].idPrefCsrc, false),
    FIELD(u"cnd0_ClockSwitchMode", ClkNodeCfg[0].ClockSwitchMode, false),
    FIELD(u"cnt0_StartStopMode", CounterCfg[0].StartStopMode, false),
};

// The word-clock values of the hardware options, in load and save order.
constexpr BlockValue kWordClockValues[] = {
    FIELD(u"WcTerm", WcTerm, true),
    FIELD(u"WcMode", WcMode, false),
    FIELD(u"WcOutMode", WcOutMode, false),
};
constexpr BlockValue kPcieValue = FIELD(u"PCIeBufSize", PCIeBufSize, false);
constexpr BlockValue kEs9026Value = FIELD(u"Es9026_R07", Es9026_R07, false);

#undef FIELD

constexpr ULONG kNameChars = 64;

ULONG* Field(TCardConfig* block, size_t offset) {
    return reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(block) + offset);
}
ULONG FieldValue(const TCardConfig* block, size_t offset) {
    ULONG v;
    std::memcpy(&v, reinterpret_cast<const UCHAR*>(block) + offset, sizeof v);
    return v;
}

ULONG ReadValue(PCWSTR path, PCWSTR name, ULONG defaultValue, bool flag) {
    const ULONG v = ReadCardValue(path, name, defaultValue);
    return flag ? (v != 0 ? 1 : 0) : v;
}

void LoadValue(PCWSTR path, TCardConfig* block, const BlockValue& v) {
    *Field(block, v.Offset) = ReadValue(path, v.Name, FieldValue(&DEFAULT_CARD_CONFIG, v.Offset), v.Flag);
}

template <size_t N>
void LoadValues(PCWSTR path, TCardConfig* block, const BlockValue (&values)[N]) {
    for (const BlockValue& v : values) LoadValue(path, block, v);
}

// Write failures are skipped.
void SaveValue(PCWSTR path, const TCardConfig* block, const BlockValue& v) {
    WriteCardValue(path, v.Name, FieldValue(block, v.Offset));
}

template <size_t N>
void SaveValues(PCWSTR path, const TCardConfig* block, const BlockValue (&values)[N]) {
    for (const BlockValue& v : values) SaveValue(path, block, v);
}

void AllowSrcUseName(WCHAR (&name)[kNameChars], ULONG i) {
    RtlStringCchPrintfW(name, kNameChars, u"%s_Src_%u", u"AllowSrcUse", i);
}
void Const4xkHzName(WCHAR (&name)[kNameChars], ULONG i) {
    RtlStringCchPrintfW(name, kNameChars, u"AesOut#%d_Const4xkHz", static_cast<int>(i));
}

FUNCTION_BLOCK* Block(CARD_CONTEXT* context, ULONG index) {
    return index < kNumIoBlocks + 1 ? context->Blocks[index] : nullptr;
}

CLOCK_SOURCE* WordClockSource(CARD_CONTEXT* context) {
    return context->NumClockSources > CLOCK_WORD ? context->ClockSources[CLOCK_WORD] : nullptr;
}

ULONG AesInputPairs(CARD_CONTEXT* context) {
    FUNCTION_BLOCK* aes = Block(context, BLOCK_AES);
    return aes ? aes->NumInputPairs : 0;
}

bool SameFormat(const TSampleFormat& a, const TSampleFormat& b) {
    return a.Resolution == b.Resolution && a.Rate == b.Rate;
}

// The card's number of Windows wave devices: 16 above 67 DMA channels,
// else a quarter of them, at most MaxWdmDevs.
ULONG WaveDeviceLimit(const CARD_CONTEXT* context, const TCardConfig* block) {
    const ULONG byChannels = context->DmaChannels > 67 ? 16 : context->DmaChannels / 4;
    return byChannels < block->MaxWdmDevs ? byChannels : block->MaxWdmDevs;
}

NTSTATUS OpenCardKey(PCWSTR path, ACCESS_MASK access, PHANDLE key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &oa);
}

// "DspRegs", and "DspRegsValid" = 1 once that was written.
void WriteDspImage(CARD_CONTEXT* context) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenCardKey(CardKeyPath(context), KEY_ALL_ACCESS, &key))) return;
    if (NT_SUCCESS(SetValue(key, u"DspRegs", REG_BINARY, context->DspImage, kDspMemoryBytes))) {
        const ULONG one = 1;
        SetValue(key, u"DspRegsValid", REG_DWORD, &one, sizeof one);
    }
    ZwClose(key);
}

}  // namespace

void LoadHardwareOptions(CARD_CONTEXT* context, TCardConfig* block) {
    const PCWSTR path = CardKeyPath(context);
    LoadValues(path, block, kWordClockValues);
    LoadValue(path, block, kPcieValue);
    WCHAR name[kNameChars];
    for (ULONG i = 0; i < 8; ++i) {
        AllowSrcUseName(name, i);
        block->hdwOpt.AllowSrcUse[i] = ReadValue(path, name, DEFAULT_CARD_CONFIG.hdwOpt.AllowSrcUse[i], true);
    }
    for (ULONG i = 0; i < 8; ++i) {
        Const4xkHzName(name, i);
        block->hdwOpt.Const4xkHz[i] = ReadValue(path, name, DEFAULT_CARD_CONFIG.hdwOpt.Const4xkHz[i], true);
    }
    LoadValue(path, block, kEs9026Value);
}

void LoadCardSettings(CARD_CONTEXT* context, TCardConfig* block) {
    const PCWSTR path = CardKeyPath(context);
    LoadValues(path, block, kLoadValuesFirst);
    context->NoTdm = ReadCardValue(path, u"NoTdm", 0);
    context->DmaNoPreload = ReadCardValue(path, u"DmaNoPreload", 0);
    context->IntSource = ReadCardValue(path, u"IntSource", 1);
    context->DmaWaitMcs = ReadCardValue(path, u"DmaWaitMcs", 0);
    LoadValues(path, block, kLoadValuesAfterStartUp);
    LoadHardwareOptions(context, block);
}

void ApplyHardwareOptions(CARD_CONTEXT* context, const TCardConfig* block) {
    if (CLOCK_SOURCE* wc = WordClockSource(context)) {
        wc->WcTerm = block->WcTerm != 0;
        wc->WcMode = block->WcMode;
    }
    context->WcOutMode = block->WcOutMode;
    context->PCIeBufSize = block->PCIeBufSize;
    if (FUNCTION_BLOCK* aes = Block(context, BLOCK_AES)) {
        for (ULONG i = 0; i < aes->NumInputPairs && i < 8; ++i)
            aes->InputPairs[i]->AllowSrcUse = block->hdwOpt.AllowSrcUse[i] != 0;
        for (ULONG i = 0; i < aes->NumAesPorts; ++i) aes->AesPorts[i].Const4xkHz = block->hdwOpt.Const4xkHz[i] != 0;
    }
    if (FUNCTION_BLOCK* analogue = Block(context, BLOCK_ANALOGUE)) analogue->Es9026R07 = block->Es9026_R07;
}

void ReadBackHardwareOptions(CARD_CONTEXT* context, TCardConfig* block) {
    if (CLOCK_SOURCE* wc = WordClockSource(context)) {
        block->WcTerm = wc->WcTerm;
        block->WcMode = wc->WcMode;
    }
    block->WcOutMode = context->WcOutMode;
    block->PCIeBufSize = context->PCIeBufSize;
    if (FUNCTION_BLOCK* aes = Block(context, BLOCK_AES)) {
        for (ULONG i = 0; i < aes->NumInputPairs && i < 8; ++i)
            block->hdwOpt.AllowSrcUse[i] = aes->InputPairs[i]->AllowSrcUse;
        for (ULONG i = 0; i < aes->NumAesPorts; ++i) block->hdwOpt.Const4xkHz[i] = aes->AesPorts[i].Const4xkHz;
    }
    if (FUNCTION_BLOCK* analogue = Block(context, BLOCK_ANALOGUE)) block->Es9026_R07 = analogue->Es9026R07;
}

void SaveHardwareOptions(CARD_CONTEXT* context, const TCardConfig* block) {
    const PCWSTR path = CardKeyPath(context);
    SaveValues(path, block, kWordClockValues);
    if (context->DspImageValid && context->DspImage) WriteDspImage(context);
    SaveValue(path, block, kPcieValue);
    WCHAR name[kNameChars];
    const ULONG aesInputs = AesInputPairs(context);
    for (ULONG i = 0; i < aesInputs && i < 8; ++i) {
        AllowSrcUseName(name, i);
        WriteCardValue(path, name, block->hdwOpt.AllowSrcUse[i]);
    }
    for (ULONG i = 0; i < 8; ++i) {
        Const4xkHzName(name, i);
        WriteCardValue(path, name, block->hdwOpt.Const4xkHz[i]);
    }
    SaveValue(path, block, kEs9026Value);
}

void SaveCardSettings(CARD_CONTEXT* context, const TCardConfig* block) {
    // A context whose build stopped half way has no block worth keeping.
    if (!context->Complete || context->StartResult != 1 || !CardKeyPath(context)) return;
    auto* copy = static_cast<TCardConfig*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TCardConfig), TAG_UNI));
    if (!copy) return;
    std::memcpy(copy, block, sizeof *copy);
    ReadBackHardwareOptions(context, copy);
    SaveValues(CardKeyPath(context), copy, kSaveValues);
    for (ULONG i = 0; i < kNumIoBlocks; ++i)
        if (context->Blocks[i]) SaveMixerValues(context->Blocks[i]);
    SaveHardwareOptions(context, copy);
    ExFreePoolWithTag(copy, TAG_UNI);
}

SETTINGS_CHANGE CardSettingsChange(const CARD_CONTEXT* context, const TCardConfig* block) {
    SETTINGS_CHANGE change{};
    const TMultiChnCfg& stored = context->Settings->MultiChnCfg[0];
    change.Format = !SameFormat(block->DefaultSampleFormat, context->CurrentFormat);
    change.Range = block->MultiChnCfg[0].First != stored.First || block->MultiChnCfg[0].Count != stored.Count;
    change.Devices = WaveDeviceLimit(context, block) != context->WaveDeviceCount;
    return change;
}

void ApplyCardSettings(CARD_CONTEXT* context, const TCardConfig* block) {
    context->IgnoreHwErrors = block->IgnoreHwErrors != 0;
    context->AcceptAnyRevId = block->PciCfg.AcceptAnyRevId != 0;
    context->ForceFwUpload = block->PciCfg.ForceFwUpload != 0;
    context->DmaLoopback = block->PciCfg.DmaLoopback != 0;
    context->DmaMaxChannels = block->PciCfg.DmaMaxChannels;
    context->SpiClkDiv = block->SpiClkDiv;
    context->CurrentFormat = block->DefaultSampleFormat;
    context->WaveDeviceCount = WaveDeviceLimit(context, block);
    if (context->PairCounter) context->PairCounter->StartStopMode = block->CounterCfg[0].StartStopMode;
    ApplyHardwareOptions(context, block);
    ApplyClockSettings(context, block);
    if (context->StartResult == 1) SaveCardSettings(context, block);
}

void GetCardConfig(CARD_CONTEXT* context, TCardConfig* block) { std::memcpy(block, context->Settings, sizeof *block); }

void SetCardConfig(CARD_CONTEXT* context, const TCardConfig* block) {
    ApplyCardSettings(context, block);
    std::memcpy(context->Settings, block, sizeof *block);
}

