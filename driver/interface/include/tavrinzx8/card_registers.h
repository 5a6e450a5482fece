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

}  // namespace zx8reg
