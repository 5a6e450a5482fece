/*
 * Turns text about cards into plugged cards. A machine description or a command-line flag becomes
 * a list of SlotCard values, with input signals, recording, clock and flash options parsed and
 * range-checked on the way. Plugging then builds a Card from each value, sets it up and hands it
 * to the PCI bus. Bad text throws std::invalid_argument, which the description path rethrows with
 * the source and line of the entry.
 */
#include "simcard/machine_cards.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/text.h"
#include "kernel/pci.h"
#include "simcard/models.h"
#include "simcard/recorder.h"

namespace simcard {
namespace {

// A missing revision is passed as -1, which no 8-bit revision can equal. A missing vendor leaves
// the one that for_model chose.
CardConfig config_for(uint16_t device, std::optional<uint8_t> revision, std::optional<uint16_t> vendor) {
    CardConfig c = CardConfig::for_model(device, revision ? *revision : -1);
    if (vendor) c.vendor_id = *vendor;
    return c;
}

// Accepts hex with or without 0x, and the whole text must be used. In the test below, the empty
// check must stay first: strtoul was not called then and end is still null.
unsigned long parse_hex(const std::string& text, unsigned long max, const char* what) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    char* end = nullptr;
    errno = 0;
    const unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || *end != '\0' || errno == ERANGE || v > max)
        throw std::invalid_argument(std::string("bad ") + what + " '" + text + "'");
    return v;
}

// Gives at least one part, so callers may read the first unchecked. Empty parts are kept: "a,,b"
// gives "a", "" and "b", and the empty one is left for the caller to reject.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// As in parse_hex, empty text skips strtoul and must be tested before end is read.
unsigned parse_outputs(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = text.empty() ? 0 : std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || n < 1 || n > 512)
        throw std::invalid_argument("bad record_outputs '" + text + "' (1 to 512)");
    return static_cast<unsigned>(n);
}

}  // namespace

// One signal per input in order, separated by slashes: "sine:440/ramp" gives input 0 a 440 Hz sine
// and input 1 a ramp. A plain "sine" keeps the default frequency of InputSignal.
std::vector<Card::InputSignal> parse_input_signals(const std::string& text) {
    std::vector<Card::InputSignal> out;
    for (const std::string& item : split(text, '/')) {
        Card::InputSignal s;
        if (item == "silence") {
            s.kind = Card::InputSignal::silence;
        } else if (item == "ramp") {
            s.kind = Card::InputSignal::ramp;
        } else if (item == "sine" || item.rfind("sine:", 0) == 0) {
            s.kind = Card::InputSignal::sine;
            if (item != "sine") {
                const std::string hz = item.substr(5);
                char* end = nullptr;
                errno = 0;
                const double f = std::strtod(hz.c_str(), &end);
                // Written as a negated range so that "nan" is refused too: comparisons with NaN
                // are false, which makes the negation true.
                if (hz.empty() || *end != '\0' || errno == ERANGE || !(f > 0 && f <= 100000))
                    throw std::invalid_argument("bad sine frequency '" + hz + "' (above 0 to 100000 Hz)");
                s.frequency_hz = f;
            }
        } else {
            throw std::invalid_argument("'" + item + "' is no signal (silence, ramp, sine or sine:HZ)");
        }
        out.push_back(s);
    }
    return out;
}

std::vector<SlotCard> described_cards(const machine::Description& description) {
    std::vector<SlotCard> out;
    for (const machine::CardEntry& e : description.cards) {
        // Only a model must be in the model table. An entry that names a device id instead is
        // taken as it stands, so a card of an unlisted id can be described.
        if (e.model && !model_by_device(*e.model)) {
            char id[8];
            std::snprintf(id, sizeof id, "%04X", *e.model);
            throw machine::DescriptionError(description.document.source(), e.line,
                                            std::string("no card model has device id ") + id);
        }
        SlotCard c;
        c.slot = e.slot;
        c.config = config_for(e.model ? *e.model : *e.device, e.revision, e.vendor);
        if (e.inputs) {
            try {
                c.inputs = parse_input_signals(*e.inputs);
            } catch (const std::invalid_argument& bad) {
                throw machine::DescriptionError(description.document.source(), e.inputs_line, bad.what());
            }
        }
        if (e.record) c.record = *e.record;
        c.record_outputs = e.record_outputs;
        out.push_back(std::move(c));
        // The card has already been moved into the list, so the options go to out.back(); c no
        // longer holds its contents. Each error carries the line of its own clock entry.
        for (const machine::IniEntry& k : e.clocks) try {
                set_clock_option(out.back(), k.key, k.value);
            } catch (const std::invalid_argument& x) {
                throw machine::DescriptionError(description.document.source(), k.line, x.what());
            }
    }
    return out;
}

// Reads a flag such as "3:4980:0A,inputs=sine:440/ramp": slot 3, device 0x4980, revision 0x0A,
// then options. Commas are split first and colons only in the first piece, so the colon in
// sine:440 does no harm.
SlotCard parse_card_flag(const std::string& text) {
    const std::vector<std::string> options = split(text, ',');
    const std::string& flag = options[0];
    const std::vector<std::string> parts = split(flag, ':');
    if (parts.size() < 2 || parts.size() > 4)
        throw std::invalid_argument("'" + flag + "' is not SLOT:DEVICE[:REV[:VENDOR]]");
    char* end = nullptr;
    errno = 0;
    // The slot is decimal, while the ids after it are hex.
    const unsigned long slot = parts[0].empty() ? 99 : std::strtoul(parts[0].c_str(), &end, 10);
    if (parts[0].empty() || *end != '\0' || slot >= kernel::pci::kSlots)
        throw std::invalid_argument("bad slot '" + parts[0] + "' (0 to 15)");
    const auto device = static_cast<uint16_t>(parse_hex(parts[1], 0xFFFF, "device id"));
    std::optional<uint8_t> revision;
    std::optional<uint16_t> vendor;
    if (parts.size() > 2) revision = static_cast<uint8_t>(parse_hex(parts[2], 0xFF, "revision"));
    if (parts.size() > 3) vendor = static_cast<uint16_t>(parse_hex(parts[3], 0xFFFF, "vendor id"));
    SlotCard card;
    card.slot = static_cast<unsigned>(slot);
    card.config = config_for(device, revision, vendor);
    for (size_t i = 1; i < options.size(); ++i) {
        // Splits at the first equals sign, so a value may contain more of them.
        const size_t eq = options[i].find('=');
        const std::string key = options[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : options[i].substr(eq + 1);
        if (eq == std::string::npos || value.empty())
            throw std::invalid_argument("'" + options[i] + "' is not KEY=VALUE");
        if (key == "inputs")
            card.inputs = parse_input_signals(value);
        else if (key == "record")
            card.record = value;
        else if (key == "record_outputs")
            card.record_outputs = parse_outputs(value);
        else
            set_clock_option(card, key, value);
    }
    return card;
}

// Returns false for a key that is not its own, so a caller can try elsewhere; a bad value for its
// own key throws. Values are microseconds and stored as nanoseconds: 250 becomes 250,000.
bool set_flash_option(SlotCard& card, const std::string& key, const std::string& value) {
    if (key != "flash_erase_us" && key != "flash_program_us") return false;
    constexpr uint64_t kMaxUs = 100'000'000;
    uint64_t us = 0;
    // Nine characters are enough for the limit of 100,000,000 and keep us far from overflow. Once
    // ok turns false, no more digits are added.
    bool ok = !value.empty() && value.size() <= 9;
    for (char c : value) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) us = us * 10 + uint64_t(c - '0');
    }
    if (!ok || us > kMaxUs) throw std::invalid_argument("bad " + key + " '" + value + "' (0 to 100000000 microseconds)");
    const int64_t ns = static_cast<int64_t>(us) * 1000;
    if (key == "flash_erase_us")
        card.config.flash_erase_ns = ns;
    else
        card.config.flash_program_ns = ns;
    return true;
}

// The slot and ids are part of the name, so a card moved to another slot or given another revision
// gets a different file. Slot 3 with vendor 0x1234, device 0x4980 and revision 0x0A gives
// card-slot3-1234-4980-0A.flash.
std::string flash_file_name(unsigned slot, const CardConfig& config) {
    char name[64];
    std::snprintf(name, sizeof name, "card-slot%u-%04X-%04X-%02X.flash", slot, config.vendor_id, config.device_id,
                  config.revision);
    return name;
}

// Signals, recording and clocks are set before the bus gets the card, so it is complete when
// plugged. The first failure throws and the remaining cards are not plugged. With an empty root no
// flash file name is set here.
std::vector<std::shared_ptr<Card>> plug_cards(const std::vector<SlotCard>& cards, const std::filesystem::path& root) {
    std::vector<std::shared_ptr<Card>> out;
    // Shared by the whole loop, so that cards naming the same bus can be connected to one SyncBus.
    std::map<std::string, std::shared_ptr<SyncBus>> buses;
    for (const SlotCard& c : cards) {
        CardConfig config = c.config;
        if (!root.empty()) config.flash_file = (root / flash_file_name(c.slot, c.config)).string();
        auto card = std::make_shared<Card>(config);
        card->set_input_signals(c.inputs);
        if (!c.record.empty()) {
            try {
                record_outputs(*card, c.record, c.record_outputs);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error("slot " + std::to_string(c.slot) + ": " + e.what());
            }
        }
        connect_clocks(*card, c, buses);
        // The bus is given a copy of the shared pointer; the other is moved into the result below.
        const NTSTATUS st = kernel::pci::plug(c.slot, card);
        if (!NT_SUCCESS(st)) {
            char text[64];
            std::snprintf(text, sizeof text, "slot %u: the bus refused the card (0x%08X)", c.slot,
                          static_cast<unsigned>(st));
            throw std::runtime_error(text);
        }
        out.push_back(std::move(card));
    }
    return out;
}

// Lists the known models first, then the described cards, whose vendor or device may be unlisted.
// Each id appears once, at its first place.
std::vector<std::u16string> hardware_ids(const std::vector<SlotCard>& cards) {
    std::vector<std::u16string> ids;
    auto add = [&](uint16_t vendor, uint16_t device) {
        char text[32];
        std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", vendor, device);
        std::u16string id = base::to_u16(text);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (const Model& m : models()) add(kVendorId, m.device_id);
    for (const SlotCard& c : cards) add(c.config.vendor_id, c.config.device_id);
    return ids;
}

}  // namespace simcard
