// Subdevice registration, the device interfaces of registered ports, and
// the registration log.
#include "internal.h"
#include "ks_objects.h"
#include "kernel/io_interface.h"
#include "kernel/rtl.h"
#include "portcls/subdevice.h"
#include "portcls/pc_control.h"

namespace pc {
namespace {

// Keeps a fixed table of named objects for each port-class device and ties the ports among them to
// enabled device interfaces. Registration claims the port, reserves a slot as pending, makes the
// interfaces without the table lock and then publishes the slot; lookups skip slots that are still
// pending. Removal empties the slot under the lock and ends the registration afterwards. A slot
// owns one reference to its object and the array of links, while its port pointer is borrowed and
// lives on that reference. Registration attempts, failed ones too, and completed removals go to
// one process-wide log.
RecordLog<SubdeviceEvent>& log() {
    static auto* l = new RecordLog<SubdeviceEvent>;
    return *l;
}

void record(PDEVICE_OBJECT device, std::u16string name, SubdeviceAction action, NTSTATUS status) {
    PortClassExtension* ext = extension_of(device);
    SubdeviceEvent e{device, ext ? kernel::io::device_instance(ext->pdo) : std::u16string(), std::move(name), action,
                     status};
    log().add(std::move(e));
}

// The port-class side of an object, with a reference; nullptr for an
// object that is not one of our ports.
IPortClassPort* port_of(PUNKNOWN unknown) {
    PVOID p = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortClassPort, &p))) return nullptr;
    return static_cast<IPortClassPort*>(p);
}

void drop_links(PUNICODE_STRING links, ULONG count) {
    if (!links) return;
    for (ULONG i = 0; i < count; ++i) {
        IoSetDeviceInterfaceState(&links[i], FALSE);
        RtlFreeUnicodeString(&links[i]);
    }
    ExFreePoolWithTag(links, kTagLinks);
}

// Registers and enables the interface of each category of the filter
// (KSCATEGORY_AUDIO without any) with the name as reference string. On a
// failure nothing stays enabled and the failure is returned.
NTSTATUS make_links(PDEVICE_OBJECT pdo, const PCFILTER_DESCRIPTOR* filter, PCWSTR name, PUNICODE_STRING* out,
                    ULONG* out_count) {
    const bool listed = filter->CategoryCount && filter->Categories;
    const GUID* categories = listed ? filter->Categories : &KSCATEGORY_AUDIO;
    // n is only the capacity: categories {A, B, A} allocate three entries, and the loop skips the
    // second A and leaves made at 2.
    const ULONG n = listed ? filter->CategoryCount : 1;
    auto* links =
        static_cast<PUNICODE_STRING>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(UNICODE_STRING) * n, kTagLinks));
    if (!links) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    NTSTATUS st = STATUS_SUCCESS;
    ULONG made = 0;
    for (ULONG i = 0; i < n && NT_SUCCESS(st); ++i) {
        bool repeated = false;  // a category listed twice has its interface already
        for (ULONG j = 0; j < i; ++j) repeated = repeated || categories[j] == categories[i];
        if (repeated) continue;
        st = IoRegisterDeviceInterface(pdo, &categories[i], &reference, &links[made]);
        // made goes up whatever the enable returns, so a link that was registered but could not be
        // enabled is still freed by drop_links.
        if (NT_SUCCESS(st)) st = IoSetDeviceInterfaceState(&links[made++], TRUE);
    }
    if (!NT_SUCCESS(st)) {
        drop_links(links, made);
        return st;
    }
    *out = links;
    *out_count = made;
    return STATUS_SUCCESS;
}

// A registration taken out of the table, ended outside the table lock
// (the I/O manager, the port and the object's Release may call back).
struct Ended {
    std::u16string name;
    PUNKNOWN unknown = nullptr;
    IPortClassPort* port = nullptr;
    PUNICODE_STRING links = nullptr;
    ULONG link_count = 0;
};

// The caller holds the table lock. The object reference and the links move to the result, and the
// emptied slot can be reserved again at once.
Ended take_locked(SubdeviceSlot& slot) {
    Ended e{slot.name, slot.unknown, slot.port, slot.links, slot.link_count};
    slot = SubdeviceSlot{};
    return e;
}

// e.unknown must not be null. Its reference is what keeps e.port valid, so the port is told before
// Release; the links are disabled before either.
void end(PDEVICE_OBJECT device, Ended e, SubdeviceAction action) {
    drop_links(e.links, e.link_count);
    if (e.port) e.port->registration_ended();
    e.unknown->Release();
    record(device, std::move(e.name), action, STATUS_SUCCESS);
}

bool registered(const SubdeviceSlot& s) { return s.unknown && !s.pending; }

// Reserves a free slot for the name and the object (whose reference the
// caller took); pending while a port's interfaces are being made.
SubdeviceSlot* reserve(PortClassExtension* ext, const std::u16string& name, PUNKNOWN unknown, bool pending,
                       NTSTATUS* status) {
    // status must come in as success. A pending slot counts as taken and its name as used, so two
    // registrations of one name cannot both get through. The caller has made sure that the name
    // and its terminator fit.
    TableLock g(ext);
    SubdeviceSlot* slot = nullptr;
    for (ULONG i = 0; i < ext->max_objects; ++i) {
        SubdeviceSlot& s = ext->subdevices[i];
        if (s.unknown && name == s.name) *status = STATUS_OBJECT_NAME_COLLISION;
        // The scan goes on after a free slot is found, since a later slot may hold the same name.
        // In a full table a repeated name gives the collision, not the lack of room.
        if (!s.unknown && !slot) slot = &s;
    }
    if (NT_SUCCESS(*status) && !slot) *status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(*status)) return nullptr;
    std::copy(name.begin(), name.end(), slot->name);
    slot->name[name.size()] = 0;
    slot->unknown = unknown;
    slot->pending = pending;
    return slot;
}

}  // namespace

NTSTATUS unregister_subdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) {
    PortClassExtension* ext = extension_of(device);
    if (!ext || !unknown) return STATUS_INVALID_PARAMETER;
    // A port is found through any of its interfaces.
    IPortClassPort* port = port_of(unknown);
    Ended e;
    {
        TableLock g(ext);
        for (ULONG i = 0; i < ext->max_objects && !e.unknown; ++i) {
            SubdeviceSlot& s = ext->subdevices[i];
            // An object that is not a port has to be passed by the very pointer it was registered
            // with. A registration that is still pending is not found.
            if (registered(s) && (port ? s.port == port : s.unknown == unknown)) e = take_locked(s);
        }
    }
    if (port) port->Release();
    if (!e.unknown) return STATUS_NOT_FOUND;
    end(device, std::move(e), SubdeviceAction::unregistered);
    return STATUS_SUCCESS;
}

void drop_subdevices(PDEVICE_OBJECT device) {
    PortClassExtension* ext = extension_of(device);
    if (!ext) return;
    for (ULONG i = 0; i < ext->max_objects; ++i) {
        Ended e;
        {
            TableLock g(ext);
            if (registered(ext->subdevices[i])) e = take_locked(ext->subdevices[i]);
        }
        if (e.unknown) end(device, std::move(e), SubdeviceAction::dropped_at_remove);
    }
}

std::vector<SubdeviceEvent> subdevice_log() { return log().records(); }

void clear_subdevice_log() { log().clear(); }

std::vector<std::u16string> registered_subdevices(PDEVICE_OBJECT device) {
    PortClassExtension* ext = extension_of(device);
    std::vector<std::u16string> out;
    if (!ext || !ext->subdevices) return out;
    TableLock g(ext);
    for (ULONG i = 0; i < ext->max_objects; ++i)
        if (registered(ext->subdevices[i])) out.emplace_back(ext->subdevices[i].name);
    return out;
}

std::vector<std::u16string> subdevice_interfaces(PDEVICE_OBJECT device, const std::u16string& name) {
    PortClassExtension* ext = extension_of(device);
    std::vector<std::u16string> out;
    if (!ext || !ext->subdevices) return out;
    TableLock g(ext);
    for (ULONG i = 0; i < ext->max_objects; ++i) {
        const SubdeviceSlot& s = ext->subdevices[i];
        if (!registered(s) || name != s.name) continue;
        // Length counts bytes without the terminator: 20 bytes become 10 characters. An object
        // that is not a port has no links and gives an empty list.
        for (ULONG k = 0; k < s.link_count; ++k)
            out.emplace_back(s.links[k].Buffer, s.links[k].Length / sizeof(WCHAR));
    }
    return out;
}

IPortClassPort* find_registered_port(PDEVICE_OBJECT device, const std::u16string& name) {
    PortClassExtension* ext = extension_of(device);
    if (!ext || name.empty()) return nullptr;
    TableLock g(ext);
    for (ULONG i = 0; i < ext->max_objects; ++i) {
        SubdeviceSlot& s = ext->subdevices[i];
        if (!s.unknown || s.pending || !s.port || name != std::u16string(s.name)) continue;
        // Taken under the lock, before an unregistration could drop the slot's reference; the
        // caller releases it.
        s.port->AddRef();
        return s.port;
    }
    return nullptr;
}

}  // namespace pc

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown) {
    kernel::require_passive("PcRegisterSubdevice");
    std::u16string name = Name ? std::u16string(Name) : std::u16string();
    pc::PortClassExtension* ext = pc::extension_of(DeviceObject);
    NTSTATUS st = STATUS_SUCCESS;
    pc::IPortClassPort* port = nullptr;
    const PCFILTER_DESCRIPTOR* filter = nullptr;
    if (!ext || !Unknown || name.empty() || name.size() >= pc::kMaxNameChars)
        st = STATUS_INVALID_PARAMETER;
    else if ((port = pc::port_of(Unknown)))
        st = port->claim_registration(&filter);
    const bool claimed = port && NT_SUCCESS(st);
    pc::SubdeviceSlot* slot = nullptr;
    if (NT_SUCCESS(st)) {
        // The slot's reference is taken first because an object that is not a port counts as
        // registered as soon as reserve returns, and another thread may then unregister it.
        Unknown->AddRef();
        slot = pc::reserve(ext, name, Unknown, claimed, &st);
        if (!slot) Unknown->Release();
    }
    if (slot && claimed) {
        PUNICODE_STRING links = nullptr;
        ULONG count = 0;
        st = pc::make_links(ext->pdo, filter, name.c_str(), &links, &count);
        // The port hears its name while the slot is still pending, so unregister_subdevice cannot
        // send registration_ended ahead of this.
        if (NT_SUCCESS(st)) port->registration_made(name.c_str());
        pc::TableLock g(ext);
        if (NT_SUCCESS(st)) {
            slot->port = port;
            slot->links = links;
            slot->link_count = count;
            slot->pending = FALSE;
        } else {
            *slot = pc::SubdeviceSlot{};
        }
    }
    // Gives back a claim that led to nothing, also when reserve found no slot. A refused claim
    // leaves claimed false and gets no such call.
    if (claimed && !NT_SUCCESS(st)) port->registration_made(nullptr);
    if (slot && !NT_SUCCESS(st)) Unknown->Release();
    if (port) port->Release();
    pc::record(DeviceObject, name, pc::SubdeviceAction::registered, st);
    return st;
}
