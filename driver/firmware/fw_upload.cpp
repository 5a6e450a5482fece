#include "firmware/fw_upload.h"

#include <cstring>

#include "core/card_context.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"
#include "spi/spi.h"

const FW_TARGET FW_TARGETS[3] = {
    {1081344, 264, 4096},
    {16u << 20, 256, 65536},
    {16u << 20, 256, 65536},
};

namespace {

constexpr ULONG kJedecTarget0[2] = {0x1F250000u, 0x1F250001u};
constexpr ULONG kJedecTarget1 = 0x20BA1810u;
constexpr ULONG kJedecTarget2 = 0x0120184Du;
constexpr ULONG kReadyPolls = 100;
constexpr ULONG kErasePolls = 30000;
constexpr ULONG kMaxHexData = 32;

void SleepMs(ULONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void SetState(FW_UPLOAD* up, ULONG state, ULONG error, ULONG progress) {
    KIRQL old;
    KeAcquireSpinLock(&up->Lock, &old);
    up->State = static_cast<LONG>(state);
    up->Error = static_cast<LONG>(error);
    up->Progress = static_cast<LONG>(progress);
    KeReleaseSpinLock(&up->Lock, old);
}

void SetProgress(FW_UPLOAD* up, ULONG progress) { InterlockedExchange(&up->Progress, static_cast<LONG>(progress)); }

void FreeImage(FW_UPLOAD* up) {
    if (up->Image) ExFreePoolWithTag(up->Image, TAG_UNI);
    up->Image = nullptr;
    up->ImageSize = 0;
    up->Received = 0;
    up->FileType = 0;
}

// Into the finished state: the image goes (the job frees it itself when it
// ends) and an accepted upload's final routine runs.
void Finish(FW_UPLOAD* up, ULONG error, ULONG progress) {
    SetState(up, FW_STATE_FINISHED, error, progress);
    FreeImage(up);
    if (up->Accepted) {
        up->Accepted = FALSE;
        if (up->OnFinal) up->OnFinal(up->Card);
    }
}

bool JobBusy(const FW_UPLOAD* up) { return InterlockedCompareExchange(const_cast<volatile LONG*>(&up->JobPending), 0, 0) != 0; }

// The state and whether the job is pending, as one: the job's end sets both
// under the lock.
ULONG StateUnlessJob(FW_UPLOAD* up, bool* pending) {
    KIRQL old;
    KeAcquireSpinLock(&up->Lock, &old);
    const ULONG state = static_cast<ULONG>(up->State);
    *pending = up->JobPending != 0;
    KeReleaseSpinLock(&up->Lock, old);
    return state;
}

// ------------------------------------------------------------ Intel HEX
// The value of an upper-case hexadecimal digit; 0x10 for any other byte.
struct HEX_TABLE {
    UCHAR Value[256];
    constexpr HEX_TABLE() : Value{} {
        for (int c = 0; c < 256; ++c)
            Value[c] = c >= '0' && c <= '9' ? static_cast<UCHAR>(c - '0')
                       : c >= 'A' && c <= 'F' ? static_cast<UCHAR>(c - 'A' + 10)
                                              : 0x10;
    }
};
constexpr HEX_TABLE kHex;

// The byte of two digits; *bad collects a non-digit.
inline ULONG HexPair(const UCHAR* p, ULONG* bad) {
    const ULONG hi = kHex.Value[p[0]], lo = kHex.Value[p[1]];
    *bad |= hi | lo;
    return (hi << 4) | (lo & 0xF);
}

ULONG Append(FW_UPLOAD* up, const UCHAR* data, ULONG n) {
    if (n > up->ImageSize - up->Received) return FW_ERR_TOO_LARGE;
    std::memcpy(up->Image + up->Received, data, n);
    up->Received += n;
    return FW_ERR_NONE;
}

// ------------------------------------------------------------ SPI steps
struct FLASH {
    FW_UPLOAD* Up;
    CARD_CONTEXT* Card;
    SPI_CLAIM* Claim;
};

ULONG Open(FLASH* f) {
    for (ULONG attempt = 0; attempt < 10; ++attempt) {
        if (attempt) SleepMs(2);
        if (SpiOpen(f->Card, f->Up->ChipSelect, &f->Claim) == SPI_OK) return FW_ERR_NONE;
    }
    f->Claim = nullptr;
    return FW_ERR_SPI;
}

void Close(FLASH* f) {
    if (f->Claim) SpiClose(f->Claim);
    f->Claim = nullptr;
}

ULONG Transfer(FLASH* f, const ULONG* words, ULONG writeBits, ULONG* in = nullptr, ULONG readBits = 0) {
    SPI_REQUEST r{readBits, writeBits, in, words};
    return SpiTransfer(f->Claim, &r) == SPI_OK ? FW_ERR_NONE : FW_ERR_SPI;
}

ULONG Command8(FLASH* f, ULONG command) { return Transfer(f, &command, 8); }

ULONG ReadStatus(FLASH* f, ULONG* status) {
    const ULONG t = f->Up->Target;
    const ULONG command = t == 0 ? 0xD7 : t == 1 ? 0x70 : 0x05;
    ULONG in = 0;
    const ULONG e = Transfer(f, &command, 8, &in, 8);
    *status = in & 0xFF;
    return e;
}

bool Ready(ULONG target, ULONG status) { return target == 2 ? (status & 0x01) == 0 : (status & 0x80) != 0; }

ULONG WaitReady(FLASH* f, ULONG polls) {
    for (ULONG i = 0; i < polls; ++i) {
        if (f->Up->Abort) return FW_ERR_SEQUENCE;
        ULONG status = 0;
        const ULONG e = ReadStatus(f, &status);
        if (e) return e;
        if (Ready(f->Up->Target, status)) return FW_ERR_NONE;
        SleepMs(1);
    }
    return FW_ERR_FLASH_TIMEOUT;
}

ULONG CheckStatus(FLASH* f) {
    const ULONG t = f->Up->Target;
    if (t == 0) return FW_ERR_NONE;
    ULONG status = 0;
    const ULONG e = ReadStatus(f, &status);
    if (e) return e;
    return (status & (t == 1 ? 0x32u : 0x7Cu)) ? FW_ERR_FLASH_STATUS : FW_ERR_NONE;
}

ULONG ReadJedec(FLASH* f, ULONG* id) {
    const ULONG command = 0x9F;
    return Transfer(f, &command, 8, id, 32);
}

ULONG Pages(const FW_UPLOAD* up) {
    const FW_TARGET& t = FW_TARGETS[up->Target];
    const ULONG pages = up->Received / t.PageSize + 1;
    return pages < t.MaxPages ? pages : t.MaxPages;
}

// The 32-bit words of a page's bytes in file order, the first byte in the
// most significant position.
void PageWords(const UCHAR* bytes, ULONG count, ULONG* words) {
    for (ULONG i = 0; i < count / 4; ++i)
        words[i] = ULONG{bytes[4 * i]} << 24 | ULONG{bytes[4 * i + 1]} << 16 | ULONG{bytes[4 * i + 2]} << 8 |
                   bytes[4 * i + 3];
}

ULONG EraseSteps(FLASH* f) {
    FW_UPLOAD* up = f->Up;
    ULONG e = FW_ERR_NONE, id = 0;
    const ULONG t = up->Target;
    if (t == 1) {
        if (!e) e = Command8(f, 0x66);
        if (!e) e = Command8(f, 0x99);
        if (!e) e = ReadJedec(f, &id);
        if (!e && id != kJedecTarget1) e = FW_ERR_JEDEC;
        if (!e) e = Command8(f, 0x06);
        if (!e) e = Command8(f, 0xE4);
        if (!e) e = WaitReady(f, kReadyPolls);
        if (!e) e = Command8(f, 0x06);
        if (!e) e = Command8(f, 0x60);
        if (!e) e = WaitReady(f, kErasePolls);
        if (!e) e = CheckStatus(f);
        return e;
    }
    if (t == 2) {
        if (!e) e = Command8(f, 0xF0);
        if (!e) e = ReadJedec(f, &id);
        if (!e && id != kJedecTarget2) e = FW_ERR_JEDEC;
        if (!e) e = Command8(f, 0x06);
        if (!e) e = WaitReady(f, kReadyPolls);
        if (!e) e = Command8(f, 0xC7);
        if (!e) e = WaitReady(f, kErasePolls);
        if (!e) e = CheckStatus(f);
        return e;
    }
    e = ReadJedec(f, &id);
    if (!e && id != kJedecTarget0[0] && id != kJedecTarget0[1]) e = FW_ERR_JEDEC;
    ULONG word = 0x3D2A80A7u;
    if (!e) e = Transfer(f, &word, 32);
    if (!e) SleepMs(1);
    if (!e) e = WaitReady(f, kReadyPolls);
    word = 0x3D2A7F9Au;
    if (!e) e = Transfer(f, &word, 32);
    ULONG blocks = Pages(up) / 8 + 1;
    if (blocks > 512) blocks = 512;
    for (ULONG b = 0; !e && b < blocks; ++b) {
        word = 0x50u << 24 | b << 12;
        e = Transfer(f, &word, 32);
        if (!e) e = WaitReady(f, kErasePolls);
        if (!e) SetProgress(up, 100 * (b + 1) / blocks);
    }
    return e;
}

ULONG ProgramSteps(FLASH* f) {
    FW_UPLOAD* up = f->Up;
    const FW_TARGET& t = FW_TARGETS[up->Target];
    const ULONG pages = Pages(up);
    ULONG words[1 + 264 / 4];
    ULONG e = WaitReady(f, kReadyPolls);
    for (ULONG p = 0; !e && p < pages; ++p) {
        if (up->Abort) return FW_ERR_SEQUENCE;
        const UCHAR* bytes = up->Image + p * t.PageSize;
        if (up->Target == 0) {
            const bool odd = p & 1;
            words[0] = ULONG{odd ? 0x87u : 0x84u} << 24;
            PageWords(bytes, 264, words + 1);
            e = Transfer(f, words, 32 + 264 * 8);
            if (!e) e = WaitReady(f, kReadyPolls);
            ULONG program = ULONG{odd ? 0x89u : 0x88u} << 24 | p << 9;
            if (!e) e = Transfer(f, &program, 32);
        } else {
            e = Command8(f, 0x06);
            words[0] = 0x02u << 24 | (p * 256);
            PageWords(bytes, 256, words + 1);
            if (!e) e = Transfer(f, words, 32 + 256 * 8);
            if (!e) e = WaitReady(f, kReadyPolls);
            if (!e) e = CheckStatus(f);
        }
        if (!e) SetProgress(up, static_cast<ULONG>(100ull * (p + 1) / pages));
    }
    // The last page's program has ended before the flash is read back.
    if (!e && up->Target == 0) e = WaitReady(f, kReadyPolls);
    return e;
}

ULONG VerifySteps(FLASH* f) {
    FW_UPLOAD* up = f->Up;
    const FW_TARGET& t = FW_TARGETS[up->Target];
    const ULONG pages = Pages(up);
    ULONG expect[264 / 4], got[264 / 4];
    for (ULONG p = 0; p < pages; ++p) {
        if (up->Abort) return FW_ERR_SEQUENCE;
        ULONG e;
        if (up->Target == 0) {
            const ULONG command[2] = {0xD2u << 24 | p << 9, 0};
            e = Transfer(f, command, 64, got, 264 * 8);
        } else {
            const ULONG command = 0x03u << 24 | (p * 256);
            e = Transfer(f, &command, 32, got, 256 * 8);
        }
        if (e) return e;
        PageWords(up->Image + p * t.PageSize, t.PageSize, expect);
        if (std::memcmp(expect, got, t.PageSize) != 0) return FW_ERR_VERIFY;
        SetProgress(up, static_cast<ULONG>(100ull * (p + 1) / pages));
    }
    return FW_ERR_NONE;
}

using STEP = ULONG (*)(FLASH*);

ULONG RunStep(FW_UPLOAD* up, ULONG state, STEP step) {
    SetState(up, state, FW_ERR_NONE, 0);
    FLASH f{up, up->Card, nullptr};
    ULONG e = Open(&f);
    if (!e) e = step(&f);
    Close(&f);
    if (!e) SetProgress(up, 100);
    return e;
}

}  // namespace

FW_UPLOAD* FwUploadCreate(CARD_CONTEXT* context, FW_FINAL_ROUTINE onFinal) {
    auto* up = static_cast<FW_UPLOAD*>(AllocZeroed(sizeof(FW_UPLOAD)));
    if (!up) return nullptr;
    KeInitializeSpinLock(&up->Lock);
    up->Card = context;
    up->OnFinal = onFinal;
    up->State = static_cast<LONG>(g_FwUpdateState.State);
    up->Error = static_cast<LONG>(g_FwUpdateState.Error);
    up->Progress = static_cast<LONG>(g_FwUpdateState.Progress);
    return up;
}

void FwUploadDestroy(FW_UPLOAD* up) {
    if (!up) return;
    InterlockedExchange(&up->Abort, 1);
    while (JobBusy(up)) SleepMs(1);
    if (up->State != FW_STATE_IDLE && up->State != FW_STATE_FINISHED) Finish(up, FW_ERR_SEQUENCE, 0);
    FreeImage(up);
    ExFreePoolWithTag(up, TAG_UNI1);
}

FW_UPDATE_STATE FwUploadStatus(FW_UPLOAD* up) {
    KIRQL old;
    KeAcquireSpinLock(&up->Lock, &old);
    const FW_UPDATE_STATE s{static_cast<ULONG>(up->State), static_cast<ULONG>(up->Error),
                            static_cast<ULONG>(up->Progress)};
    KeReleaseSpinLock(&up->Lock, old);
    return s;
}

BOOLEAN FwUploadJobRunning(FW_UPLOAD* up) { return up && JobBusy(up) ? TRUE : FALSE; }

ULONG FwUploadHeader(FW_UPLOAD* up, ULONG target, ULONG chipSelect, const void* data, ULONG length) {
    // The flash job owns the image until it ends.
    bool pending = false;
    const ULONG state = StateUnlessJob(up, &pending);
    if (pending) return FW_ERR_SEQUENCE;
    if (state != FW_STATE_IDLE && state != FW_STATE_FINISHED) {
        Finish(up, FW_ERR_SEQUENCE, 0);
        return FW_ERR_SEQUENCE;
    }
    if (target > 2) {
        InterlockedExchange(&up->Error, FW_ERR_TARGET);
        return FW_ERR_TARGET;
    }
    // A new upload starts from a clean status.
    SetState(up, up->State, FW_ERR_NONE, 100);
    ULONG type = 0;
    if (length != 4 || !data) {
        Finish(up, FW_ERR_HEADER_LENGTH, 100);
        return FW_ERR_HEADER_LENGTH;
    }
    std::memcpy(&type, data, 4);
    if (type != FW_FILE_HEX && type != FW_FILE_RAW) {
        Finish(up, FW_ERR_FILE_TYPE, 100);
        return FW_ERR_FILE_TYPE;
    }
    const ULONG size = FW_TARGETS[target].ImageSize;
    up->Image = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, TAG_UNI));
    if (!up->Image) {
        Finish(up, FW_ERR_NO_MEMORY, 100);
        return FW_ERR_NO_MEMORY;
    }
    // Pages past the image program erased bytes.
    std::memset(up->Image, 0xFF, size);
    up->ImageSize = size;
    up->Received = 0;
    up->FileType = type;
    up->Target = target;
    up->ChipSelect = chipSelect;
    up->HexUpper = 0;
    up->HexNext = 0;
    up->Accepted = TRUE;
    SetState(up, FW_STATE_HEADER, FW_ERR_NONE, 100);
    return FW_ERR_NONE;
}

ULONG FwUploadData(FW_UPLOAD* up, const void* data, ULONG length) {
    bool pending = false;
    const ULONG state = StateUnlessJob(up, &pending);
    if (pending) return FW_ERR_SEQUENCE;
    if (state != FW_STATE_HEADER && state != FW_STATE_RECEIVING) {
        Finish(up, FW_ERR_SEQUENCE, 0);
        return FW_ERR_SEQUENCE;
    }
    if (!up->FileType || !up->Image) {
        Finish(up, FW_ERR_NO_HANDLER, 0);
        return FW_ERR_NO_HANDLER;
    }
    const auto* bytes = static_cast<const UCHAR*>(data);
    const ULONG e = !bytes && length ? FW_ERR_TOO_LARGE
                    : up->FileType == FW_FILE_HEX ? FwHexRecord(up, bytes, length)
                                                  : FwRawChunk(up, bytes, length);
    if (e) {
        Finish(up, e, 0);
        return e;
    }
    SetState(up, FW_STATE_RECEIVING, FW_ERR_NONE, 0);
    return FW_ERR_NONE;
}

ULONG FwRawChunk(FW_UPLOAD* up, const UCHAR* data, ULONG length) { return Append(up, data, length); }

ULONG FwHexRecord(FW_UPLOAD* up, const UCHAR* text, ULONG length) {
    if (length < 11 || text[0] != ':') return FW_ERR_HEX_RECORD;
    ULONG bad = 0;
    const ULONG count = HexPair(text + 1, &bad);
    if ((bad & 0x10) || count > kMaxHexData) return FW_ERR_HEX_RECORD;
    if (length != 11 + 2 * count) return FW_ERR_HEX_LENGTH;
    // AAAA, TT, the data and the checksum: every byte parsed and summed
    // before any is used.
    const ULONG hi = HexPair(text + 3, &bad), lo = HexPair(text + 5, &bad), type = HexPair(text + 7, &bad);
    ULONG sum = count + hi + lo + type;
    UCHAR bytes[kMaxHexData];
    const UCHAR* p = text + 9;
    for (ULONG i = 0; i < count; ++i, p += 2) {
        const ULONG b = HexPair(p, &bad);
        bytes[i] = static_cast<UCHAR>(b);
        sum += b;
    }
    sum += HexPair(p, &bad);
    if ((bad & 0x10) || (sum & 0xFF) != 0) return FW_ERR_HEX_RECORD;
    const ULONG offset = hi << 8 | lo;
    switch (type) {
        case 0: {
            const ULONG address = up->HexUpper + offset;
            if (address != up->HexNext) return FW_ERR_HEX_RECORD;
            const ULONG e = Append(up, bytes, count);
            if (e) return e;
            up->HexNext = address + count;
            return FW_ERR_NONE;
        }
        case 1:
            up->HexUpper = 0;
            up->HexNext = 0;
            return FW_ERR_NONE;
        case 4: {
            if (count != 2) return FW_ERR_HEX_RECORD;
            const ULONG upper = (ULONG{bytes[0]} << 8 | bytes[1]) << 16;
            if (upper != up->HexNext) return FW_ERR_HEX_RECORD;
            up->HexUpper = upper;
            return FW_ERR_NONE;
        }
        default:
            return FW_ERR_HEX_RECORD;
    }
}

BOOLEAN FwUploadBeginJob(FW_UPLOAD* up) {
    return InterlockedCompareExchange(&up->JobPending, 1, 0) == 0 ? TRUE : FALSE;
}

void FwUploadJobNotQueued(FW_UPLOAD* up) { InterlockedExchange(&up->JobPending, 0); }

void FwUploadEnd(FW_UPLOAD* up, ULONG error) { Finish(up, error, 0); }

void FwFlashJob(FW_UPLOAD* up) {
    ULONG e = FW_ERR_NONE;
    if (up->Abort || up->State != FW_STATE_RECEIVING || !up->Image) e = FW_ERR_SEQUENCE;
    if (!e) e = RunStep(up, FW_STATE_ERASING, EraseSteps);
    if (!e && up->State != FW_STATE_ERASING) e = FW_ERR_SEQUENCE;
    if (!e) e = RunStep(up, FW_STATE_PROGRAMMING, ProgramSteps);
    if (!e && up->State != FW_STATE_PROGRAMMING) e = FW_ERR_SEQUENCE;
    if (!e) e = RunStep(up, FW_STATE_VERIFYING, VerifySteps);
    // The image and the hold go before the finished state shows, so that a
    // header that sees it finds the upload's resources released.
    FreeImage(up);
    if (up->Accepted) {
        up->Accepted = FALSE;
        if (up->OnFinal) up->OnFinal(up->Card);
    }
    KIRQL old;
    KeAcquireSpinLock(&up->Lock, &old);
    up->State = FW_STATE_FINISHED;
    up->Error = static_cast<LONG>(e);
    if (!e) up->Progress = 100;
    up->JobPending = 0;
    KeReleaseSpinLock(&up->Lock, old);
}
