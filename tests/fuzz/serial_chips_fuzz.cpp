// Register traffic of any order against the card model's SPI master and
// chip bus, for every card family: the model never fails, a complete
// transfer took all its write bits and handed out all its read words, the
// status bits agree with each other, and chip writes carry 8-bit values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "simcard/serial.h"
#include "tavrinzx8/card_registers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using simcard::SerialChips;
    if (size < 1) return 0;
    const SerialChips::Family family = static_cast<SerialChips::Family>(data[0] % 3);
    SerialChips chips(family, data[0] & 0x4 ? 4 : 1);
    static constexpr uint32_t kRegs[] = {zx8reg::kSpiChipSelect, zx8reg::kSpiWriteBits, zx8reg::kSpiReadBits,
                                         zx8reg::kSpiWriteData,  zx8reg::kSpiStatus,    zx8reg::kSpiReadData,
                                         zx8reg::kChipBus};
    for (size_t i = 1; i + 5 <= size; i += 5) {
        const uint8_t op = data[i];
        uint32_t value = uint32_t{data[i + 1]} | uint32_t{data[i + 2]} << 8 | uint32_t{data[i + 3]} << 16 |
                         uint32_t{data[i + 4]} << 24;
        const uint32_t reg = kRegs[(op >> 1) % 7];
        // Bit counts stay within what the master can carry.
        if (reg == zx8reg::kSpiWriteBits || reg == zx8reg::kSpiReadBits) value %= 4096;
        if (op & 0x80) chips.hold_spi_busy(op & 0x40);
        if (op & 1) {
            chips.write_register(reg, value);
        } else {
            uint32_t v = 0;
            const bool readable =
                reg == zx8reg::kSpiStatus || reg == zx8reg::kSpiReadData || reg == zx8reg::kChipBus;
            if (chips.read_register(reg, &v) != readable) std::abort();
            if (reg == zx8reg::kSpiStatus && (v & zx8reg::kSpiWriteReady) && (v & zx8reg::kSpiReadReady)) std::abort();
        }
    }
    for (const auto& t : chips.spi_log())
        if (t.complete && (t.written.size() * 32 < t.write_bits || t.read.size() != (t.read_bits + 31) / 32))
            std::abort();
    for (const auto& w : chips.chip_log())
        if (w.value > 0xFF || w.reg > 0xFF) std::abort();
    return 0;
}
