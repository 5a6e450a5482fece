// The SPI master of the card's FPGA: claims on a card's chip select and
// transfers of 8 to 2080 bits on them, and the chip bus's busy wait.
//
//   SPI_CLAIM* claim = nullptr;
//   if (SpiOpen(context, cs, &claim) == SPI_OK) {
//       SPI_REQUEST r{8, 16, &value, &word};   // 16 bits out, then 8 in
//       ULONG result = SpiTransfer(claim, &r);
//       SpiClose(claim);
//   }
//
// Results: 0 success; 3 no claim list, 4 no output / unknown claim /
// invalid request, 5 the card holds a claim already, 6 no memory, 7 the
// list refused it, 8 the claim is transferring, 9 the master timed out.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;

enum : ULONG {
    SPI_OK = 0,
    SPI_NO_LIST = 3,
    SPI_INVALID = 4,
    SPI_CARD_CLAIMED = 5,
    SPI_NO_MEMORY = 6,
    SPI_LIST_REFUSED = 7,
    SPI_BUSY = 8,
    SPI_TIMEOUT = 9,
};

constexpr ULONG SPI_STATE_IDLE = 1;
constexpr ULONG SPI_STATE_TRANSFERRING = 2;

struct SPI_CLAIM {
    CARD_CONTEXT* Card;
    ULONG ChipSelect;
    volatile LONG State;  // SPI_STATE_*
    SPI_CLAIM* Self;      // finds the claim in the list by its address
};

struct SPI_REQUEST {
    ULONG ReadBits;
    ULONG WriteBits;
    PVOID ReadBuffer;       // ULONG words; may be null when ReadBits is 0
    const void* WriteData;  // ULONG words, the first bits in the most significant positions
};

NTSTATUS CreateSpiClaims();
void FreeSpiClaims();

ULONG SpiOpen(CARD_CONTEXT* context, ULONG chipSelect, SPI_CLAIM** claim);
// Waits up to 0.2 s for the master to be idle, resets it and drops the claim.
ULONG SpiClose(SPI_CLAIM* claim);
// At most PASSIVE_LEVEL (it sleeps between polls).
ULONG SpiTransfer(SPI_CLAIM* claim, const SPI_REQUEST* request);

// The chip bus's busy wait: while bit 8 of the register is set, sleeps
// 200 microseconds, at most 2 ms in all: 5 on time-out, else 0.
ULONG SerialBusyWait(CARD_CONTEXT* context, ULONG registerIndex);
