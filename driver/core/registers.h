// Card registers: every write goes through the register's descriptor, so
// the driver always knows what it last wrote. A write updates the shadow
// first and then writes the whole 32-bit word once; a write of some bits
// keeps the shadow's other bits.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;

constexpr ULONG kNumRegisters = 128;

struct REGISTER_DESC {
    volatile ULONG* Address;  // window 0 + 4 x index
    ULONG Shadow;
    ULONG Mask[2];
};

// Register indices (32-bit words of window 0).
enum : ULONG {
    REG_STATUS = 0,
    REG_DMA_ADDRESS = 1,
    REG_DMA_ENABLE_IN = 2,   // 64-channel cards
    REG_DMA_ENABLE_OUT = 3,  // 64-channel cards
    REG_BLOCK_COUNT = 4,
    REG_AES_RX_STATUS = 5,
    REG_SHADOW_ALL_ONES = 6,  // starts with shadow and first mask -1
    REG_HW_POSITION = 35,
    REG_CLOCK_SELECT = 36,
    REG_MIDI_STATUS = 40,
    REG_MIDI_IN_DATA = 41,  // + input
    REG_PCIE_SLICE = 44,
    REG_SYNC_BUS = 49,
    REG_MIDI_READ_REQUEST = 52,  // + input
    REG_MIDI_OUT_DATA = 54,      // + output
    REG_STATUS_LIGHTS = 61,
    REG_FPGA_BUILD = 63,
    REG_DMA_ENABLE_OUT_1024 = 64,  // 1024-channel cards
    REG_DMA_ENABLE_IN_1024 = 96,   // 1024-channel cards
};

// Byte offsets in window 0 beyond the registers.
constexpr ULONG kDspMemoryOffset = 0x2800;
constexpr ULONG kDspMemoryBytes = 10240;
constexpr ULONG kDspMemoryWords = kDspMemoryBytes / 4;
constexpr ULONG kDspTableOffset = 0x5400;

// One 32-bit access of a card register (the platform's register access).
ULONG ReadCardWord(volatile ULONG* address);
void WriteCardWord(volatile ULONG* address, ULONG value);

// The register's value as the card reports it now.
ULONG ReadRegister(CARD_CONTEXT* context, ULONG index);
// shadow = value, then one write.
void WriteRegister(CARD_CONTEXT* context, ULONG index, ULONG value);
// shadow = (shadow & ~mask) | (bits & mask), then one write of the shadow.
void WriteRegisterBits(CARD_CONTEXT* context, ULONG index, ULONG mask, ULONG bits);
ULONG RegisterShadow(const CARD_CONTEXT* context, ULONG index);
