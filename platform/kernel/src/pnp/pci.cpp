// The PCI bus: slots, resource assignment, the bus driver and its physical
// device objects.
#include "kernel/pci.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "kernel/hal.h"
#include "kernel/interrupt.h"
#include "kernel/io_interface.h"
#include "kernel/pnp.h"
#include "pnp/pnp_internal.h"
#include "kernel/interrupt_control.h"
#include "kernel/hal_control.h"

namespace kernel::pci {
namespace {

constexpr ULONG kPdoMagic = 0x50434950;  // "PCIP"

struct PdoExtension {
    ULONG magic;
    unsigned slot;
};

class BarHandler : public hal::IoSpaceHandler {
public:
    BarHandler(std::shared_ptr<Function> f, unsigned bar) : function_(std::move(f)), bar_(bar) {}
    uint32_t io_read(uint64_t offset, unsigned size) override { return function_->mmio_read(bar_, offset, size); }
    void io_write(uint64_t offset, unsigned size, uint32_t value) override {
        function_->mmio_write(bar_, offset, size, value);
    }

private:
    std::shared_ptr<Function> function_;
    unsigned bar_;
};

struct Slot {
    std::shared_ptr<Function> function;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instance_id;
    std::array<uint64_t, 6> bars{};
    unsigned bar_count = 0;
    ULONG line = 0;
    ULONG vector = 0;
    bool gone = false;     // pulled out: configuration reads all ones
    bool leaving = false;  // taken out: its REMOVE_DEVICE deletes the device object
};

struct State {
    std::mutex lock;
    std::array<Slot, kSlots> slots;
    PDRIVER_OBJECT driver = nullptr;
};

State& state() {
    static State* s = new State;
    return *s;
}

std::u16string hex(const char* format, unsigned long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    return base::to_u16(buf);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS config_access(unsigned slot, PIO_STACK_LOCATION sl, bool write, ULONG_PTR* moved) {
    const auto& p = sl->Parameters.ReadWriteConfig;
    if (p.WhichSpace != PCI_WHICHSPACE_CONFIG) return STATUS_NOT_SUPPORTED;
    if (!p.Buffer || p.Offset > PCI_CONFIG_SPACE_LENGTH || p.Length > PCI_CONFIG_SPACE_LENGTH - p.Offset)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Function> f;
    bool gone;
    {
        State& s = state();
        std::lock_guard g(s.lock);
        f = s.slots[slot].function;
        gone = s.slots[slot].gone || !f;
    }
    if (gone) {
        if (!write) std::memset(p.Buffer, 0xFF, p.Length);
    } else if (write) {
        f->config_write(p.Offset, p.Buffer, p.Length);
    } else {
        f->config_read(p.Offset, p.Buffer, p.Length);
    }
    *moved = p.Length;
    return STATUS_SUCCESS;
}

// The slot's function leaves: the bus stops decoding it and its pin.
void detach_locked(Slot& slot) {
    for (unsigned b = 0; b < slot.bar_count; ++b) hal::unregister_io_space(slot.bars[b]);
    if (slot.function) {
        slot.function->connect_interrupt_pin(nullptr);
        interrupts::set_line(slot.vector, reinterpret_cast<uintptr_t>(slot.function.get()), false);
        slot.function->detached();
    }
    slot.gone = true;
}

NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG: {
            ULONG_PTR moved = 0;
            const NTSTATUS st = config_access(ext->slot, sl, sl->MinorFunction == IRP_MN_WRITE_CONFIG, &moved);
            return complete(irp, st, moved);
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return complete(irp, STATUS_SUCCESS);
        default: {
            const NTSTATUS st = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return st;
        }
    }
}

NTSTATUS PdoOther(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP || major == IRP_MJ_POWER)
        return complete(irp, STATUS_SUCCESS);
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

void PciUnload(PDRIVER_OBJECT) {}

NTSTATUS PciEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = PdoOther;
    driver->MajorFunction[IRP_MJ_PNP] = PdoPnp;
    driver->DriverUnload = PciUnload;
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT bus_driver() {
    State& s = state();
    if (s.driver) return s.driver;
    PDRIVER_OBJECT d = io::find_driver(u"pci");
    if (!d && NT_SUCCESS(io::load_driver(u"pci", PciEntry))) d = io::find_driver(u"pci");
    s.driver = d;
    return d;
}

std::vector<UCHAR> resource_list(const Slot& slot, const std::shared_ptr<Function>& f, bool translated) {
    const ULONG count = slot.bar_count + 1;
    std::vector<UCHAR> bytes(CmResourceListSize(count));
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data());
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = PCIBus;
    full.BusNumber = 0;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = count;
    for (unsigned b = 0; b < slot.bar_count; ++b) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR& d = *CmPartialDescriptor(list, b);
        d.Type = CmResourceTypeMemory;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
        d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(slot.bars[b]);
        d.u.Memory.Length = static_cast<ULONG>(f->bar_size(b));
    }
    CM_PARTIAL_RESOURCE_DESCRIPTOR& irq = *CmPartialDescriptor(list, slot.bar_count);
    irq.Type = CmResourceTypeInterrupt;
    irq.ShareDisposition = CmResourceShareShared;
    irq.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    irq.u.Interrupt.Level = translated ? kDeviceIrql : slot.line;
    irq.u.Interrupt.Vector = translated ? slot.vector : slot.line;
    irq.u.Interrupt.Affinity = 1;
    return bytes;
}

template <class T>
T config_value(Function& f, uint32_t offset) {
    T v{};
    f.config_read(offset, &v, sizeof v);
    return v;
}

}  // namespace

PinEvent::PinEvent() { interrupts::begin_pin_event(); }
PinEvent::~PinEvent() { interrupts::end_pin_event(); }

NTSTATUS plug(unsigned slot_number, std::shared_ptr<Function> function) {
    require_passive("kernel::pci::plug");
    if (slot_number >= kSlots || !function || function->bar_count() > 6) return STATUS_INVALID_PARAMETER;
    for (unsigned b = 0; b < function->bar_count(); ++b) {
        const uint64_t size = function->bar_size(b);
        if (!size || size > kBarWindow || (size & (size - 1)) || !function->bar_memory(b))
            return STATUS_INVALID_PARAMETER;
    }
    if (function->bar_count() > kSlotWindow / kBarWindow) return STATUS_INVALID_PARAMETER;
    State& s = state();
    pnp::Arrival arrival;
    {
        std::lock_guard g(s.lock);
        Slot& slot = s.slots[slot_number];
        if (slot.function) return STATUS_DEVICE_BUSY;
        PDRIVER_OBJECT driver = bus_driver();
        if (!driver) return STATUS_INSUFFICIENT_RESOURCES;
        slot = Slot{};
        function->attached();
        slot.function = function;
        slot.bar_count = function->bar_count();
        slot.line = kFirstLine + slot_number % 4;
        slot.vector = kVectorBase + slot.line;

        // What firmware does: BARs, interrupt line, memory decoding and bus mastering.
        for (unsigned b = 0; b < slot.bar_count; ++b) {
            slot.bars[b] = kBarWindowBase + slot_number * kSlotWindow + b * kBarWindow;
            const uint32_t bar = static_cast<uint32_t>(slot.bars[b]);
            function->config_write(0x10 + 4 * b, &bar, 4);
            hal::register_io_space(hal::IoSpace{slot.bars[b], function->bar_size(b), function->bar_memory(b),
                                                std::make_shared<BarHandler>(function, b)});
        }
        const UCHAR line = static_cast<UCHAR>(slot.line);
        function->config_write(0x3C, &line, 1);
        const USHORT command = 0x0006;
        function->config_write(0x04, &command, 2);
        interrupts::declare_line(slot.vector, kDeviceIrql);
        const ULONG vector = slot.vector;
        const auto source = reinterpret_cast<uintptr_t>(function.get());
        function->connect_interrupt_pin(
            [vector, source](bool asserted) { interrupts::set_line(vector, source, asserted); });

        const unsigned long ven = config_value<USHORT>(*function, 0x00);
        const unsigned long dev = config_value<USHORT>(*function, 0x02);
        const unsigned long rev = config_value<UCHAR>(*function, 0x08);
        const unsigned long cls = config_value<ULONG>(*function, 0x08) >> 8;
        const unsigned long subsys =
            (static_cast<unsigned long>(config_value<USHORT>(*function, 0x2E)) << 16) | config_value<USHORT>(*function, 0x2C);
        const std::u16string vd = hex("PCI\\VEN_%04lX", ven) + hex("&DEV_%04lX", dev);
        const std::u16string ss = hex("&SUBSYS_%08lX", subsys);
        const std::u16string rv = hex("&REV_%02lX", rev);
        arrival.hardware_ids = {vd + ss + rv, vd + ss, vd + rv, vd, hex("PCI\\VEN_%04lX", ven) + hex("&CC_%06lX", cls),
                                hex("PCI\\CC_%04lX", cls >> 8)};
        slot.instance_id = vd + ss + rv + hex("\\3&2411e6fe&0&%02lX", slot_number * 8ul);

        PDEVICE_OBJECT pdo = nullptr;
        NTSTATUS st = IoCreateDevice(driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
        if (!NT_SUCCESS(st)) {
            detach_locked(slot);
            slot = Slot{};
            return st;
        }
        auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
        ext->magic = kPdoMagic;
        ext->slot = slot_number;
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        io::set_device_instance(pdo, slot.instance_id);
        slot.pdo = pdo;
        arrival.pdo = pdo;
        arrival.raw = resource_list(slot, function, false);
        arrival.translated = resource_list(slot, function, true);
    }
    pnp::device_arrived(arrival);
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS take_out(unsigned slot_number, bool surprise) {
    require_passive("kernel::pci::unplug");
    if (slot_number >= kSlots) return STATUS_INVALID_PARAMETER;
    State& s = state();
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard g(s.lock);
        Slot& slot = s.slots[slot_number];
        if (!slot.function || !slot.pdo || slot.leaving) return STATUS_NO_SUCH_DEVICE;
        pdo = slot.pdo;
        slot.leaving = true;
        if (surprise) detach_locked(slot);
    }
    if (surprise) {
        pnp::surprise_removed(pdo);  // its REMOVE_DEVICE may wait for open handles
        return STATUS_SUCCESS;
    }
    const NTSTATUS st = pnp::eject(pdo);
    if (!NT_SUCCESS(st)) {
        std::lock_guard g(s.lock);
        s.slots[slot_number].leaving = false;
    }
    return st;
}

}  // namespace

NTSTATUS unplug(unsigned slot) { return take_out(slot, false); }
NTSTATUS surprise_unplug(unsigned slot) { return take_out(slot, true); }

std::vector<SlotInfo> slots() {
    State& s = state();
    std::lock_guard g(s.lock);
    std::vector<SlotInfo> out;
    for (unsigned i = 0; i < kSlots; ++i) {
        const Slot& sl = s.slots[i];
        if (!sl.function) continue;
        SlotInfo info;
        info.slot = i;
        info.function = sl.function;
        info.pdo = sl.pdo;
        info.instance_id = sl.instance_id;
        for (unsigned b = 0; b < 6; ++b) info.bar_address[b] = sl.bars[b];
        info.line = sl.line;
        info.vector = sl.vector;
        out.push_back(std::move(info));
    }
    return out;
}

std::shared_ptr<Function> function_of(PDEVICE_OBJECT pdo) {
    State& s = state();
    std::lock_guard g(s.lock);
    for (const Slot& sl : s.slots)
        if (sl.pdo && sl.pdo == pdo) return sl.function;
    return nullptr;
}

void reset() {
    State& s = state();
    std::lock_guard g(s.lock);
    for (Slot& slot : s.slots) {
        if (!slot.function) continue;
        detach_locked(slot);
        if (slot.pdo) IoDeleteDevice(slot.pdo);
        slot = Slot{};
    }
    if (s.driver) io::unload_driver(u"pci");
    s.driver = nullptr;
}

}  // namespace kernel::pci

namespace kernel {

void pci_device_removed(PDEVICE_OBJECT pdo) {
    auto& s = pci::state();
    {
        std::lock_guard g(s.lock);
        pci::Slot* slot = nullptr;
        for (auto& sl : s.slots)
            if (sl.pdo == pdo && sl.leaving) slot = &sl;
        if (!slot) return;
        if (!slot->gone) pci::detach_locked(*slot);
        *slot = pci::Slot{};
    }
    IoDeleteDevice(pdo);
}

void pci_forget() {
    auto& s = pci::state();
    std::lock_guard g(s.lock);
    for (auto& slot : s.slots) {
        if (slot.function) slot.function->connect_interrupt_pin(nullptr);
        slot = pci::Slot{};
    }
    s.driver = nullptr;
}

}  // namespace kernel
