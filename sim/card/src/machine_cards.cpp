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

namespace simcard {
namespace {

CardConfig config_for(uint16_t device, std::optional<uint8_t> revision, std::optional<uint16_t> vendor) {
    CardConfig c = CardConfig::for_model(device, revision ? *revision : -1);
    if (vendor) c.vendor_id = *vendor;
    return c;
}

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

}  // namespace

std::vector<SlotCard> described_cards(const machine::Description& description) {
    std::vector<SlotCard> out;
    for (const machine::CardEntry& e : description.cards) {
        if (e.model && !model_by_device(*e.model)) {
            char id[8];
            std::snprintf(id, sizeof id, "%04X", *e.model);
            throw machine::DescriptionError(description.document.source(), e.line,
                                            std::string("no card model has device id ") + id);
        }
        out.push_back(SlotCard{e.slot, config_for(e.model ? *e.model : *e.device, e.revision, e.vendor), {}, {}});
        for (const machine::IniEntry& c : e.clocks) try {
                set_clock_option(out.back(), c.key, c.value);
            } catch (const std::invalid_argument& x) {
                throw machine::DescriptionError(description.document.source(), c.line, x.what());
            }
    }
    return out;
}

SlotCard parse_card_flag(const std::string& text) {
    const size_t comma = text.find(',');
    const std::string flag = text.substr(0, comma);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = flag.find(':', start);
        parts.push_back(flag.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 4)
        throw std::invalid_argument("'" + flag + "' is not SLOT:DEVICE[:REV[:VENDOR]]");
    char* end = nullptr;
    errno = 0;
    const unsigned long slot = parts[0].empty() ? 99 : std::strtoul(parts[0].c_str(), &end, 10);
    if (parts[0].empty() || *end != '\0' || slot >= kernel::pci::kSlots)
        throw std::invalid_argument("bad slot '" + parts[0] + "' (0 to 15)");
    const auto device = static_cast<uint16_t>(parse_hex(parts[1], 0xFFFF, "device id"));
    std::optional<uint8_t> revision;
    std::optional<uint16_t> vendor;
    if (parts.size() > 2) revision = static_cast<uint8_t>(parse_hex(parts[2], 0xFF, "revision"));
    if (parts.size() > 3) vendor = static_cast<uint16_t>(parse_hex(parts[3], 0xFFFF, "vendor id"));
    SlotCard card{static_cast<unsigned>(slot), config_for(device, revision, vendor), {}, {}};
    for (size_t at = comma; at != std::string::npos;) {
        const size_t next = text.find(',', at + 1);
        const std::string option = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t eq = option.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("'" + option + "' is not KEY=VALUE");
        set_clock_option(card, option.substr(0, eq), option.substr(eq + 1));
        at = next;
    }
    return card;
}

std::vector<std::shared_ptr<Card>> plug_cards(const std::vector<SlotCard>& cards) {
    std::vector<std::shared_ptr<Card>> out;
    std::map<std::string, std::shared_ptr<SyncBus>> buses;
    for (const SlotCard& c : cards) {
        auto card = std::make_shared<Card>(c.config);
        connect_clocks(*card, c, buses);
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
