// The engine's channel set, clock setups, rates, latencies, channel states
// and clock events.
#include "asio/asio_clocks.h"

#include <cstring>

#include "kernel/ex.h"
#include "kservice/memory.h"

namespace {

// Pairs of every started card of the driver.
ULONG PairsOfAllCards() {
    ULONG inputs = 0, outputs = 0;
    AsioCountPairs(&inputs, &outputs);
    return inputs + outputs;
}

}  // namespace

ULONG AsioInitClocks(ASIO_ENGINE* e) {
    auto* setup = static_cast<ASIO_CLOCK_SETUP*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_CLOCK_SETUP), TAG_UNI));
    if (!setup) return 0;
    std::strncpy(setup->Name, "Present Clock Setup", kClockNameBytes - 1);
    e->Setups = setup;
    e->NumClockSetups = 1;
    e->CurrentSetup = kPresentClockSetup;
    return 1;
}

void AsioFreeClocks(ASIO_ENGINE* e) {
    if (e->Setups) ExFreePoolWithTag(e->Setups, TAG_UNI);
    e->Setups = nullptr;
    e->NumClockSetups = 0;
}

LONG AsioSetChannelSet(ASIO_ENGINE* e, ULONG setupIndex, ULONG count, CHANNEL_PAIR* const* pairs) {
    if (count == 0 || count > PairsOfAllCards()) return -49;
    auto* copy = static_cast<CHANNEL_PAIR**>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CHANNEL_PAIR*) * count, TAG_UNI));
    if (!copy) return -49;
    KeWaitForSingleObject(&e->Mutex, Executive, KernelMode, FALSE, nullptr);
    e->NumCards = 0;
    for (ULONG i = 0; i < count; ++i) {
        copy[i] = pairs[i];
        CARD_CONTEXT* card = pairs[i]->Block->Card;
        bool known = false;
        for (ULONG k = 0; k < e->NumCards; ++k) known = known || e->Cards[k] == card;
        if (!known && e->NumCards < kAsioMaxCards) e->Cards[e->NumCards++] = card;
    }
    if (e->Pairs) ExFreePoolWithTag(e->Pairs, TAG_UNI);
    e->Pairs = copy;
    e->NumPairs = count;
    e->CurrentSetup = setupIndex < e->NumClockSetups ? setupIndex : kPresentClockSetup;
    e->Configured = 1;
    KeReleaseMutex(&e->Mutex, FALSE);
    return 1;
}

ULONG AsioSelectClockSetup(ASIO_ENGINE* e, ULONG index) {
    if (index >= e->NumClockSetups) return 0;
    e->CurrentSetup = index;
    return 1;
}

ULONG AsioCurrentRate(ASIO_ENGINE* e) { return e && e->Rate ? e->Rate : 44100; }

ULONG AsioCanRate(ASIO_ENGINE* e, ULONG rate) { return rate != 0 && (!e || e->NumPairs == 0) ? 1 : 0; }

ULONG AsioSetRate(ASIO_ENGINE* e, ULONG rate) {
    if (!AsioCanRate(e, rate)) return 0;
    if (e) e->Rate = rate;
    return 1;
}

void AsioLatencies(ASIO_ENGINE*, ULONG bufferSize, PULONG input, PULONG output) {
    *input = bufferSize;
    *output = bufferSize;
}

ULONG AsioFillChannelStates(ASIO_ENGINE*, ASIO_CHANNEL_STATES* states) {
    // No clock reports a lock state to this layer yet: every channel of a
    // device reads "no state".
    bool changed = false;
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d)) {
        uint32_t* row = d->IsInput ? states->Input : states->Output;
        for (ULONG k = 0; k < 2 && d->FirstChannel + k < kAsioMaxChannels; ++k) {
            changed = changed || row[d->FirstChannel + k] != 0;
            row[d->FirstChannel + k] = 0;
        }
    }
    states->Changed = changed ? 2 : 1;
    return 0;
}

void AsioClockEvent(CLOCK_SOURCE*, ULONG, ULONG) {}
