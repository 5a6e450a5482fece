// The card's serial side: the FPGA's SPI master with the devices behind its
// chip selects (flash, AK4620 codec, one SRC4392 per AES port) and the
// two-wire chip bus with the ESS converters of the card's family.
//
//   SerialChips chips(SerialChips::Family::didi, 0);
//   chips.write_register(kSpiChipSelect, 30) ...  // as the card's registers see it
//   for (auto& w : chips.chip_log()) ...          // every chip register written
//
// SPI master (registers zx8reg::kSpi*): writing the read bit count starts a
// transfer; write words are taken MSB first until the write bits are in,
// then the device answers and the read words are handed out (full words
// first bit in bit 31, a final partial word in its low bits). Writing 0 to
// the status register abandons a transfer. Status: idle unless a transfer
// runs or a test holds the master busy.
//
// Chip bus (zx8reg::kChipBus): a write word writes a chip's register, a
// read command loads the register with the chip's value; a chip that is
// not there answers "no acknowledge" (bit 9). A test may hold the busy bit.
//
// Not thread-safe: the card calls it under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simcard {

class FlashChip;

struct SpiTransfer {
    uint32_t chip_select = 0;
    uint32_t write_bits = 0;
    uint32_t read_bits = 0;
    std::vector<uint32_t> written;  // the words as the master took them
    std::vector<uint32_t> read;     // the words handed out
    bool complete = false;          // false: abandoned
    bool operator==(const SpiTransfer&) const = default;
};

// One chip register write: chip "AK4620", "SRC4392#<port>", "ES9840#<n>",
// "ES9822", "ES9026", "ES9038Q2"; page for the SRC4392 (else 0).
struct ChipWrite {
    std::string chip;
    unsigned page = 0;
    unsigned reg = 0;
    unsigned value = 0;
    bool operator==(const ChipWrite&) const = default;
};

class SerialChips {
public:
    enum class Family { plain, didi, pexil_b };
    // The family and AES port count of a PCI device id.
    static Family family_of(uint16_t device_id);
    static unsigned aes_ports_of(uint16_t device_id);

    SerialChips(Family family, unsigned aes_ports);

    // A register of the card's window 0 was written or is read (word index).
    // Returns whether the register is the serial side's; a read puts the
    // value in *value.
    bool write_register(uint32_t index, uint32_t value);
    bool read_register(uint32_t index, uint32_t* value);

    void hold_spi_busy(bool busy) { spi_held_ = busy; }
    // The flash chip behind chip select 1 (none: status reads answer
    // "ready", everything else reads erased bytes).
    void attach_flash(FlashChip* flash) { flash_ = flash; }
    void hold_chip_bus_busy(bool busy) { bus_held_ = busy; }

    const std::vector<SpiTransfer>& spi_log() const { return spi_log_; }
    const std::vector<ChipWrite>& chip_log() const { return chip_log_; }
    void clear_logs() {
        spi_log_.clear();
        chip_log_.clear();
    }

    // A chip's register as the chip holds it (what a test may preset, say
    // an SRC4392's receiver status); false when there is no such chip.
    bool chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned* value) const;
    bool set_chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned value);

private:
    struct Chip {
        std::array<uint8_t, 512> regs{};  // page x 128 + register (SRC4392), else the register
        unsigned page = 0;
    };
    Chip* find(const std::string& name);
    const Chip* find(const std::string& name) const;
    void chip_write(const std::string& name, unsigned reg, unsigned value);
    void start_transfer();
    void finish_writes();
    void end_transfer(bool complete);
    std::vector<uint8_t> answer(uint32_t cs, const std::vector<uint8_t>& out, uint32_t read_bits);
    // The chip on the bus at an 8-bit address and its register (with the
    // ES98x0 high-register address folded in); empty when none answers.
    std::string bus_chip(uint8_t address, unsigned reg) const;

    Family family_;
    unsigned aes_ports_;
    std::map<std::string, Chip> chips_;

    // SPI master.
    uint32_t cs_ = 0, write_bits_ = 0, read_bits_ = 0;
    enum class Phase { idle, writing, reading } phase_ = Phase::idle;
    SpiTransfer current_;
    std::vector<uint32_t> pending_read_;
    size_t read_next_ = 0;
    bool spi_held_ = false;
    FlashChip* flash_ = nullptr;
    std::vector<SpiTransfer> spi_log_;

    // Chip bus.
    uint32_t bus_value_ = 0;
    bool bus_held_ = false;
    std::vector<ChipWrite> chip_log_;
};

}  // namespace simcard
