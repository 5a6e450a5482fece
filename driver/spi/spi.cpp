#include "spi/spi.h"

#include <cstddef>

#include "core/card_context.h"
#include "kservice/reflist.h"
#include "tavrinzx8/card_registers.h"

namespace {

REFLIST* g_SpiClaims = nullptr;
KSPIN_LOCK g_SpiOpenLock;  // one claim per card: the check and the insert are one step

constexpr ULONG kSpiWaitMs = 200;

void SleepMicroseconds(ULONG us) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(us) * 10;
    if (KeGetCurrentIrql() > APC_LEVEL)
        KeStallExecutionProcessor(us);
    else
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Polls the master's status until one of the bits is set: at once, then
// every millisecond for 0.2 s.
bool WaitStatus(CARD_CONTEXT* context, ULONG bits) {
    for (ULONG waited = 0;; ++waited) {
        if (ReadRegister(context, zx8reg::kSpiStatus) & bits) return true;
        if (waited == kSpiWaitMs) return false;
        SleepMicroseconds(1000);
    }
}

// The claim as listed, referenced; nullptr for an unknown one.
SPI_CLAIM* FindClaim(SPI_CLAIM* claim) {
    if (!g_SpiClaims || !claim) return nullptr;
    return static_cast<SPI_CLAIM*>(ListFindByField(g_SpiClaims, offsetof(SPI_CLAIM, Self), claim));
}

ULONG Transfer(SPI_CLAIM* claim, const SPI_REQUEST* r) {
    CARD_CONTEXT* c = claim->Card;
    if (!WaitStatus(c, zx8reg::kSpiIdle)) return SPI_TIMEOUT;
    WriteRegister(c, zx8reg::kSpiChipSelect, claim->ChipSelect);
    WriteRegister(c, zx8reg::kSpiWriteBits, r->WriteBits);
    WriteRegister(c, zx8reg::kSpiReadBits, r->ReadBits);
    const auto* out = static_cast<const ULONG*>(r->WriteData);
    const ULONG writeWords = (r->WriteBits + 31) / 32;
    for (ULONG i = 0; i < writeWords; ++i) {
        if (i > 0 && !WaitStatus(c, zx8reg::kSpiWriteReady)) return SPI_TIMEOUT;
        ULONG word = out[i];
        const ULONG bits = r->WriteBits - 32 * i;
        // A final partial word: its bits lead.
        if (bits < 32) word <<= 32 - bits;
        WriteRegister(c, zx8reg::kSpiWriteData, word);
    }
    auto* in = static_cast<ULONG*>(r->ReadBuffer);
    const ULONG readWords = (r->ReadBits + 31) / 32;
    for (ULONG i = 0; i < readWords; ++i) {
        if (!WaitStatus(c, zx8reg::kSpiReadReady | zx8reg::kSpiIdle)) return SPI_TIMEOUT;
        ULONG word = ReadRegister(c, zx8reg::kSpiReadData);
        const ULONG bits = r->ReadBits - 32 * i;
        if (bits < 32) word &= (1u << bits) - 1;
        in[i] = word;
    }
    return SPI_OK;
}

}  // namespace

NTSTATUS CreateSpiClaims() {
    KeInitializeSpinLock(&g_SpiOpenLock);
    g_SpiClaims = ListCreate(sizeof(SPI_CLAIM));
    return g_SpiClaims ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

void FreeSpiClaims() {
    if (!g_SpiClaims) return;
    // Claims left open by their users go with the list.
    while (void* claim = ListFirstRef(g_SpiClaims)) {
        ListMarkDead(g_SpiClaims, claim, nullptr);
        ListRelease(g_SpiClaims, claim);
        ListRelease(g_SpiClaims, claim);
    }
    ListDelete(g_SpiClaims);
    g_SpiClaims = nullptr;
}

ULONG SpiOpen(CARD_CONTEXT* context, ULONG chipSelect, SPI_CLAIM** out) {
    if (!out) return SPI_INVALID;
    *out = nullptr;
    if (!g_SpiClaims) return SPI_LIST_REFUSED;
    auto* claim = static_cast<SPI_CLAIM*>(ListNewElement(g_SpiClaims));
    if (!claim) return SPI_NO_MEMORY;
    claim->Card = context;
    claim->ChipSelect = chipSelect;
    claim->State = SPI_STATE_IDLE;
    claim->Self = claim;
    KIRQL old;
    KeAcquireSpinLock(&g_SpiOpenLock, &old);
    void* held = ListFindByField(g_SpiClaims, offsetof(SPI_CLAIM, Card), context);
    if (!held) ListInsert(g_SpiClaims, claim);
    KeReleaseSpinLock(&g_SpiOpenLock, old);
    if (held) {
        ListRelease(g_SpiClaims, held);
        ListRelease(g_SpiClaims, claim);  // never listed: freed
        return SPI_CARD_CLAIMED;
    }
    *out = claim;
    return SPI_OK;
}

ULONG SpiClose(SPI_CLAIM* claim) {
    if (!g_SpiClaims) return SPI_NO_LIST;
    SPI_CLAIM* found = FindClaim(claim);
    if (!found) return SPI_INVALID;
    if (InterlockedCompareExchange(&found->State, SPI_STATE_TRANSFERRING, SPI_STATE_IDLE) != SPI_STATE_IDLE) {
        ListRelease(g_SpiClaims, found);
        return SPI_BUSY;
    }
    WaitStatus(found->Card, zx8reg::kSpiIdle);
    WriteRegister(found->Card, zx8reg::kSpiStatus, 0);
    const BOOLEAN removed = ListMarkDead(g_SpiClaims, found, nullptr);
    ListRelease(g_SpiClaims, found);  // the find's
    if (!removed) return SPI_LIST_REFUSED;
    ListRelease(g_SpiClaims, found);  // the open's
    return SPI_OK;
}

ULONG SpiTransfer(SPI_CLAIM* claim, const SPI_REQUEST* request) {
    SPI_CLAIM* found = FindClaim(claim);
    if (!found) return SPI_INVALID;
    ULONG result = SPI_INVALID;
    if (request && request->WriteBits && request->WriteData && (!request->ReadBits || request->ReadBuffer)) {
        // One transfer per claim at a time.
        if (InterlockedCompareExchange(&found->State, SPI_STATE_TRANSFERRING, SPI_STATE_IDLE) != SPI_STATE_IDLE) {
            result = SPI_BUSY;
        } else {
            result = Transfer(found, request);
            // A transfer cut short leaves the master reset, the claim usable.
            if (result != SPI_OK) WriteRegister(found->Card, zx8reg::kSpiStatus, 0);
            InterlockedExchange(&found->State, SPI_STATE_IDLE);
        }
    }
    ListRelease(g_SpiClaims, found);
    return result;
}

ULONG SerialBusyWait(CARD_CONTEXT* context, ULONG registerIndex) {
    for (ULONG waited = 0; ReadRegister(context, registerIndex) & zx8reg::kChipBusBusy; waited += 200) {
        if (waited >= 2000) return 5;
        SleepMicroseconds(200);
    }
    return 0;
}
