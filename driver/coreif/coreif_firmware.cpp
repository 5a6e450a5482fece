#include "coreif/coreif_firmware.h"

#include <cstring>
#include <memory>

#include "core/card_context.h"
#include "core/driver_global.h"
#include "firmware/fw_upload.h"
#include "interrupt/interrupt.h"
#include <wdm.h>
#include "kservice/pooltags.h"
#include "tavrinzx8/card_registers.h"
#include "worker/worker.h"

namespace {

constexpr LONG kResultLockFailed = -1;
constexpr LONG kResultInUse = -6;
constexpr LONG kResultFailed = -11;
constexpr ULONG kMaxBlockBytes = 16u << 20;

// The flash target of the card: the NOR flash of the two-window cards,
// else the DataFlash.
ULONG FlashTarget(const CARD_CONTEXT* c) { return c->NumWindows > 1 ? 2 : 0; }

void ReleaseHold(CARD_CONTEXT* c) { ReleaseTimer(c); }

FW_UPLOAD* UploadOf(CARD_CONTEXT* c) {
    if (!c->FwUpload) c->FwUpload = FwUploadCreate(c, ReleaseHold);
    return c->FwUpload;
}

// The caller's block, locked while the handler reads it.
class LockedBlock {
public:
    LockedBlock(uint64_t address, ULONG length) : length_(length) {
        if (length == 0) {
            ok_ = true;
            return;
        }
        if (address == 0 || address + length < address) return;
        mdl_ = IoAllocateMdl(reinterpret_cast<PVOID>(static_cast<uintptr_t>(address)), length, FALSE, FALSE, nullptr);
        if (!mdl_) return;
        bool locked = false;
        __try {
            MmProbeAndLockPages(mdl_, UserMode, IoReadAccess);
            locked = true;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            locked = false;
        }
        if (!locked) {
            IoFreeMdl(mdl_);
            mdl_ = nullptr;
            return;
        }
        data_ = MmGetSystemAddressForMdlSafe(mdl_, NormalPagePriority | MdlMappingNoExecute);
        ok_ = data_ != nullptr;
    }
    ~LockedBlock() {
        if (!mdl_) return;
        MmUnlockPages(mdl_);
        IoFreeMdl(mdl_);
    }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;
    bool ok() const { return ok_; }
    const void* data() const { return data_; }
    ULONG length() const { return length_; }

private:
    PMDL mdl_ = nullptr;
    PVOID data_ = nullptr;
    ULONG length_;
    bool ok_ = false;
};

}  // namespace

// A block read ahead of the request's lock.
struct COREIF_FW_CAPTURE {
    LIST_ENTRY Link;
    const UCHAR* Args;  // the request's arguments (the key)
    PVOID Data;         // Length bytes, or nullptr (length 0, or unreadable)
    ULONG Length;
    bool Ok;
};

namespace {

LIST_ENTRY g_Captures = {&g_Captures, &g_Captures};
KSPIN_LOCK g_CapturesLock = 0;  // a free spin lock is 0

// The copy of the block whose request has these arguments, if one was made.
const COREIF_FW_CAPTURE* FindCapture(const UCHAR* args) {
    const COREIF_FW_CAPTURE* found = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&g_CapturesLock, &old);
    for (PLIST_ENTRY l = g_Captures.Flink; l != &g_Captures && !found; l = l->Flink) {
        const auto* c = CONTAINING_RECORD(l, COREIF_FW_CAPTURE, Link);
        if (c->Args == args) found = c;
    }
    KeReleaseSpinLock(&g_CapturesLock, old);
    return found;
}

// The block's bytes: the copy made before the request's lock, else the
// caller's pages locked for the read.
class BlockData {
public:
    BlockData(const UCHAR* args, const COREIF_FW_BLOCK& block) {
        if (const COREIF_FW_CAPTURE* c = FindCapture(args); c && c->Length == block.Length) {
            ok_ = c->Ok;
            data_ = c->Data;
            length_ = c->Length;
            return;
        }
        locked_ = std::make_unique<LockedBlock>(block.Address, block.Length);
        ok_ = locked_->ok();
        data_ = locked_->data();
        length_ = locked_->length();
    }
    bool ok() const { return ok_; }
    const void* data() const { return data_; }
    ULONG length() const { return length_; }

private:
    std::unique_ptr<LockedBlock> locked_;
    const void* data_ = nullptr;
    ULONG length_ = 0;
    bool ok_ = false;
};

void AnswerBlock(COREIF_REPLY* reply, COREIF_FW_BLOCK block, ULONG error) {
    block.Error = error;
    std::memcpy(reply->Data, &block, sizeof block);
    reply->Length = sizeof block;
    reply->Result = COREIF_RES_OK;
}

void Header(CARD_CONTEXT* c, const UCHAR* args, const COREIF_FW_BLOCK& block, COREIF_REPLY* reply) {
    FW_UPLOAD* up = UploadOf(c);
    if (!up) return AnswerBlock(reply, block, FW_ERR_NO_MEMORY);
    if (block.Length > kMaxBlockBytes) {
        // Never a header: the length check refuses it.
        return AnswerBlock(reply, block, FwUploadHeader(up, FlashTarget(c), zx8reg::kSpiFlash, nullptr, block.Length));
    }
    BlockData data(args, block);
    if (!data.ok()) {
        reply->Result = kResultLockFailed;
        return;
    }
    const ULONG error = FwUploadHeader(up, FlashTarget(c), zx8reg::kSpiFlash, data.data(), data.length());
    // The periodic timer leaves the card alone until the upload ends.
    if (error == FW_ERR_NONE) HoldTimer(c);
    AnswerBlock(reply, block, error);
}

void Data(CARD_CONTEXT* c, const UCHAR* args, const COREIF_FW_BLOCK& block, COREIF_REPLY* reply) {
    FW_UPLOAD* up = UploadOf(c);
    if (!up) return AnswerBlock(reply, block, FW_ERR_NO_MEMORY);
    if (block.Length > kMaxBlockBytes) {
        // More than any target holds.
        return AnswerBlock(reply, block, FwUploadData(up, nullptr, block.Length));
    }
    BlockData data(args, block);
    if (!data.ok()) {
        reply->Result = kResultLockFailed;
        return;
    }
    AnswerBlock(reply, block, FwUploadData(up, data.data(), data.length()));
}

void FlashJobRoutine(WORKER_JOB* job) {
    if (job->Context && job->Context->FwUpload) FwFlashJob(job->Context->FwUpload);
}

// Data = {0} when the job is queued; an upload that is not ready for it
// ends at once with the sequence error, which Data carries (so that a
// status poll right after never finds the earlier state while a job that
// would only fail is still queued).
void Start(CARD_CONTEXT* c, COREIF_REPLY* reply) {
    FW_UPLOAD* up = UploadOf(c);
    reply->Result = kResultFailed;
    if (!up || !FwUploadBeginJob(up)) return;
    ULONG error = FwUploadStatus(up).State == FW_STATE_RECEIVING ? FW_ERR_NONE : FW_ERR_SEQUENCE;
    if (error) {
        FwUploadJobNotQueued(up);
        FwUploadEnd(up, FW_ERR_SEQUENCE);
    } else if (!QueueJob(c, FlashJobRoutine)) {
        FwUploadJobNotQueued(up);
        return;
    }
    std::memcpy(reply->Data, &error, sizeof error);
    reply->Length = sizeof error;
    reply->Result = COREIF_RES_OK;
}

// Open channel pairs (or streams) on any card.
bool AnyCardInUse() {
    for (CARD_CONTEXT* c = FirstCardContext(); c; c = c->Next) {
        if (c->InUseCount > 0) return true;
        for (ULONG dir = PAIR_INPUT; dir <= PAIR_OUTPUT; ++dir)
            for (ULONG i = 0;; ++i) {
                CHANNEL_PAIR* p = FindPair(c, dir, i);
                if (!p) break;
                if (p->Open) return true;
            }
    }
    return false;
}

FPGA_ROUTINE g_FpgaReset;
FPGA_ROUTINE g_FpgaReInit;

LONG FpgaRequest(CARD_CONTEXT* c, LONG id) {
    if (!FirstCardContext() || !c->Instance || !g_FpgaReset || !g_FpgaReInit) return kResultFailed;
    if (AnyCardInUse() || CoreIfAnyFlashJob()) return kResultInUse;
    CARD_INSTANCE* instance = c->Instance;  // c may be gone after the routines
    switch (id) {
        case COREIF_REQ_FPGA_RESET:
            // A second reset before the re-initialisation would lose the saved configuration.
            return instance->FpgaInReset ? kResultFailed : g_FpgaReset(instance);
        case COREIF_REQ_FPGA_REINIT:
            return g_FpgaReInit(instance);
        default: {
            if (instance->FpgaInReset) return kResultFailed;
            const LONG r = g_FpgaReset(instance);
            return r == 1 ? g_FpgaReInit(instance) : r;
        }
    }
}

}  // namespace

void SetFpgaRoutines(FPGA_ROUTINE reset, FPGA_ROUTINE reinit) {
    g_FpgaReset = reset;
    g_FpgaReInit = reinit;
}

bool CoreIfFirmwareRequest(CARD_CONTEXT* c, LONG id, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply,
                           ULONG room) {
    switch (id) {
        case COREIF_REQ_FW_HEADER:
        case COREIF_REQ_FW_DATA: {
            COREIF_FW_BLOCK block;
            if (argLen < sizeof block || room < sizeof block) return true;
            std::memcpy(&block, args, sizeof block);
            if (id == COREIF_REQ_FW_HEADER)
                Header(c, args, block, reply);
            else
                Data(c, args, block, reply);
            return true;
        }
        case COREIF_REQ_FW_START:
            if (room >= 4) Start(c, reply);
            return true;
        case COREIF_REQ_REINIT:
        case COREIF_REQ_FPGA_RESET:
        case COREIF_REQ_FPGA_REINIT:
            reply->Result = FpgaRequest(c, id);
            return true;
        default:
            return false;
    }
}

COREIF_FW_CAPTURE* CoreIfCaptureFirmwareBlock(ULONG code, const void* input, ULONG inputLength) {
    if (code != IOCTL_COREIF_SET && code != IOCTL_COREIF_SET_UNLOCKED) return nullptr;
    if (!input || inputLength < kCoreIfRequestHead + sizeof(COREIF_FW_BLOCK)) return nullptr;
    LONG id;
    std::memcpy(&id, input, sizeof id);
    if (id != COREIF_REQ_FW_HEADER && id != COREIF_REQ_FW_DATA) return nullptr;
    COREIF_FW_BLOCK block;
    const auto* args = static_cast<const UCHAR*>(input) + kCoreIfRequestHead;
    std::memcpy(&block, args, sizeof block);
    if (block.Length > kMaxBlockBytes) return nullptr;  // refused without a read
    auto* c = static_cast<COREIF_FW_CAPTURE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(COREIF_FW_CAPTURE), TAG_UNI));
    if (!c) return nullptr;
    c->Args = args;
    c->Length = block.Length;
    {
        LockedBlock data(block.Address, block.Length);
        c->Ok = data.ok();
        if (c->Ok && block.Length) {
            c->Data = ExAllocatePool2(POOL_FLAG_PAGED, block.Length, TAG_UNI);
            if (c->Data) {
                std::memcpy(c->Data, data.data(), block.Length);
            } else {
                ExFreePoolWithTag(c, TAG_UNI);
                return nullptr;  // the handler locks the caller's pages itself
            }
        }
    }
    KIRQL old;
    KeAcquireSpinLock(&g_CapturesLock, &old);
    InsertTailList(&g_Captures, &c->Link);
    KeReleaseSpinLock(&g_CapturesLock, old);
    return c;
}

void CoreIfReleaseFirmwareBlock(COREIF_FW_CAPTURE* c) {
    if (!c) return;
    KIRQL old;
    KeAcquireSpinLock(&g_CapturesLock, &old);
    RemoveEntryList(&c->Link);
    KeReleaseSpinLock(&g_CapturesLock, old);
    if (c->Data) ExFreePoolWithTag(c->Data, TAG_UNI);
    ExFreePoolWithTag(c, TAG_UNI);
}

COREIF_FW_STATUS CoreIfFirmwareStatus(CARD_CONTEXT* c) {
    const FW_UPDATE_STATE s = c->FwUpload ? FwUploadStatus(c->FwUpload) : g_FwUpdateState;
    return COREIF_FW_STATUS{s.State, s.Error, s.Progress};
}

void CoreIfFirmwareRelease(CARD_CONTEXT* c) {
    if (!c || !c->FwUpload) return;
    // The upload's outcome outlives the card context (a re-initialisation
    // builds a new one): an upload cut off here ends with the sequence error.
    FW_UPDATE_STATE last = FwUploadStatus(c->FwUpload);
    if (last.State != FW_STATE_IDLE && last.State != FW_STATE_FINISHED) last = {FW_STATE_FINISHED, FW_ERR_SEQUENCE, 0};
    g_FwUpdateState = last;
    FwUploadDestroy(c->FwUpload);
    c->FwUpload = nullptr;
}

BOOLEAN CoreIfAnyFlashJob() {
    for (CARD_CONTEXT* c = FirstCardContext(); c; c = c->Next)
        if (FwUploadJobRunning(c->FwUpload)) return TRUE;
    return FALSE;
}
