#include "simcard/serial.h"

#include <algorithm>

#include "simcard/flash.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {
namespace {

using namespace zx8reg;

std::string src_name(unsigned port) { return "SRC4392#" + std::to_string(port); }

}  // namespace

SerialChips::Family SerialChips::family_of(uint16_t device_id) {
    switch (device_id) {
        case 0x4982:
        case 0x4782:
            return Family::didi;
        case 0x8320:
        case 0x9320:
        case 0x8110:
            return Family::pexil_b;
        default:
            return Family::plain;
    }
}

unsigned SerialChips::aes_ports_of(uint16_t device_id) {
    if (device_id == 0x4780 || device_id == 0x4782) return 4;
    return family_of(device_id) == Family::pexil_b ? 1 : 0;
}

SerialChips::SerialChips(Family family, unsigned aes_ports) : family_(family), aes_ports_(aes_ports) {
    switch (family) {
        case Family::plain:
            chips_["AK4620"];
            break;
        case Family::didi:
            chips_["ES9840#0"];
            chips_["ES9840#1"];
            chips_["ES9026"];
            break;
        case Family::pexil_b:
            chips_["ES9822"];
            chips_["ES9038Q2"];
            break;
    }
    for (unsigned i = 0; i < aes_ports; ++i) chips_[src_name(i)];
}

SerialChips::Chip* SerialChips::find(const std::string& name) {
    auto it = chips_.find(name);
    return it == chips_.end() ? nullptr : &it->second;
}
const SerialChips::Chip* SerialChips::find(const std::string& name) const {
    auto it = chips_.find(name);
    return it == chips_.end() ? nullptr : &it->second;
}

bool SerialChips::chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned* value) const {
    const Chip* c = find(chip);
    if (!c || page > 3 || reg > 255 || page * 128 + reg >= c->regs.size()) return false;
    *value = c->regs[page * 128 + reg];
    return true;
}

bool SerialChips::set_chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned value) {
    Chip* c = find(chip);
    if (!c || page > 3 || reg > 255 || page * 128 + reg >= c->regs.size()) return false;
    c->regs[page * 128 + reg] = static_cast<uint8_t>(value);
    return true;
}

void SerialChips::chip_write(const std::string& name, unsigned reg, unsigned value) {
    Chip* c = find(name);
    if (!c) return;
    const bool src = name.rfind("SRC4392", 0) == 0;
    if (src) {
        reg &= 0x7F;
        const unsigned page = c->page;
        if (reg == kSrcPageRegister) c->page = value & 3;
        c->regs[page * 128 + reg] = static_cast<uint8_t>(value);
        chip_log_.push_back({name, page, reg, value & 0xFF});
        return;
    }
    c->regs[reg & 0xFF] = static_cast<uint8_t>(value);
    chip_log_.push_back({name, 0, reg & 0xFF, value & 0xFF});
}

// ---------------------------------------------------------------- SPI master

void SerialChips::start_transfer() {
    current_ = SpiTransfer{cs_, write_bits_, read_bits_, {}, {}, false};
    pending_read_.clear();
    read_next_ = 0;
    phase_ = write_bits_ ? Phase::writing : Phase::idle;
    if (!write_bits_) end_transfer(false);
}

// A transfer runs on the bit counts latched at its start: later writes of
// the count registers set up the next transfer.
void SerialChips::finish_writes() {
    const uint32_t write_bits = current_.write_bits, read_bits = current_.read_bits;
    std::vector<uint8_t> out;
    const uint32_t bytes = (write_bits + 7) / 8;
    for (uint32_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(current_.written[i / 4] >> (24 - 8 * (i % 4))));
    const std::vector<uint8_t> in = answer(current_.chip_select, out, read_bits);
    // Full words first bit in bit 31; a final partial word in its low bits.
    for (uint32_t bit = 0; bit < read_bits; bit += 32) {
        const uint32_t n = std::min<uint32_t>(32, read_bits - bit);
        uint64_t v = 0;
        for (uint32_t b = 0; b < n; ++b) {
            const uint32_t at = bit + b;
            const uint8_t byte = at / 8 < in.size() ? in[at / 8] : 0xFF;
            v = (v << 1) | ((byte >> (7 - at % 8)) & 1);
        }
        pending_read_.push_back(static_cast<uint32_t>(v));
    }
    if (pending_read_.empty())
        end_transfer(true);
    else
        phase_ = Phase::reading;
}

void SerialChips::end_transfer(bool complete) {
    current_.complete = complete;
    spi_log_.push_back(current_);
    current_ = {};
    phase_ = Phase::idle;
}

std::vector<uint8_t> SerialChips::answer(uint32_t cs, const std::vector<uint8_t>& out, uint32_t read_bits) {
    std::vector<uint8_t> in((read_bits + 7) / 8, 0xFF);
    if (cs == kSpiAk4620 && family_ == Family::plain && out.size() >= 2) {
        const unsigned word = (unsigned{out[0]} << 8) | out[1];
        if ((word & 0xF000) == 0xA000) chip_write("AK4620", (word >> 8) & 0xF, word & 0xFF);
        return in;
    }
    if (cs >= kSpiSrc4392First && cs < kSpiSrc4392First + aes_ports_ && !out.empty()) {
        const std::string name = src_name(cs - kSpiSrc4392First);
        Chip* c = find(name);
        const unsigned reg = out[0] & 0x7F;
        if (out[0] & 0x80) {
            // A read: the register and its successors, one byte each.
            for (size_t i = 0; i < in.size(); ++i) in[i] = c->regs[c->page * 128 + ((reg + i) & 0x7F)];
            return in;
        }
        for (size_t i = 2; i < out.size(); ++i) chip_write(name, reg + static_cast<unsigned>(i - 2), out[i]);
        return in;
    }
    if (cs == kSpiFlash && flash_) return flash_->transfer(out, read_bits);
    if (cs == kSpiFlash) {
        // Status reads answer "ready"; everything else reads erased bytes.
        if (!out.empty() && out[0] == 0x05) std::fill(in.begin(), in.end(), 0x00);
        return in;
    }
    return in;
}

// ---------------------------------------------------------------- chip bus

std::string SerialChips::bus_chip(uint8_t address, unsigned reg) const {
    const bool high = reg >= 192 && reg <= 194;
    if (family_ == Family::didi) {
        for (unsigned i = 0; i < 2; ++i)
            if (address == (high ? (kEs9840Address[i] | kEs98x0HighAddress) : kEs9840Address[i]))
                return "ES9840#" + std::to_string(i);
        if (!high && address == kEs9026Address) return "ES9026";
    } else if (family_ == Family::pexil_b) {
        if (address == (high ? (kEs9822Address | kEs98x0HighAddress) : kEs9822Address)) return "ES9822";
        if (!high && address == kEs9038Q2Address) return "ES9038Q2";
    }
    return {};
}

bool SerialChips::write_register(uint32_t index, uint32_t value) {
    switch (index) {
        case kSpiChipSelect:
            cs_ = value;
            return true;
        case kSpiWriteBits:
            write_bits_ = value;
            return true;
        case kSpiReadBits:
            read_bits_ = value;
            if (phase_ != Phase::idle) end_transfer(false);
            start_transfer();
            return true;
        case kSpiWriteData:
            if (phase_ != Phase::writing) return true;
            current_.written.push_back(value);
            if (current_.written.size() * 32 >= current_.write_bits) finish_writes();
            return true;
        case kSpiStatus:
            if (value == 0 && phase_ != Phase::idle) end_transfer(false);
            return true;
        case kChipBus: {
            if (bus_held_) return true;
            const uint8_t address = static_cast<uint8_t>(((value >> 16) & 0x7F) << 1);
            const unsigned reg = (value >> 8) & 0xFF;
            const std::string chip = bus_chip(address, reg);
            if (value & kChipBusRead) {
                unsigned v = 0;
                bus_value_ = !chip.empty() && chip_register(chip, 0, reg, &v) ? v : kChipBusNak;
            } else if (chip.empty()) {
                bus_value_ = kChipBusNak;
            } else {
                chip_write(chip, reg, value & 0xFF);
                bus_value_ = 0;
            }
            return true;
        }
        default:
            return false;
    }
}

bool SerialChips::read_register(uint32_t index, uint32_t* value) {
    switch (index) {
        case kSpiStatus: {
            uint32_t s = 0;
            if (phase_ == Phase::idle && !spi_held_) s |= kSpiIdle;
            if (phase_ == Phase::writing) s |= kSpiWriteReady;
            if (phase_ == Phase::reading) s |= kSpiReadReady;
            *value = s;
            return true;
        }
        case kSpiReadData:
            if (phase_ != Phase::reading) {
                *value = 0;
                return true;
            }
            *value = pending_read_[read_next_];
            current_.read.push_back(*value);
            if (++read_next_ == pending_read_.size()) end_transfer(true);
            return true;
        case kChipBus:
            *value = bus_value_ | (bus_held_ ? kChipBusBusy : 0);
            return true;
        default:
            return false;
    }
}

}  // namespace simcard
