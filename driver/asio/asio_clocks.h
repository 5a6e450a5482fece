// An engine's channel set and what hangs on it: the clock-setup list and
// its application to the engine's settings copies, the cards' counter
// modes, the rate, the latencies, the channel states and the clocks' events.
#pragma once

#include "asio/asio_internal.h"

struct ASIO_CLOCK_SETUP {
    ULONG Index;           // its position in the list
    CLOCK_SOURCE* Source;  // none for entry 0
    char Name[kClockNameBytes];
    ULONG Variant;  // the source's configuration value this setup selects
};

// With the engine list (first card): the clock side's engine list.
void AsioCreateClockSide();
// At make: the settings copies and the list for no pairs. 0 on failure.
ULONG AsioInitClocks(ASIO_ENGINE* engine);
// At destroy: the status buffer and the list go; the last engine restores
// every card (claimed cards' live clock settings, every block length).
void AsioFreeClocks(ASIO_ENGINE* engine);

// The engine's cards and pairs become those given (the pairs' cards in the
// order they first appear), the list is rebuilt and setup `setupIndex`
// applied (one outside the list: entry 0). 1, -49 or -62. Takes the engine
// mutex.
LONG AsioSetChannelSet(ASIO_ENGINE* engine, ULONG setupIndex, ULONG count, CHANNEL_PAIR* const* pairs);
// A card going away: its clock sources leave the engine's list (the
// current setup, when on it, becomes entry 0), with its claims.
void AsioClocksForgetCard(ASIO_ENGINE* engine, CARD_CONTEXT* card);
// 1 or 0.
ULONG AsioSelectClockSetup(ASIO_ENGINE* engine, ULONG index);

ULONG AsioCurrentRate(ASIO_ENGINE* engine);
ULONG AsioCanRate(ASIO_ENGINE* engine, ULONG rate);  // 1 or 0
ULONG AsioSetRate(ASIO_ENGINE* engine, ULONG rate);  // 1 or 0
// Some function block of some started card runs the rate.
bool AsioAnyCardRuns(ULONG rate);
// In samples, each with the client's buffer size added.
void AsioLatencies(ASIO_ENGINE* engine, ULONG bufferSize, PULONG input, PULONG output);
// The lock states of the client's channels into `states` (Changed set);
// AE_OK, or 87 when a channel's device cannot be found.
ULONG AsioFillChannelStates(ASIO_ENGINE* engine, ASIO_CHANNEL_STATES* states);

// From the clock layer: kind 0 the clock's rate changed to value; kind 1 a
// clock's lock state changed.
void AsioClockEvent(CLOCK_SOURCE* clock, ULONG kind, ULONG value);
// The status buffer becomes the caller's buffer at address (0: none),
// filled at once: 1, or 0 when it cannot be locked.
ULONG AsioSetStatusBuffer(ASIO_ENGINE* engine, ULONG64 address);
// The card's setup-claim count (the setups other than entry 0 applied to it).
LONG AsioSetupClaims(LONG cardNumber);

// ---------------------------------------------------------------- the functions
// The engine's clock setups into the client's list (count, indexes, names).
ULONG AsioCopyClockList(ASIO_CLIENT* client);
// GET_LATENCIES, CAN/GET/SET_SAMPLE_RATE, GET/SET_CLOCK_SOURCE(S),
// GET_CHANNEL_STATES and SET_STATUS_BUFFER on a client with an engine whose
// lengths were checked: the function's Win32-style result; *info the bytes
// written to the caller's output.
ULONG AsioClockFunction(ASIO_CLIENT* client, ULONG fn, const UCHAR* in, ULONG inLength, PVOID out,
                        ULONG outLength, ULONG_PTR* info);
