// The port class's record in the first 512 bytes of an adapter device's
// extension, and the port class's own side of its port objects.
#pragma once

#include <mutex>
#include <vector>

#include "kernel/ex.h"
#include "kernel/io.h"
#include "portcls/adapter.h"
#include "portcls/ports.h"

namespace pc {

constexpr ULONG kExtensionMagic = 0x4C435050;  // "PPCL"
constexpr ULONG kTagObject = kernel::pool_tag("PcRl");
constexpr ULONG kTagTable = kernel::pool_tag("PcSd");
constexpr ULONG kTagPort = kernel::pool_tag("PcPt");
constexpr ULONG kTagLinks = kernel::pool_tag("PcIf");
constexpr size_t kMaxNameChars = 64;

// What the port class needs of a port object it registers. Found with
// QueryInterface(IID_IPortClassPort) (which adds a reference), so objects
// of adapters are never mistaken for ports.
inline constexpr GUID IID_IPortClassPort = {0x5C1E7A30, 0x4B1D, 0x4E8A, {0x9C, 0x61, 0x2F, 0x0D, 0x83, 0x7B, 0x45, 0xE2}};

struct KsPortSide;

struct IPortClassPort : public IUnknown {
    // The port's kernel-streaming side (borrowed, lives with the port).
    virtual KsPortSide* ks_side() = 0;
    // Claims an initialised port for a registration and gives the filter
    // descriptor of its miniport; STATUS_INVALID_DEVICE_REQUEST for a port
    // that is not initialised, or registered (or being registered) already.
    virtual NTSTATUS claim_registration(const PCFILTER_DESCRIPTOR** filter) = 0;
    // The claim's outcome: registered under name, or (nullptr) given up,
    // which leaves the port initialised.
    virtual void registration_made(PCWSTR name) = 0;
    // The registration ended: the port releases its miniport and its
    // service group; it cannot be registered again.
    virtual void registration_ended() = 0;
};

struct SubdeviceSlot {
    WCHAR name[kMaxNameChars];
    PUNKNOWN unknown;        // the registration's reference; nullptr: free
    IPortClassPort* port;    // borrowed (unknown holds the object); nullptr for other objects
    PUNICODE_STRING links;   // the interfaces registered for it (pool), link_count of them
    ULONG link_count;
    BOOLEAN pending;         // reserved while the interfaces are being registered
};

struct PortClassExtension {
    ULONG magic;
    ULONG max_objects;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT next_lower;
    PCPFNSTARTDEVICE start_device;
    SubdeviceSlot* subdevices;        // max_objects slots
    KMUTEX lock;                      // the subdevice table and the power management
    PADAPTERPOWERMANAGEMENT power;    // held until REMOVE_DEVICE
    BOOLEAN started;
};
static_assert(sizeof(PortClassExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The record of an adapter device, or nullptr for any other device.
inline PortClassExtension* extension_of(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceExtension) return nullptr;
    auto* e = static_cast<PortClassExtension*>(device->DeviceExtension);
    return e->magic == kExtensionMagic ? e : nullptr;
}

// A process-wide list of records that tests read (the subdevice and port
// event logs).
template <class Record>
class RecordLog {
public:
    void add(Record r) {
        std::lock_guard g(lock_);
        records_.push_back(std::move(r));
    }
    std::vector<Record> records() {
        std::lock_guard g(lock_);
        return records_;
    }
    void clear() {
        std::lock_guard g(lock_);
        records_.clear();
    }

private:
    std::mutex lock_;
    std::vector<Record> records_;
};

// Holds the device's table lock (a recursive kernel mutex) for a scope.
class TableLock {
public:
    explicit TableLock(PortClassExtension* ext) : ext_(ext) {
        KeWaitForSingleObject(&ext_->lock, Executive, KernelMode, FALSE, nullptr);
    }
    ~TableLock() { KeReleaseMutex(&ext_->lock, FALSE); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    PortClassExtension* ext_;
};

inline NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS pass_down(PortClassExtension* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->next_lower, irp);
}

// Sends the IRP down and takes it back once the stack below completed it;
// the caller completes it.
NTSTATUS forward_and_wait(PortClassExtension* ext, PIRP irp);

// Ends every registration of the device (REMOVE_DEVICE), logged.
void drop_subdevices(PDEVICE_OBJECT device);

// IRP_MJ_POWER of an adapter device.
NTSTATUS dispatch_power(PortClassExtension* ext, PIRP irp);
// Releases the registered power management (REMOVE_DEVICE).
void drop_power_management(PortClassExtension* ext);

}  // namespace pc
