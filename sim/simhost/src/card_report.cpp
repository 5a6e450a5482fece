/*
 * Writes the cards as indented text, gathered through the kernel interfaces a driver would use.
 * For each PCI slot it takes the identity from configuration space and the state from Plug and
 * Play, then the recorded values of the interfaces that belong to the card, then its port-class
 * subdevices with their friendly names. Nothing is kept between calls, and each helper releases
 * the keys or object references it obtained.
 */
#include "simhost/card_report.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/text.h"
#include "kernel/io_interface.h"
#include "kernel/ob.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "portcls/ports.h"
#include "portcls/pc_control.h"
#include "portcls/subdevice.h"

namespace sim {
namespace {

// format must take exactly one unsigned value; text beyond 31 characters is cut off.
std::string hex_id(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Symbolic links carry '#' where instance ids have a backslash, and their case may differ.
// Bringing both to one form makes them comparable: "pci\dev\0" becomes "PCI#DEV#0".
std::u16string mangled(std::u16string s) {
    for (auto& c : s)
        if (c == u'\\') c = u'#';
    return base::upcase(s);
}

// name = value lines of the "State" sub-key of the interface.
void report_state(std::ostringstream& o, const std::u16string& link) {
    std::u16string l = link;
    // UNICODE_STRING counts bytes, not characters, so a link of 40 characters has length 80. It
    // also wants a writable pointer, hence the copy.
    UNICODE_STRING u{static_cast<USHORT>(l.size() * 2), static_cast<USHORT>(l.size() * 2), l.data()};
    HANDLE parent = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&u, KEY_READ, &parent))) return;
    UNICODE_STRING sub;
    RtlInitUnicodeString(&sub, u"State");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE key = nullptr;
    const bool open = NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa));
    // Closed before the result is looked at, so that both ways on release it; the opened sub-key
    // does not depend on it.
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
        // NameLength is in bytes and the name has no terminator, so its length must be given.
        const std::u16string name(info->Name, info->NameLength / 2);
        // DataOffset counts from the start of the structure, which is the start of buffer.
        const UCHAR* data = buffer + info->DataOffset;
        o << "    " << base::to_utf8(name) << " = ";
        if (info->Type == REG_DWORD && info->DataLength == 4) {
            LONG v;
            std::memcpy(&v, data, 4);
            o << v;
            // Small values stay decimal, while those that may be a status or flags get hex as
            // well: 65536 prints as "65536 (0x00010000)" and -1073741823 adds (0xC0000001).
            if (v < 0 || v > 0xFFFF) o << hex_id(" (0x%08X)", static_cast<unsigned>(v));
        } else if (info->Type == REG_SZ) {
            // Halving drops an odd last byte, so the copy never reads past the data. Terminators
            // stored with the string are then trimmed.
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
    // A missing value, a failed query and another type all leave t empty, and the key is closed on
    // each of these ways.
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
    // The subdevices are looked up on the top of the device stack, not on the bus's own object.
    // The call takes a reference, which the end of this function gives back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    for (const auto& name : pc::registered_subdevices(top)) {
        const auto links = pc::subdevice_interfaces(top, name);
        o << "    subdevice " << base::to_utf8(name);
        // The first interface supplies the name shown; a subdevice without interfaces is listed by
        // its own name alone.
        if (!links.empty()) o << " = \"" << base::to_utf8(interface_string(links[0], u"FriendlyName")) << '"';
        o << "\n";
    }
    ObDereferenceObject(top);
}

}  // namespace

std::string card_report(const GUID& interface_class) {
    std::ostringstream o;
    const auto slots = kernel::pci::slots();
    o << "cards:" << (slots.empty() ? " none" : "") << "\n";
    const auto interfaces = kernel::io::interfaces(interface_class);
    for (const auto& s : slots) {
        // Nine bytes reach just as far as the revision at offset 8. Vendor and device are
        // little-endian, so the bytes 34 12 print as 1234.
        uint8_t cfg[9] = {};
        s.function->config_read(0, cfg, sizeof cfg);
        const auto node = kernel::pnp::device(s.pdo);
        o << "  slot " << s.slot << ": " << hex_id("vendor %04X", cfg[0] | cfg[1] << 8)
          << hex_id(" device %04X", cfg[2] | cfg[3] << 8) << hex_id(" revision %02X", cfg[8]) << ", "
          << kernel::pnp::state_name(node.state) << hex_id(" (0x%08X)", static_cast<unsigned>(node.status)) << "\n";
        // An interface belongs to the card when its link contains the card's instance id. Several
        // can match, and each then adds its own recorded values.
        for (const auto& i : interfaces)
            if (mangled(i.symbolic_link).find(mangled(s.instance_id)) != std::u16string::npos)
                report_state(o, i.symbolic_link);
        report_subdevices(o, s.pdo);
    }
    return o.str();
}

}  // namespace sim
