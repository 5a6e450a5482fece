#include "hardware/hardware.h"

#include "core/card_context.h"
#include "core/driver_global.h"
#include "kservice/sync.h"
#include "product/product.h"
#include "spi/spi.h"
#include "tavrinzx8/card_registers.h"
#include "worker/worker.h"

namespace {

using namespace zx8reg;

ULONG Flags(const CARD_CONTEXT* c) { return c->ProductInfo.HwFlags; }
bool IsDidi(const CARD_CONTEXT* c) { return Flags(c) & HWF_DIDI; }
bool IsPexilB(const CARD_CONTEXT* c) { return Flags(c) & HWF_PEXIL_B; }

FUNCTION_BLOCK* AesBlock(CARD_CONTEXT* c) { return c->Blocks[BLOCK_AES]; }
ULONG AesPorts(CARD_CONTEXT* c) { return AesBlock(c) ? AesBlock(c)->NumAesPorts : 0; }

// The hardware mutex for one access (recursive for its owner).
struct HwLock {
    explicit HwLock(CARD_CONTEXT* c) : m(c->HwMutex) {
        if (m) WaitMutex(m);
    }
    ~HwLock() {
        if (m) KeReleaseMutex(m, FALSE);
    }
    PKMUTEX m;
};

ULONG ReverseBits(ULONG byte) {
    ULONG r = 0;
    for (int i = 0; i < 8; ++i) r |= ((byte >> i) & 1) << (7 - i);
    return r;
}

// ---------------------------------------------------------------- SPI words

// One SPI transfer on its own claim: 1 done, 0 when the master is held by
// another user or fails.
int SpiWords(CARD_CONTEXT* c, ULONG cs, ULONG writeBits, ULONG word, ULONG readBits, PULONG in) {
    SPI_CLAIM* claim = nullptr;
    if (SpiOpen(c, cs, &claim) != SPI_OK) return 0;
    SPI_REQUEST r{readBits, writeBits, in, &word};
    const ULONG result = SpiTransfer(claim, &r);
    SpiClose(claim);
    return result == SPI_OK;
}

ULONG SrcChipSelect(ULONG port) { return kSpiSrc4392First + port; }

int SrcSetPage(CARD_CONTEXT* c, ULONG port, ULONG page) {
    AES_PORT& p = AesBlock(c)->AesPorts[port];
    if (p.SrcPage == page) return 1;
    if (!SpiWords(c, SrcChipSelect(port), 24, (kSrcPageRegister << 16) | page, 0, nullptr)) {
        p.SrcPage = ~0u;
        return 0;
    }
    p.SrcPage = page;
    return 1;
}

int SrcWrite(CARD_CONTEXT* c, ULONG port, ULONG page, ULONG reg, ULONG value) {
    if (port >= AesPorts(c)) return 0;
    if ((reg & 0x7F) == kSrcPageRegister) {
        AesBlock(c)->AesPorts[port].SrcPage = ~0u;
        const int ok = SpiWords(c, SrcChipSelect(port), 24, (kSrcPageRegister << 16) | (value & 0xFF), 0, nullptr);
        if (ok) AesBlock(c)->AesPorts[port].SrcPage = value & 3;
        return ok;
    }
    if (!SrcSetPage(c, port, page)) return 0;
    return SpiWords(c, SrcChipSelect(port), 24, ((reg & 0x7F) << 16) | (value & 0xFF), 0, nullptr);
}

// A register pair: reg = the high byte, reg + 1 the low byte.
int SrcWritePair(CARD_CONTEXT* c, ULONG port, ULONG page, ULONG reg, ULONG value16) {
    if (!SrcSetPage(c, port, page)) return 0;
    return SpiWords(c, SrcChipSelect(port), 32, ((reg & 0x7F) << 24) | (value16 & 0xFFFF), 0, nullptr);
}

int SrcRead(CARD_CONTEXT* c, ULONG port, ULONG page, ULONG reg, PULONG value) {
    if (port >= AesPorts(c) || !SrcSetPage(c, port, page)) return 0;
    ULONG in = 0;
    if (!SpiWords(c, SrcChipSelect(port), 16, ((reg | 0x80) & 0xFF) << 8, 8, &in)) return 0;
    *value = in & 0xFF;
    return 1;
}

// ---------------------------------------------------------------- chip masks

ULONG MaskAddress(ULONG bit) { return bit == 2 ? kEs9822Address : kEs9840Address[bit]; }

// ---------------------------------------------------------------- ES98x0 set-up

struct RegValue {
    UCHAR reg;
    UCHAR value;
};

void Es98x0CommonSetUp(CARD_CONTEXT* c, ULONG mask) {
    const bool bit2 = ReadRegister(c, kDidiControl) & 0x4;
    const ULONG r194 = bit2 ? 0 : 1;
    ChipWriteMulti(c, mask, 193, bit2 ? 0 : 5);
    ChipWriteMulti(c, mask, 194, r194);
    ChipWriteMulti(c, mask, 0, 0);
    ChipWriteMulti(c, mask, 1, 255);
    ChipWriteMulti(c, mask, 2, bit2 ? 3 : 7);
    ChipWriteMulti(c, mask, 3, r194);
    static constexpr RegValue kCommon[] = {
        {8, 0},    {9, 0},    {86, 3},   {87, 0},   {10, 3},   {12, 0},   {13, 1},   {63, 187},
        {65, 187}, {67, 187}, {69, 187}, {64, 56},  {66, 56},  {68, 56},  {70, 56},  {71, 255},
        {72, 0},   {74, 17},  {113, 152}, {130, 152}, {147, 152}, {164, 152},
    };
    for (const RegValue& r : kCommon) ChipWriteMulti(c, mask, r.reg, r.value);
}

void WriteList(CARD_CONTEXT* c, ULONG mask, const RegValue* list, size_t n) {
    for (size_t i = 0; i < n; ++i) ChipWriteMulti(c, mask, list[i].reg, list[i].value);
}

void WriteAddressList(CARD_CONTEXT* c, ULONG address, const RegValue* list, size_t n) {
    for (size_t i = 0; i < n; ++i) ChipWrite(c, address, list[i].reg, list[i].value);
}

ULONG& CurrentEs9026R07(CARD_CONTEXT* c) {
    static ULONG none = 0;
    return c->Blocks[BLOCK_ANALOGUE] ? c->Blocks[BLOCK_ANALOGUE]->Es9026R07 : none;
}

// The AES3 sampling-frequency codes: byte 0 (mask 3) and byte 4 (mask 30).
void RateCodes(ULONG rate, ULONG* d, ULONG* code) {
    struct Row {
        ULONG rate, d, c;
    };
    static constexpr Row kRows[] = {{22050, 0, 18}, {24000, 0, 16}, {32000, 3, 0},   {44100, 2, 0},  {48000, 1, 0},
                                    {88200, 0, 12}, {96000, 0, 8},  {176400, 0, 26}, {192000, 0, 24}};
    *d = *code = 0;
    for (const Row& r : kRows)
        if (r.rate == rate) {
            *d = r.d;
            *code = r.c;
        }
}

// Channel-status bytes into the shadow (both channels) and onto page 2.
void WriteChannelStatus(CARD_CONTEXT* c, ULONG port, ULONG byte, ULONG mask, ULONG value) {
    AES_PORT& p = AesBlock(c)->AesPorts[port];
    for (int ch = 0; ch < 2; ++ch)
        p.ChannelStatus[ch][byte] = static_cast<UCHAR>((value & mask) | (p.ChannelStatus[ch][byte] & ~mask));
    SrcWritePair(c, port, 2, 2 * byte, (ULONG{p.ChannelStatus[0][byte]} << 8) | p.ChannelStatus[1][byte]);
}

void HoldOutputs(CARD_CONTEXT* c, ULONG port, bool hold) { SrcWrite(c, port, 0, 8, hold ? 8 : 0); }

}  // namespace

// ---------------------------------------------------------------- chip bus

int ChipWrite(CARD_CONTEXT* c, ULONG address, ULONG reg, ULONG value) {
    HwLock lock(c);
    if (SerialBusyWait(c, kChipBus)) return 0;
    WriteRegister(c, kChipBus, ((((address >> 1) << 16) & 0x7FFFFF) | ((reg & 0xFF) << 8) | (value & 0xFF)));
    // The write is acknowledged once the bus is free again.
    if (SerialBusyWait(c, kChipBus)) return 0;
    return !(ReadRegister(c, kChipBus) & kChipBusNak);
}

int ChipRead(CARD_CONTEXT* c, ULONG address, ULONG reg, PULONG value) {
    HwLock lock(c);
    if (SerialBusyWait(c, kChipBus)) return 0;
    WriteRegister(c, kChipBus, (((((address >> 1) << 8) & 0x7FFF) | (reg & 0xFF) | 0x10000) << 8));
    if (SerialBusyWait(c, kChipBus)) return 0;
    const ULONG v = ReadRegister(c, kChipBus);
    if (v & kChipBusNak) return 0;
    *value = v & 0xFF;
    return 1;
}

int ChipWriteMulti(CARD_CONTEXT* c, ULONG mask, ULONG reg, ULONG value) {
    if (reg >= 224 && reg <= 253) return 1;
    int ok = 1;
    for (ULONG bit = 0; bit < 3; ++bit) {
        if (!(mask & (1u << bit))) continue;
        ULONG address = MaskAddress(bit);
        if (reg >= 192 && reg <= 194) address |= kEs98x0HighAddress;
        ok &= ChipWrite(c, address, reg, value);
    }
    return ok;
}

int ChipReadMulti(CARD_CONTEXT* c, ULONG mask, ULONG reg, PULONG value) {
    if (reg >= 192 && reg <= 194) return 0;
    for (ULONG bit = 0; bit < 3; ++bit)
        if (mask & (1u << bit)) return ChipRead(c, MaskAddress(bit), reg, value);
    return 0;
}

// ---------------------------------------------------------------- codec requests

BOOLEAN CodecPresent(CARD_CONTEXT* c, ULONG type) {
    switch (type) {
        case ct_AK4620:
            return !IsDidi(c) && !IsPexilB(c);
        case ct_ES9026:
        case ct_ES9840:
            return IsDidi(c) && !IsPexilB(c);
        case ct_ES9038Q2:
        case ct_ES9822:
            return IsPexilB(c);
        case ct_SRC4392:
            return AesPorts(c) > 0;
        default:
            return FALSE;
    }
}

int CodecWrite(CARD_CONTEXT* c, ULONG type, ULONG cs, ULONG reg, ULONG value) {
    if (!CodecPresent(c, type)) return 0;
    HwLock lock(c);
    switch (type) {
        case ct_AK4620:
            return SpiWords(c, cs ? cs : kSpiAk4620, 16, 0xA000 | ((reg & 0xF) << 8) | (value & 0xFF), 0, nullptr);
        case ct_SRC4392: {
            const ULONG port = cs ? cs - kSpiSrc4392First : 0;
            return SrcWrite(c, port, (reg >> 7) & 3, reg & 0x7F, value);
        }
        case ct_ES9026: {
            const int ok = ChipWrite(c, cs ? cs : kEs9026Address, reg, value);
            if (ok && reg == 7) CurrentEs9026R07(c) = value & 0xFF;
            return ok;
        }
        case ct_ES9840: {
            const ULONG sel = cs ? cs : 3;
            return sel < 4 ? ChipWriteMulti(c, sel, reg, value) : ChipWrite(c, sel, reg, value);
        }
        case ct_ES9038Q2:
            return ChipWrite(c, cs ? cs : kEs9038Q2Address, reg, value);
        case ct_ES9822:
            return cs == 0 || cs == 4 ? ChipWriteMulti(c, CHIPS_ES9822, reg, value) : ChipWrite(c, cs, reg, value);
        default:
            return 0;
    }
}

int CodecRead(CARD_CONTEXT* c, ULONG type, ULONG cs, ULONG reg, PULONG value) {
    if (!value || !CodecPresent(c, type)) return 0;
    HwLock lock(c);
    switch (type) {
        case ct_SRC4392: {
            const ULONG port = cs ? cs - kSpiSrc4392First : 0;
            return SrcRead(c, port, (reg >> 7) & 3, reg & 0x7F, value);
        }
        case ct_ES9026:
            return ChipRead(c, cs ? cs : kEs9026Address, reg, value);
        case ct_ES9840: {
            const ULONG sel = cs ? cs : 3;
            return sel < 4 ? ChipReadMulti(c, sel, reg, value) : ChipRead(c, sel, reg, value);
        }
        case ct_ES9038Q2:
            return ChipRead(c, cs ? cs : kEs9038Q2Address, reg, value);
        case ct_ES9822:
            return cs == 0 || cs == 4 ? ChipReadMulti(c, CHIPS_ES9822, reg, value) : ChipRead(c, cs, reg, value);
        default:  // the AK4620 cannot be read
            return 0;
    }
}

// ---------------------------------------------------------------- start-up

void InitConverters(CARD_CONTEXT* c) {
    HwLock lock(c);
    const bool didi = IsDidi(c), pexilB = IsPexilB(c);
    WriteRegisterBits(c, kConverterControl, didi ? 0x30000 : 0xE, didi ? 0x30000 : 0xE);
    DelayMs(1);
    WriteRegisterBits(c, kConverterControl, didi ? 3 : 1, didi ? 3 : 1);
    DelayMs(1);
    bool ess = false;
    if (didi && !pexilB) {
        Es98x0CommonSetUp(c, CHIPS_ES9840);
        static constexpr RegValue k9840[] = {{11, 129}, {14, 32}, {15, 33}, {75, 34},  {88, 12},
                                             {89, 4},   {101, 0}, {118, 0}, {135, 0}, {152, 0}};
        WriteList(c, CHIPS_ES9840, k9840, sizeof k9840 / sizeof k9840[0]);
        ChipWriteMulti(c, CHIPS_ES9840, 79, 14);
        ess = true;
    }
    if (pexilB) {
        Es98x0CommonSetUp(c, CHIPS_ES9822);
        static constexpr RegValue k9822[] = {{11, 1}, {23, 10}, {75, 2},  {88, 4}, {89, 4},
                                             {101, 1}, {118, 1}, {135, 0}, {152, 0}};
        WriteList(c, CHIPS_ES9822, k9822, sizeof k9822 / sizeof k9822[0]);
        ChipWriteMulti(c, CHIPS_ES9822, 79, 14);
        ess = true;
    }
    ULONG& r07 = CurrentEs9026R07(c);
    if (didi && !pexilB) {
        static constexpr RegValue k9026[] = {{10, 0}, {1, 0}, {2, 29}};
        WriteAddressList(c, kEs9026Address, k9026, 3);
        r07 = c->Settings ? c->Settings->Es9026_R07 & 0xE6 : 0;
        ChipWrite(c, kEs9026Address, 7, r07);
        ChipWrite(c, kEs9026Address, 8, 135);
    }
    if (pexilB) {
        static constexpr RegValue k9038[] = {{10, 2}, {1, 176}, {15, 0}, {16, 0}, {39, 32}};
        WriteAddressList(c, kEs9038Q2Address, k9038, 5);
        r07 = c->Settings ? c->Settings->Es9026_R07 & 0xE0 : 0;
        ChipWrite(c, kEs9038Q2Address, 7, r07);
        ChipWrite(c, kEs9038Q2Address, 14, 138);
    }
    if (!didi && !pexilB) {
        SpiWords(c, kSpiAk4620, 16, 0xA000 | (2 << 8) | 77, 0, nullptr);
        SpiWords(c, kSpiAk4620, 16, 0xA000 | (1 << 8) | 3, 0, nullptr);
    }
    if (ess) {
        DelayMs(500);
        if (didi && !pexilB) ChipWriteMulti(c, CHIPS_ES9840, 79, 15);
        if (pexilB) ChipWriteMulti(c, CHIPS_ES9822, 79, 15);
        if (didi && !pexilB) ChipWrite(c, kEs9026Address, 8, 143);
    }
    c->ConvertersReady = TRUE;
}

void InitAesChips(CARD_CONTEXT* c) {
    HwLock lock(c);
    const ULONG ports = AesPorts(c);
    if (!ports) return;
    static constexpr RegValue kSetUp[] = {{3, 32}, {7, 0},  {9, 1},  {13, 0}, {14, 13},
                                          {15, 34}, {16, 0}, {17, 0}, {45, 2}};
    for (ULONG i = 0; i < ports; ++i) {
        AesBlock(c)->AesPorts[i].SrcPage = ~0u;
        for (const RegValue& r : kSetUp) SrcWrite(c, i, 0, r.reg, r.value);
        if (Flags(c) & HWF_ZX8) {
            SrcWrite(c, i, 0, 15, 33);
            SrcWrite(c, i, 0, 16, 203);
            SrcWrite(c, i, 0, 17, 2);
        }
    }
    if (IsDidi(c))
        WriteRegisterBits(c, kDidiFlags, 0x40000, 0x40000);
    else
        WriteRegisterBits(c, kFlags, 0xE, 0xE);
    DelayMs(1);
    static constexpr UCHAR kOrigin[] = {'Z', 'X', '8'};
    for (ULONG i = 0; i < ports; ++i) {
        SrcWrite(c, i, 0, 1, 55);
        HoldOutputs(c, i, true);
        WriteChannelStatus(c, i, 0, 0xFF, 0x82);
        WriteChannelStatus(c, i, 1, 0xFF, 0x10);
        WriteChannelStatus(c, i, 2, 0xFF, 0x34);
        for (ULONG k = 0; k < 3; ++k) WriteChannelStatus(c, i, 6 + k, 0xFF, ReverseBits(kOrigin[k]));
        const ULONG digit = '0' + static_cast<ULONG>(c->CardNumber) * 8 + i;
        // Register bit 0 is the character's bit 7 (zero in 7-bit text): the
        // character's own bits are 0xFE of the reversed byte.
        WriteChannelStatus(c, i, 9, 0xFE, ReverseBits(digit & 0x7F));
        HoldOutputs(c, i, false);
    }
}

LONG StartCardHardware(CARD_CONTEXT* c) {
    if (!c) return START_NO_CARD_CONTEXT;
    HwLock lock(c);
    const bool didi = IsDidi(c);
    const bool aes = AesPorts(c) > 0;
    WriteRegister(c, kSpiClockDivider, c->SpiClkDiv & 0xFF);
    if (Flags(c) & HWF_PEXIL_D1) {
        if (c->NoTdm)
            c->ProductInfo.HwFlags &= ~HWF_TDM;
        else
            c->ProductInfo.HwFlags |= HWF_TDM;
    }
    if (didi)
        WriteRegisterBits(c, kConverterControl, 0x70007, 0);
    else
        WriteRegisterBits(c, kConverterReset, 0xF, 0);
    if (!didi)
        WriteRegisterBits(c, kConverterReset, 0x3, 0x2);  // AK4620: reset released, running
    else
        WriteRegisterBits(c, kDidiControl, 0x3F, aes ? 0x30 : 0);
    if (aes) {
        DelayMs(1);
        if (didi)
            WriteRegisterBits(c, kDidiFlags, 0x4, 0x4);
        else
            WriteRegisterBits(c, kFlags, 0x1, 0x1);
        InitAesChips(c);
    }
    InitConverters(c);
    WriteRegisterBits(c, kMidiControl, 0x80000000u, 0);
    DelayMs(5);
    c->MidiPresent = (ReadRegister(c, kMidiControl) & 1) != 0;
    if (c->MidiPresent) WriteRegisterBits(c, kMidiControl, 0x80000000u, 0x80000000u);
    return START_OK;
}

// ---------------------------------------------------------------- speed

void SetAesChannelStatusRate(CARD_CONTEXT* c, ULONG rate) {
    HwLock lock(c);
    for (ULONG i = 0; i < AesPorts(c); ++i) {
        const ULONG used = AesBlock(c)->AesPorts[i].Const4xkHz ? c->AesAdjustedRate : rate;
        ULONG d, code;
        RateCodes(used, &d, &code);
        HoldOutputs(c, i, true);
        WriteChannelStatus(c, i, 0, 3, d);
        WriteChannelStatus(c, i, 4, 30, code);
        HoldOutputs(c, i, false);
    }
}

void SetConverterSpeed(CARD_CONTEXT* c, TClockMode mode, ULONG rate) {
    HwLock lock(c);
    const ULONG ports = AesPorts(c);
    if (IsDidi(c)) {
        const ULONG speed = rate >= 108000 ? 192 : rate < 54000 ? 48 : 96;
        if (!IsPexilB(c)) {
            const ULONG base = (ReadRegister(c, kDidiControl) & 0x4) ? 0x6000 : 0xC000;
            const ULONG value = ((base / speed) >> 7) - 1;
            ChipWriteMulti(c, CHIPS_ES9840, 2, value);
            ChipWriteMulti(c, CHIPS_ES9840, 9, value);
        }
        WriteRegisterBits(c, kDidiFlags, 0x30, (speed == 48 ? 3 : speed == 96 ? 2 : 1) << 4);
        const ULONG r07 = speed == 48 ? 0 : speed == 96 ? 32 : 96;
        for (ULONG i = 0; i < ports; ++i) SrcWrite(c, i, 0, 7, AesBlock(c)->AesPorts[i].Const4xkHz ? r07 : 0);
        c->ConverterSpeed = speed;
        c->AesAdjustedRate = speed == 96 ? rate / 2 : speed == 192 ? rate / 4 : rate;
    } else {
        // _cm192 runs the converters at quad speed whatever the rate; the
        // other modes take the speed of the rate.
        ULONG speed;
        if (mode == _cm192 || rate >= 108000)
            speed = 2;
        else if (rate >= 54000)
            speed = 1;
        else
            speed = 0;
        WriteRegisterBits(c, kAk4620Control, 0x3, speed);
        ULONG plain = 96, const4x = 96, adjusted = rate;
        if (speed == 1) {
            plain = 32;
            const4x = rate < 88200 ? 32 : 96;
            if (rate >= 88200) adjusted = rate / 2;
        } else if (speed == 2) {
            plain = 0;
            if (rate <= 48000) {
                const4x = 0;
            } else if (rate <= 96000) {
                const4x = 32;
                adjusted = rate / 2;
            } else {
                const4x = 96;
                adjusted = rate / 4;
            }
        }
        for (ULONG i = 0; i < ports; ++i) SrcWrite(c, i, 0, 7, AesBlock(c)->AesPorts[i].Const4xkHz ? const4x : plain);
        c->ConverterSpeed = speed;
        c->AesAdjustedRate = adjusted;
    }
    SetAesChannelStatusRate(c, rate);
}

// ---------------------------------------------------------------- lights, MIDI

void SetStatusLights(CARD_CONTEXT* c, STATUS_LIGHTS lights) {
    ULONG bits = lights;
    if (lights == LIGHTS_STARTING) bits = IsPexilB(c) ? 1 : 2;
    if (lights == LIGHTS_RUNNING) bits = IsPexilB(c) ? 2 : 1;
    WriteRegisterBits(c, kStatusLights, 0x3, bits);
}

BOOLEAN MidiHardwarePresent(CARD_CONTEXT* c) { return c->MidiPresent; }

// ---------------------------------------------------------------- periodic job

void PollAesReceivers(CARD_CONTEXT* c) {
    HwLock lock(c);
    for (ULONG i = 0; i < AesPorts(c); ++i) {
        AES_PORT& p = AesBlock(c)->AesPorts[i];
        ULONG v = 0;
        if (!SrcRead(c, i, 0, 19, &v)) continue;
        if (v >= 1 && v <= 3 && v != p.ReceiverState) {
            p.ReceiverState = v;
            SrcWrite(c, i, 0, 14, ((v - 1) * 2) | 9);
        }
    }
}

void DebounceSyncInput(CARD_CONTEXT* c) {
    const ULONG raw = (ReadRegister(c, kSyncInput) & 1) ? 0 : 1;
    const ULONG before = c->SyncStable;
    if (raw != c->SyncRaw) {
        c->SyncRaw = raw;
        c->SyncCountdown = 3;
    } else if (c->SyncCountdown && --c->SyncCountdown == 0) {
        c->SyncStable = raw;
    }
    const ULONG reg = (Flags(c) & (HWF_ZX8 | HWF_PEXIL_B)) ? REG_SYNC_BUS : REG_CLOCK_SELECT;
    if (c->SyncStable == 1) {
        if (before != 1) WriteRegisterBits(c, reg, 0x10, 0);
        return;
    }
    const CLOCK_NODE* node = c->ClockNode;
    const CLOCK_SOURCE* tdm = c->NumClockSources > CLOCK_TDM_BUS ? c->ClockSources[CLOCK_TDM_BUS] : nullptr;
    if (node && tdm && (RegisterShadow(c, REG_CLOCK_SELECT) & node->SelectorMask) == 2 && tdm->LockState == 2)
        WriteRegisterBits(c, reg, 0x10, 0x10);
}

