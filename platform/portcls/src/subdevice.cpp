// Subdevice registration and its log.
#include <mutex>

#include "internal.h"
#include "kernel/io_interface.h"
#include "portcls/subdevice.h"

namespace pc {
namespace {

struct Log {
    std::mutex lock;
    std::vector<SubdeviceEvent> events;
};

Log& log() {
    static Log* l = new Log;
    return *l;
}

void record(PDEVICE_OBJECT device, std::u16string name, SubdeviceAction action, NTSTATUS status) {
    PortClassExtension* ext = extension_of(device);
    SubdeviceEvent e{device, ext ? kernel::io::device_instance(ext->pdo) : std::u16string(), std::move(name), action,
                     status};
    std::lock_guard g(log().lock);
    log().events.push_back(std::move(e));
}

class TableLock {
public:
    explicit TableLock(PortClassExtension* ext) : ext_(ext) {
        KeWaitForSingleObject(&ext_->lock, Executive, KernelMode, FALSE, nullptr);
    }
    ~TableLock() { KeReleaseMutex(&ext_->lock, FALSE); }

private:
    PortClassExtension* ext_;
};

}  // namespace

NTSTATUS unregister_subdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) {
    PortClassExtension* ext = extension_of(device);
    if (!ext || !unknown) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    {
        TableLock g(ext);
        SubdeviceSlot* slot = nullptr;
        for (ULONG i = 0; i < ext->max_objects && !slot; ++i)
            if (ext->subdevices[i].unknown == unknown) slot = &ext->subdevices[i];
        if (!slot) return STATUS_NOT_FOUND;
        name = slot->name;
        slot->unknown = nullptr;
    }
    unknown->Release();
    record(device, name, SubdeviceAction::unregistered, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

void drop_subdevices(PDEVICE_OBJECT device) {
    PortClassExtension* ext = extension_of(device);
    if (!ext) return;
    for (ULONG i = 0; i < ext->max_objects; ++i) {
        PUNKNOWN unknown;
        std::u16string name;
        {
            TableLock g(ext);
            unknown = ext->subdevices[i].unknown;
            if (!unknown) continue;
            name = ext->subdevices[i].name;
            ext->subdevices[i].unknown = nullptr;
        }
        unknown->Release();
        record(device, name, SubdeviceAction::dropped_at_remove, STATUS_SUCCESS);
    }
}

std::vector<SubdeviceEvent> subdevice_log() {
    std::lock_guard g(log().lock);
    return log().events;
}

void clear_subdevice_log() {
    std::lock_guard g(log().lock);
    log().events.clear();
}

std::vector<std::u16string> registered_subdevices(PDEVICE_OBJECT device) {
    PortClassExtension* ext = extension_of(device);
    std::vector<std::u16string> out;
    if (!ext || !ext->subdevices) return out;
    TableLock g(ext);
    for (ULONG i = 0; i < ext->max_objects; ++i)
        if (ext->subdevices[i].unknown) out.emplace_back(ext->subdevices[i].name);
    return out;
}

}  // namespace pc

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown) {
    kernel::require_passive("PcRegisterSubdevice");
    std::u16string name = Name ? std::u16string(Name) : std::u16string();
    pc::PortClassExtension* ext = pc::extension_of(DeviceObject);
    NTSTATUS st = STATUS_SUCCESS;
    if (!ext || !Unknown || name.empty() || name.size() >= pc::kMaxNameChars) {
        st = STATUS_INVALID_PARAMETER;
    } else {
        pc::TableLock g(ext);
        pc::SubdeviceSlot* free_slot = nullptr;
        for (ULONG i = 0; i < ext->max_objects; ++i) {
            pc::SubdeviceSlot& s = ext->subdevices[i];
            if (s.unknown && name == s.name) st = STATUS_OBJECT_NAME_COLLISION;
            if (!s.unknown && !free_slot) free_slot = &s;
        }
        if (NT_SUCCESS(st) && !free_slot) st = STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(st)) {
            std::copy(name.begin(), name.end(), free_slot->name);
            free_slot->name[name.size()] = 0;
            free_slot->unknown = Unknown;
            Unknown->AddRef();
        }
    }
    pc::record(DeviceObject, name, pc::SubdeviceAction::registered, st);
    return st;
}
