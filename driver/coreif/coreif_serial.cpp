#include "coreif/coreif_serial.h"

#include <cstring>

#include "core/card_context.h"
#include "core/driver_global.h"
#include "core/registers.h"
#include "hardware/hardware.h"
#include "kservice/sync.h"
#include "pci/pci_config.h"
#include "product/product.h"
#include "spi/spi.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace zx8reg;

// AES ports a request may name, and the channel-status register pairs the
// port record shadows.
constexpr LONG kChipPorts = 8;
constexpr LONG kChannelStatusPairs = 48;
static_assert(sizeof(AES_PORT::ChannelStatus[0]) == kChannelStatusPairs);
constexpr ULONG kSrcPageReceived = 1;
constexpr ULONG kSrcPageTransmitted = 2;
constexpr ULONG kSrcPageSize = 128;
constexpr ULONG kSpiAreaBits = 8 * sizeof(COREIF_SPI_XFER::Send);

// The card's hardware mutex across a request's chip accesses (recursive:
// the chip routines take it again).
struct HardwareLock {
    explicit HardwareLock(CARD_CONTEXT* c) : m(c->HwMutex) {
        if (m) WaitMutex(m);
    }
    ~HardwareLock() {
        if (m) KeReleaseMutex(m, FALSE);
    }
    HardwareLock(const HardwareLock&) = delete;
    HardwareLock& operator=(const HardwareLock&) = delete;
    PKMUTEX m;
};

template <class T>
bool ArgsAre(const UCHAR* args, ULONG argLen, T* out) {
    if (argLen < sizeof(T)) return false;
    std::memcpy(out, args, sizeof(T));
    return true;
}

template <class T>
void Answer(COREIF_REPLY* reply, const T& data) {
    std::memcpy(reply->Data, &data, sizeof data);
    reply->Length = sizeof data;
    reply->Result = COREIF_RES_OK;
}

AES_PORT* AesPort(CARD_CONTEXT* c, LONG chip) {
    FUNCTION_BLOCK* aes = c->Blocks[BLOCK_AES];
    if (!aes || chip < 0 || chip >= kChipPorts || static_cast<ULONG>(chip) >= aes->NumAesPorts) return nullptr;
    return &aes->AesPorts[chip];
}

ULONG SrcRegister(ULONG page, ULONG reg) { return page * kSrcPageSize + reg; }

// 71: transmitted channel-status byte Reg of both channels written (Data
// under Mask, the shadow elsewhere), or the received byte of both read
// into Data (left in the high byte, as the register pair holds them).
void ChipRegister(CARD_CONTEXT* c, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply, ULONG room) {
    COREIF_CHIP_REG a;
    if (!ArgsAre(args, argLen, &a) || (a.Kind != 0 && a.Kind != 1)) return;
    if (a.Kind == 0 && room < sizeof a) return;
    AES_PORT* port = AesPort(c, a.Chip);
    if (!port || a.Reg < 0 || a.Reg >= kChannelStatusPairs) return;
    const ULONG cs = kSpiSrc4392First + static_cast<ULONG>(a.Chip);
    const ULONG reg = static_cast<ULONG>(a.Reg);
    HardwareLock lock(c);
    if (a.Kind == 1) {
        const ULONG mask = static_cast<ULONG>(a.Mask) & 0xFF;
        UCHAR next[2];
        for (ULONG ch = 0; ch < 2; ++ch) {
            next[ch] = static_cast<UCHAR>((a.Data & 0xFF) | (port->ChannelStatus[ch][reg] & ~mask));
            if (!CodecWrite(c, ct_SRC4392, cs, SrcRegister(kSrcPageTransmitted, 2 * reg + ch), next[ch])) {
                reply->Result = COREIF_RES_ERROR;
                return;
            }
            port->ChannelStatus[ch][reg] = next[ch];
        }
        reply->Result = COREIF_RES_OK;
        return;
    }
    ULONG left = 0, right = 0;
    if (!CodecRead(c, ct_SRC4392, cs, SrcRegister(kSrcPageReceived, 2 * reg), &left) ||
        !CodecRead(c, ct_SRC4392, cs, SrcRegister(kSrcPageReceived, 2 * reg + 1), &right)) {
        reply->Result = COREIF_RES_ERROR;
        return;
    }
    a.Data = static_cast<uint16_t>(((left & 0xFF) << 8) | (right & 0xFF));
    Answer(reply, a);
}

// 72: a converter register by type and chip select written or read.
void CodecRegister(CARD_CONTEXT* c, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply, ULONG room) {
    COREIF_CODEC_REG a;
    if (!ArgsAre(args, argLen, &a)) return;
    const ULONG type = static_cast<ULONG>(a.CodecType), cs = static_cast<ULONG>(a.CS);
    const ULONG reg = static_cast<ULONG>(a.Reg) & 0xFF;
    if (a.Write == 1) {
        reply->Result = CodecWrite(c, type, cs, reg, static_cast<ULONG>(a.Val) & 0xFF) ? COREIF_RES_OK : COREIF_RES_ERROR;
        return;
    }
    if (a.Write != 0 || room < sizeof a) return;
    ULONG value = 0;
    if (!CodecRead(c, type, cs, reg, &value)) {
        reply->Result = COREIF_RES_ERROR;
        return;
    }
    a.Val = static_cast<int32_t>(value & 0xFF);
    Answer(reply, a);
}

// 73: the converters' reset bits cleared (the AK4620's released as the
// start releases them), then their start-up again.
void CodecReinit(CARD_CONTEXT* c, COREIF_REPLY* reply) {
    {
        HardwareLock lock(c);
        if (c->ProductInfo.HwFlags & HWF_DIDI) {
            WriteRegisterBits(c, kConverterControl, 0x70007, 0);
        } else {
            WriteRegisterBits(c, kConverterReset, 0xF, 0);
            WriteRegisterBits(c, kConverterReset, 0x3, 0x2);
        }
        InitConverters(c);
    }
    reply->Result = COREIF_RES_OK;
}

// 74: one transfer on a claim of Device: the record comes back with the
// received bits in its receive area.
void SpiXfer(CARD_CONTEXT* c, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply, ULONG room) {
    COREIF_SPI_XFER x;
    if (!ArgsAre(args, argLen, &x) || room < sizeof x) return;
    if (x.ReadBits > kSpiAreaBits || x.WriteBits > kSpiAreaBits) return;
    ULONG send[sizeof x.Send / sizeof(ULONG)], receive[sizeof x.Receive / sizeof(ULONG)];
    std::memcpy(send, x.Send, sizeof send);
    std::memcpy(receive, x.Receive, sizeof receive);
    HardwareLock lock(c);
    SPI_CLAIM* claim = nullptr;
    if (SpiOpen(c, x.Device, &claim) != SPI_OK) return;
    const SPI_REQUEST request{x.ReadBits, x.WriteBits, receive, send};
    const ULONG result = SpiTransfer(claim, &request);
    SpiClose(claim);
    if (result != SPI_OK) return;
    std::memcpy(x.Receive, receive, sizeof x.Receive);
    Answer(reply, x);
}

// 75: the card's SPI master released: a claim of it taken and closed,
// which waits for the master to be idle and resets it. Refused while
// another user holds the master.
void SpiRelease(CARD_CONTEXT* c, COREIF_REPLY* reply) {
    HardwareLock lock(c);
    SPI_CLAIM* claim = nullptr;
    if (SpiOpen(c, 0, &claim) != SPI_OK) return;
    if (SpiClose(claim) <= 1) reply->Result = COREIF_RES_OK;
}

PDEVICE_OBJECT CardPdo(CARD_CONTEXT* c) {
    return c->Instance && c->Instance->Fdo ? PrivateHeader(c->Instance->Fdo)->Pdo : nullptr;
}

// 76 and 77: the configuration fields read; the PCI Express set-up.
void PcieConfig(CARD_CONTEXT* c, NTSTATUS (*run)(PDEVICE_OBJECT), COREIF_REPLY* reply) {
    PDEVICE_OBJECT pdo = CardPdo(c);
    if (!pdo) return;
    reply->Result = NT_SUCCESS(run(pdo)) ? COREIF_RES_OK : COREIF_RES_ERROR;
}

}  // namespace

bool CoreIfSerialRequest(CARD_CONTEXT* c, LONG id, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply, ULONG room) {
    switch (id) {
        case COREIF_REQ_CHIP_REGISTER: ChipRegister(c, args, argLen, reply, room); return true;
        case COREIF_REQ_CODEC_REGISTER: CodecRegister(c, args, argLen, reply, room); return true;
        case COREIF_REQ_CODEC_REINIT: CodecReinit(c, reply); return true;
        case COREIF_REQ_SPI_TRANSFER: SpiXfer(c, args, argLen, reply, room); return true;
        case COREIF_REQ_SPI_RELEASE: SpiRelease(c, reply); return true;
        case COREIF_REQ_PCIE_CONFIG_DUMP: PcieConfig(c, PciCfgReadAllFields, reply); return true;
        case COREIF_REQ_PCIE_CONFIG_INIT: PcieConfig(c, PcieConfigInit, reply); return true;
        default: return false;
    }
}
