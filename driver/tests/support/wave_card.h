// A ZX8 started with 128 DMA blocks for the streaming tests: a card
// buffer of 2048 frames, so that a DPC is never late by a whole buffer.
#pragma once

#include "driver_machine.h"

inline CARD_INSTANCE* StartWaveCard(DriverMachine& m) {
    static const char16_t kCard0[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\card0";
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kCard0));
    ULONG blocks = 128;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCard0, u"DmaNumBlocks", REG_DWORD, &blocks, sizeof blocks);
    return m.plug_started(0, 0x4780);  // a ZX8
}
