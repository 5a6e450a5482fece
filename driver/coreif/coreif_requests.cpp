// The request channel and the settings block's SET.
#include "coreif/coreif_requests.h"

#include <cstring>

#include "coreif/coreif_request_view.h"

#include "config/card_settings.h"
#include "context/context_build.h"
#include "core/driver_global.h"
#include "coreif/coreif_clock.h"
#include "coreif/coreif_firmware.h"
#include "coreif/coreif_pair.h"
#include "coreif/coreif_serial.h"
#include "dma/dma.h"
#include "firmware/fw_state.h"
#include <wdm.h>
#include "kservice/pooltags.h"
#include "ports/card_ports.h"
#include "tavrinzx8/card_registers.h"

namespace {

constexpr LONG kResultRefused = -10;

using REQUEST = COREIF_REQUEST_VIEW;

// ------------------------------------------------------------ register window (14)
enum WINDOW_AREA { AREA_NONE, AREA_IMAGE, AREA_TABLE, AREA_WINDOW };

WINDOW_AREA Area(const CARD_CONTEXT* c, const REGISTER_WINDOW_ARGS& a) {
    if (a.Count > kRegisterWindowWords || (a.Offset & 3) != 0) return AREA_NONE;
    const ULONG64 end = ULONG64(a.Offset) + 4ull * a.Count;
    if (a.Index == 0 && a.Offset >= kDspImageFirst && a.Offset < kDspImageEnd)
        return end <= kDspImageEnd && c->DspImage ? AREA_IMAGE : AREA_NONE;
    if (a.Index == 0 && c->DspTable && a.Offset >= kDspTableFirst &&
        a.Offset < kDspTableFirst + kDspTableStride * c->DspTable->Count)
        return (a.Offset - kDspTableFirst) % kDspTableStride == 0 ? AREA_TABLE : AREA_NONE;
    if (a.Index >= c->NumWindows || a.Index >= 2 || !c->Window[a.Index]) return AREA_NONE;
    return end <= c->WindowLength[a.Index] ? AREA_WINDOW : AREA_NONE;
}

void ReadWindow(const REQUEST& r) {
    REGISTER_WINDOW_ARGS a{};
    if (r.ArgLen < offsetof(REGISTER_WINDOW_ARGS, Values) || r.Room < sizeof a) return;
    std::memcpy(&a, r.Args, offsetof(REGISTER_WINDOW_ARGS, Values));
    CARD_CONTEXT* c = r.Card;
    const WINDOW_AREA area = Area(c, a);
    if (area == AREA_NONE) return;
    switch (area) {
        case AREA_IMAGE:
            if (c->DspImageValid)
                for (ULONG i = 0; i < a.Count; ++i) a.Values[i] = c->DspImage[(a.Offset - kDspImageFirst) / 4 + i];
            break;
        case AREA_TABLE: {
            const ULONG first = (a.Offset - kDspTableFirst) / kDspTableStride;
            for (ULONG i = 0; i < a.Count; ++i)
                a.Values[i] = first + i < c->DspTable->Count ? c->DspTable->Shadow[first + i] : 0;
            break;
        }
        default:
            for (ULONG i = 0; i < a.Count; ++i) a.Values[i] = ReadCardWord(c->Window[a.Index] + a.Offset / 4 + i);
            break;
    }
    r.Answer(a);
}

void WriteWindow(const REQUEST& r) {
    REGISTER_WINDOW_ARGS a;
    if (!r.ArgsAre(&a)) return;
    CARD_CONTEXT* c = r.Card;
    switch (Area(c, a)) {
        case AREA_NONE:
            return;
        case AREA_IMAGE: {
            const ULONG first = (a.Offset - kDspImageFirst) / 4;
            for (ULONG i = 0; i < a.Count; ++i) {
                c->DspImage[first + i] = a.Values[i];
                WriteCardWord(c->DspMemory + first + i, a.Values[i]);
            }
            c->DspImageValid = TRUE;
            break;
        }
        case AREA_TABLE: {
            // Entries beyond the table are skipped.
            const ULONG first = (a.Offset - kDspTableFirst) / kDspTableStride;
            for (ULONG i = 0; i < a.Count; ++i) WriteDspTableBits(c, first + i, 0xFFFFFFFFu, a.Values[i]);
            break;
        }
        case AREA_WINDOW:
            for (ULONG i = 0; i < a.Count; ++i) WriteCardWord(c->Window[a.Index] + a.Offset / 4 + i, a.Values[i]);
            break;
    }
    r.Reply->Result = COREIF_RES_OK;
}

// ------------------------------------------------------------ register value (15)
// The descriptor index of the register at a byte offset of window 0.
bool DescribedRegister(const CARD_CONTEXT* c, ULONG address, ULONG* index) {
    if ((address & 3) != 0 || address / 4 >= kNumRegisters) return false;
    *index = address / 4;
    return c->Regs[*index].Address != nullptr;
}

void GetRegisterValue(const REQUEST& r) {
    REGISTER_VALUE_ARGS a;
    if (!r.ArgsAre(&a) || r.Room < sizeof a) return;
    CARD_CONTEXT* c = r.Card;
    ULONG index = 0;
    if (a.Kind == 1) {
        if ((a.Address & 3) != 0 || c->NumWindows == 0 || ULONG64(a.Address) + 4 > c->WindowLength[0]) return;
        a.Value = ReadCardWord(c->Window[0] + a.Address / 4);
    } else if (a.Kind == 0 && DescribedRegister(c, a.Address, &index)) {
        a.Value = RegisterShadow(c, index);
    } else {
        return;
    }
    r.Answer(a);
}

void SetRegisterValue(const REQUEST& r) {
    REGISTER_VALUE_ARGS a;
    ULONG index = 0;
    if (!r.ArgsAre(&a) || a.Kind != 0 || !DescribedRegister(r.Card, a.Address, &index)) return;
    WriteRegister(r.Card, index, a.Value);
    r.Reply->Result = COREIF_RES_OK;
}

// ------------------------------------------------------------ the rest of the get set
void GetPciConfig(const REQUEST& r) {
    if (r.Room < sizeof(TPciCfg)) return;
    CARD_CONTEXT* c = r.Card;
    TPciCfg cfg{};
    if (c->Settings) cfg = c->Settings->PciCfg;
    cfg.DmaNumBlocks = c->DmaBlocks;
    cfg.AcceptAnyRevId = c->AcceptAnyRevId;
    cfg.ForceFwUpload = c->ForceFwUpload;
    cfg.DmaLoopback = c->DmaLoopback;
    cfg.DmaMaxChannels = c->DmaMaxChannels;
    cfg.DmaNumChnPerSlice = c->DmaChnPerSlice;
    bool singleSlice = false;
    for (CARD_CONTEXT* other = FirstCardContext(); other; other = other->Next)
        singleSlice = singleSlice || !other->MultiSlice;
    cfg.DmaNumBlocksMin = singleSlice ? 4 : 2;
    cfg.DmaNumBlocksMax = singleSlice ? 256 : 1024;
    r.Answer(cfg);
}

// AcceptAnyRevId, ForceFwUpload and DmaLoopback take effect at once; the
// block count is changed, and only a change that went through is stored.
void SetPciConfig(const REQUEST& r) {
    TPciCfg cfg;
    if (!r.ArgsAre(&cfg)) return;
    CARD_CONTEXT* c = r.Card;
    c->AcceptAnyRevId = cfg.AcceptAnyRevId != 0;
    c->ForceFwUpload = cfg.ForceFwUpload != 0;
    c->DmaLoopback = cfg.DmaLoopback != 0;
    WriteRegisterBits(c, zx8reg::kControl, zx8reg::kControlLoopback, c->DmaLoopback ? zx8reg::kControlLoopback : 0);
    if (!ChangeBlockCount(c, &cfg)) return;
    if (c->Settings) c->Settings->PciCfg = cfg;
    r.Reply->Result = COREIF_RES_OK;
}

void GetMidiOutValues(const REQUEST& r) {
    if (r.Room < 16) return;
    ULONG data[4] = {static_cast<ULONG>(r.Card->MidiOut[0].Setting), static_cast<ULONG>(r.Card->MidiOut[1].Setting),
                     0, 0};
    r.Answer(data);
}

void SetMidiOutValue(const REQUEST& r) {
    MIDI_OUT_VALUE_ARGS a;
    if (!r.ArgsAre(&a) || a.Port >= kMidiPorts) return;
    r.Card->MidiOut[a.Port].Setting = a.Value;
    r.Reply->Result = COREIF_RES_OK;
}

void GetProductInfo(const REQUEST& r) {
    if (r.Room < sizeof(PRODUCT_INFO)) return;
    PRODUCT_INFO info{};
    info.Base = r.Card->ProductInfo;
    const WCHAR* name = r.Card->ProductName;
    for (ULONG i = 0; name && name[i] && i + 1 < 128; ++i) info.Name[i] = name[i];
    r.Answer(info);
}

// The physical device object's hardware ids: a multi-string of at most
// 512 bytes; a longer one keeps the ids that fit whole, still terminated.
void GetHardwareId(const REQUEST& r) {
    constexpr ULONG kBytes = 512;
    constexpr ULONG kChars = kBytes / sizeof(WCHAR);
    if (r.Room < kBytes || !r.Card->Instance || !r.Card->Instance->Fdo) return;
    PDEVICE_OBJECT pdo = PrivateHeader(r.Card->Instance->Fdo)->Pdo;
    if (!pdo) return;
    ULONG need = 0;
    WCHAR ids[kChars] = {};
    NTSTATUS s = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, kBytes, ids, &need);
    if (s == STATUS_BUFFER_TOO_SMALL && need > kBytes) {
        auto* all = static_cast<WCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, need, TAG_UNI));
        if (!all) return;
        s = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, need, all, &need);
        if (NT_SUCCESS(s)) {
            // The ids that end before the last character, which stays the
            // list's closing NUL.
            ULONG keep = 0;
            for (ULONG i = 0; i + 1 < kChars && i < need / sizeof(WCHAR); ++i)
                if (all[i] == 0) keep = i + 1;
            std::memcpy(ids, all, keep * sizeof(WCHAR));
        }
        ExFreePoolWithTag(all, TAG_UNI);
    }
    if (!NT_SUCCESS(s)) {
        r.Reply->Result = COREIF_RES_ERROR;
        return;
    }
    std::memcpy(r.Reply->Data, ids, kBytes);
    r.Reply->Length = kBytes;
    r.Reply->Result = COREIF_RES_OK;
}

void GetFwStatus(const REQUEST& r) {
    if (r.Room < sizeof(COREIF_FW_STATUS)) return;
    r.Answer(CoreIfFirmwareStatus(r.Card));
}

void Result(const REQUEST& r, LONG result) { r.Reply->Result = result; }

// The get set; false for an Id it does not know.
bool GetRequest(const REQUEST& r, LONG id) {
    switch (id) {
        case COREIF_REQ_PCI_CONFIG: GetPciConfig(r); return true;
        case COREIF_REQ_REGISTER_WINDOW: ReadWindow(r); return true;
        case COREIF_REQ_REGISTER_VALUE: GetRegisterValue(r); return true;
        case COREIF_REQ_MIDI_OUT_VALUE: GetMidiOutValues(r); return true;
        case COREIF_REQ_PRODUCT_INFO: GetProductInfo(r); return true;
        case COREIF_REQ_FW_STATUS: GetFwStatus(r); return true;
        case COREIF_REQ_CLOCK_STATES: return CoreIfClockRequest(r.Card, id, r.Args, r.ArgLen, r.Reply, r.Room);
        case COREIF_REQ_OUTPUT_ROUTE:
        case COREIF_REQ_OUTPUT_VOLUME:
            return CoreIfPairRequest(r.Card, TRUE, id, r.Args, r.ArgLen, r.Reply, r.Room);
        case COREIF_REQ_HARDWARE_ID: GetHardwareId(r); return true;
        case 84:
        case 85:
            if (r.Room >= 4) Result(r, COREIF_RES_UNSUPPORTED);
            return true;
        default:
            return false;
    }
}

// The set set; false for an Id it does not know.
bool SetRequest(const REQUEST& r, LONG id) {
    switch (id) {
        case COREIF_REQ_REGISTER_WINDOW: WriteWindow(r); return true;
        case COREIF_REQ_REGISTER_VALUE: SetRegisterValue(r); return true;
        case COREIF_REQ_MIDI_OUT_VALUE: SetMidiOutValue(r); return true;
        case COREIF_REQ_TDM_STATE:
        case COREIF_REQ_TDM_SET: return CoreIfClockRequest(r.Card, id, r.Args, r.ArgLen, r.Reply, r.Room);
        case 23:
        case 25:
        case 26:
            return true;  // the preset -10
        case COREIF_REQ_PAIR_CHECK:
        case COREIF_REQ_PAIR_STATE:
        case COREIF_REQ_PAIR_ROUTE_GET:
        case COREIF_REQ_PAIR_ROUTE_SET:
        case COREIF_REQ_OUTPUT_ROUTE:
        case COREIF_REQ_OUTPUT_VOLUME:
            return CoreIfPairRequest(r.Card, FALSE, id, r.Args, r.ArgLen, r.Reply, r.Room);
        case COREIF_REQ_PCI_CONFIG: SetPciConfig(r); return true;
        case COREIF_REQ_FW_HEADER:
        case COREIF_REQ_FW_DATA:
        case COREIF_REQ_FW_START:
        case COREIF_REQ_REINIT:
        case COREIF_REQ_FPGA_RESET:
        case COREIF_REQ_FPGA_REINIT:
            return CoreIfFirmwareRequest(r.Card, id, r.Args, r.ArgLen, r.Reply, r.Room);
        case 84:
        case 85:
            if (r.ArgLen >= 4) Result(r, COREIF_RES_UNSUPPORTED);
            return true;
        case 100:
            Result(r, COREIF_RES_ERROR);
            return true;
        default:
            return CoreIfSerialRequest(r.Card, id, r.Args, r.ArgLen, r.Reply, r.Room);
    }
}

// Requests the control panel sends on the unlocked codes run without the
// device mutex; every other request on them takes it.
}  // namespace

bool CoreIfRequestRunsUnlocked(LONG id) { return id == COREIF_REQ_FW_STATUS || id == COREIF_REQ_CODEC_REGISTER; }

LONG CoreIfHandleRequest(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                         ULONG outputLength, PULONG information, BOOLEAN* handled) {
    *handled = FALSE;
    if (outputLength < kCoreIfReplyHead || !output) return 1;
    // Every reply byte the request does not fill reads 0.
    std::memset(output, 0, outputLength);
    auto* reply = static_cast<COREIF_REPLY*>(output);
    reply->Result = COREIF_RES_FAIL;
    reply->Length = 0;
    if (inputLength >= kCoreIfRequestHead && input && context) {
        LONG id;
        std::memcpy(&id, input, sizeof id);
        const REQUEST r{context, static_cast<const UCHAR*>(input) + kCoreIfRequestHead,
                        inputLength - kCoreIfRequestHead, reply, outputLength - kCoreIfReplyHead};
        const bool getSet = code == IOCTL_COREIF_GET || code == IOCTL_COREIF_GET_UNLOCKED;
        const bool lock = (code == IOCTL_COREIF_GET_UNLOCKED || code == IOCTL_COREIF_SET_UNLOCKED) && !CoreIfRequestRunsUnlocked(id);
        if (lock) DeviceMutexLock(TRUE);
        *handled = (getSet ? GetRequest(r, id) : SetRequest(r, id)) ? TRUE : FALSE;
        if (lock) DeviceMutexLock(FALSE);
    }
    if (information) *information = static_cast<ULONG>(reply->Length) + kCoreIfReplyHead;
    return 0;
}

LONG SetCardSettings(CARD_CONTEXT* c, const TCardConfig* block) {
    if (c->Complete && CheckMultichannelGroup(c, block) == MULTICHANNEL_UNLIKE) return kResultRefused;
    const SETTINGS_CHANGE change = CardSettingsChange(c, block);
    const bool rebuild = c->Complete && change.Any();
    if (rebuild) {
        if (change.Format)
            DisableWaveSubdevices(c);
        else if (change.Range)
            MultichannelRangeChanged(c);
        BuildMultichannelBlock(c, block);
    }
    SetCardConfig(c, block);
    if (rebuild) {
        AssignWaveDevices(c);
        EnableWaveSubdevices(c);
    }
    return 1;
}
