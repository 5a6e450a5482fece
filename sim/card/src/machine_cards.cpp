#include "simcard/machine_cards.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "kernel/io_interface.h"
#include "kernel/ob.h"
#include "kernel/pnp.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "portcls/ports.h"
#include "portcls/subdevice.h"
#include "simcard/models.h"
#include "portcls/pc_control.h"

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
        out.push_back(SlotCard{e.slot, config_for(e.model ? *e.model : *e.device, e.revision, e.vendor)});
    }
    return out;
}

SlotCard parse_card_flag(const std::string& flag) {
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
    return SlotCard{static_cast<unsigned>(slot), config_for(device, revision, vendor)};
}

std::vector<std::shared_ptr<Card>> plug_cards(const std::vector<SlotCard>& cards) {
    std::vector<std::shared_ptr<Card>> out;
    for (const SlotCard& c : cards) {
        auto card = std::make_shared<Card>(c.config);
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

}  // namespace simcard

namespace simcard {
namespace {

std::string hex_id(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::u16string mangled(std::u16string s) {
    for (auto& c : s)
        if (c == u'\\') c = u'#';
    return base::upcase(s);
}

// name = value lines of the "State" sub-key of the interface.
void report_state(std::ostringstream& o, const std::u16string& link) {
    std::u16string l = link;
    UNICODE_STRING u{static_cast<USHORT>(l.size() * 2), static_cast<USHORT>(l.size() * 2), l.data()};
    HANDLE parent = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&u, KEY_READ, &parent))) return;
    UNICODE_STRING sub;
    RtlInitUnicodeString(&sub, u"State");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE key = nullptr;
    const bool open = NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa));
    ZwClose(parent);
    if (!open) {
        o << "    no recorded outcome\n";
        return;
    }
    alignas(8) UCHAR buffer[1024];
    ULONG length = 0;
    for (ULONG i = 0;; ++i) {
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        if (!NT_SUCCESS(ZwEnumerateValueKey(key, i, KeyValueFullInformation, info, sizeof buffer, &length))) break;
        const std::u16string name(info->Name, info->NameLength / 2);
        const UCHAR* data = buffer + info->DataOffset;
        o << "    " << base::to_utf8(name) << " = ";
        if (info->Type == REG_DWORD && info->DataLength == 4) {
            LONG v;
            std::memcpy(&v, data, 4);
            o << v;
            if (v < 0 || v > 0xFFFF) o << hex_id(" (0x%08X)", static_cast<unsigned>(v));
        } else if (info->Type == REG_SZ) {
            std::u16string t(info->DataLength / 2, u'\0');
            std::memcpy(t.data(), data, t.size() * 2);
            while (!t.empty() && t.back() == u'\0') t.pop_back();
            o << '"' << base::to_utf8(t) << '"';
        } else {
            for (ULONG b = 0; b < info->DataLength; ++b) o << hex_id(b ? " %02X" : "%02X", data[b]);
        }
        o << "\n";
    }
    ZwClose(key);
}

// The REG_SZ value of an interface's key, or "".
std::u16string interface_string(const std::u16string& link, const char16_t* name) {
    std::u16string l = link;
    UNICODE_STRING u{static_cast<USHORT>(l.size() * 2), static_cast<USHORT>(l.size() * 2), l.data()};
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&u, KEY_READ, &key))) return {};
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    alignas(8) UCHAR buffer[512];
    ULONG length = 0;
    std::u16string t;
    if (NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &length))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        if (info->Type == REG_SZ) {
            t.assign(info->DataLength / 2, u'\0');
            std::memcpy(t.data(), info->Data, t.size() * 2);
            while (!t.empty() && t.back() == u'\0') t.pop_back();
        }
    }
    ZwClose(key);
    return t;
}

// The port-class subdevices registered on the card's device, with the name
// Windows shows for each.
void report_subdevices(std::ostringstream& o, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    for (const auto& name : pc::registered_subdevices(top)) {
        const auto links = pc::subdevice_interfaces(top, name);
        o << "    subdevice " << base::to_utf8(name);
        if (!links.empty()) o << " = \"" << base::to_utf8(interface_string(links[0], u"FriendlyName")) << '"';
        o << "\n";
    }
    ObDereferenceObject(top);
}

}  // namespace

std::vector<std::u16string> hardware_ids(const std::vector<SlotCard>& cards) {
    std::vector<std::u16string> ids;
    auto add = [&](uint16_t vendor, uint16_t device) {
        std::u16string id = base::to_u16(hex_id("PCI\\VEN_%04X", vendor) + hex_id("&DEV_%04X", device));
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (const Model& m : models()) add(kVendorId, m.device_id);
    for (const SlotCard& c : cards) add(c.config.vendor_id, c.config.device_id);
    return ids;
}

std::string card_report(const GUID& interface_class) {
    std::ostringstream o;
    const auto slots = kernel::pci::slots();
    o << "cards:" << (slots.empty() ? " none" : "") << "\n";
    const auto interfaces = kernel::io::interfaces(interface_class);
    for (const auto& s : slots) {
        uint8_t cfg[9] = {};
        s.function->config_read(0, cfg, sizeof cfg);
        const auto node = kernel::pnp::device(s.pdo);
        o << "  slot " << s.slot << ": " << hex_id("vendor %04X", cfg[0] | cfg[1] << 8)
          << hex_id(" device %04X", cfg[2] | cfg[3] << 8) << hex_id(" revision %02X", cfg[8]) << ", "
          << kernel::pnp::state_name(node.state) << hex_id(" (0x%08X)", static_cast<unsigned>(node.status)) << "\n";
        for (const auto& i : interfaces)
            if (mangled(i.symbolic_link).find(mangled(s.instance_id)) != std::u16string::npos)
                report_state(o, i.symbolic_link);
        report_subdevices(o, s.pdo);
    }
    return o.str();
}

}  // namespace simcard
