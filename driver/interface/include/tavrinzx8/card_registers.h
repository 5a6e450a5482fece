// The card's register map where the driver and the card model must agree
// beyond the named registers of the card context: the FPGA's SPI master,
// the two-wire chip bus, the converter, AES, MIDI and sync control words,
// the SPI chip selects and the chip-bus addresses, and the interrupt status
// bits. Register numbers are 32-bit word indices of window 0.
#pragma once

#include <cstdint>

namespace zx8reg {

// Interrupt status (register 0; reading it acknowledges what it reports).
inline constexpr uint32_t kStatus = 0;
inline constexpr uint32_t kStatusForeignBits = 0xEB;  // never set by a working card
inline constexpr uint32_t kStatusStart = 0x4000;
inline constexpr uint32_t kStatusBlock[2] = {0x100, 0x800};  // by "IntSource"
inline constexpr uint32_t kStatusHalf[2] = {0x200, 0x1000};
inline constexpr uint32_t kIntEnable[2] = {0x4100, 0x4800};

// Control words of the converters, AES transceivers and MIDI.
inline constexpr uint32_t kDidiControl = 10;      // DIDI: bits 0-3 converter mode, 4-5 AES ports
inline constexpr uint32_t kDidiFlags = 11;        // DIDI: 0x4 AES enable, 0x30 AES speed, 0x40000 AES outputs
inline constexpr uint32_t kFlags = 12;            // others: 0x1 AES enable, 0xE AES outputs
inline constexpr uint32_t kMidiControl = 13;      // bit 31 MIDI reset, bit 0 hardware present
inline constexpr uint32_t kSpiClockDivider = 14;  // bits 0-7
inline constexpr uint32_t kChipBus = 15;
inline constexpr uint32_t kSpiChipSelect = 16;  // the SPI master: 16..21
inline constexpr uint32_t kSpiWriteBits = 17;
inline constexpr uint32_t kSpiReadBits = 18;
inline constexpr uint32_t kSpiWriteData = 19;
inline constexpr uint32_t kSpiStatus = 20;
inline constexpr uint32_t kSpiReadData = 21;
inline constexpr uint32_t kConverterControl = 32;  // DIDI: reset bits 0x70007; all: start-up bits
inline constexpr uint32_t kConverterReset = 33;    // non-DIDI: reset bits 0xF (AK4620: bit 0 reset, bit 1 run)
inline constexpr uint32_t kAk4620Control = 34;     // bits 0-1 converter speed
inline constexpr uint32_t kSyncInput = 39;         // bit 0: the sync input, inverted
inline constexpr uint32_t kStatusLights = 61;      // bits 0-1
inline constexpr uint32_t kFpgaReset = 58;         // writing 1 resets the FPGA; it reloads from its flash
inline constexpr uint32_t kFpgaSignature = 59;     // after a reload: kFpgaResetSignature until acknowledged
inline constexpr uint32_t kFpgaResetSignature = 0x52535446u;
inline constexpr uint32_t kFpgaSignatureAck = 0x41434B21u;

// SPI master status bits.
inline constexpr uint32_t kSpiIdle = 0x80000000u;
inline constexpr uint32_t kSpiWriteReady = 0x40000000u;
inline constexpr uint32_t kSpiReadReady = 0x20000000u;

// SPI chip selects.
inline constexpr uint32_t kSpiFlash = 1;
inline constexpr uint32_t kSpiSrc4392First = 20;  // + AES port
inline constexpr uint32_t kSpiAk4620 = 30;

// Chip bus: bit 8 busy, bit 9 no acknowledge, bits 0-7 the value read.
inline constexpr uint32_t kChipBusBusy = 0x100;
inline constexpr uint32_t kChipBusNak = 0x200;
inline constexpr uint32_t kChipBusRead = 0x1000000;  // bit 24 of the command word: a read

// Chip-bus addresses (8-bit form).
inline constexpr uint8_t kEs9840Address[2] = {0x42, 0x46};  // mask bits 0, 1
inline constexpr uint8_t kEs9822Address = 0x42;              // mask bit 2
inline constexpr uint8_t kEs9026Address = 0x92;
inline constexpr uint8_t kEs9038Q2Address = 0x90;
inline constexpr uint8_t kEs98x0HighAddress = 0x08;  // | address: registers 192..194

// SRC4392 page register.
inline constexpr uint8_t kSrcPageRegister = 127;

// Control, DMA and clock registers (window 0 word indices).
inline constexpr uint32_t kControl = 7;             // bits 0-1 mode bits, 3 DMA loopback, 4 no preload, interrupt enables
inline constexpr uint32_t kControlModeMask = 0x3;
inline constexpr uint32_t kControlLoopback = 0x8;
inline constexpr uint32_t kControlNoPreload = 0x10;
inline constexpr uint32_t kRun = 8;                 // bit 0 DMA in use, bit 1 DMA running, bit 2 synchronous start
inline constexpr uint32_t kRunInUse = 0x1;
inline constexpr uint32_t kRunRunning = 0x2;
inline constexpr uint32_t kRunSyncStart = 0x4;
inline constexpr uint32_t kErrorStatus = 9;         // bits 0-3 the error nibble
inline constexpr uint32_t kStatusDmaReady = 0x10;   // in the interrupt status: the DMA engine is ready
inline constexpr uint32_t kRegionSize = 22;         // bytes of one channel's region
inline constexpr uint32_t kInternalRate = 23;       // rate x 2^32 / 5,000,000
inline constexpr uint32_t kRateRange = 24;          // bits 0-2 the range code
inline constexpr uint32_t kLock = 25;               // a source's bits set while it is unlocked
inline constexpr uint32_t kMeasureSelect[2] = {26, 27};  // style A, style B
inline constexpr uint32_t kMeasure[2] = {28, 29};        // bit 31 done, bits 0-17 the reading
inline constexpr uint32_t kMeasureDone = 0x80000000u;
inline constexpr uint32_t kMeasureValue = 0x3FFFF;
inline constexpr uint32_t kWordClock = 30;          // bit 31 termination, bits 0-2 word-clock output mode
inline constexpr uint32_t kTdmMask = 31;            // bit n: TDM output channel n
inline constexpr uint32_t kSyncBusClock = 37;       // the sync-bus master's clock source index
inline constexpr uint32_t kSyncMaster = 0x4;        // in register 49: the card is sync-bus master
inline constexpr uint32_t kSyncOutput = 0x10;       // in register 49 (ZX8, Pexil B) or 36: sync output
// Window 1 (two-window cards): base-rate bits 0-1 at byte 0; the three
// words whose bit 0 the DMA set-up sets.
inline constexpr uint32_t kBaseRateOffsetW1 = 0;
inline constexpr uint32_t kWindow1SetupOffsets[3] = {4, 4100, 8196};
// Multi-slice slice table in window 0 (byte offsets): 64-bit bus addresses
// as pairs of words, the first half of the slices, then the second.
inline constexpr uint32_t kSliceTable[2] = {8192, 8448};
inline constexpr uint32_t kSliceTable3000[2] = {512, 768};  // cards with HwFlags 0x3000

}  // namespace zx8reg
