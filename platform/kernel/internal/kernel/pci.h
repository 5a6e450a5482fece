// The PCI bus: slots that hold functions (the card model is one), the bus
// driver "\Driver\pci" whose physical device objects stand for them, and
// their configuration space.
//
//   auto card = std::make_shared<simcard::Card>(config);   // a kernel::pci::Function
//   kernel::pci::plug(2, card);         // resources assigned, PnP adds and starts it
//   kernel::pci::unplug(2);             // an orderly removal (eject): query-remove, then remove
//   kernel::pci::surprise_unplug(2);    // pulled out: surprise removal, then remove
//
// Resources, fixed per slot s (as firmware would assign them):
//   memory BAR b at 0xF0000000 + s x 0x200000 + b x 0x100000 (at most 1 MB, 32-bit);
//   the interrupt pin on line 16 + s % 4 (slots 0, 4, 8 and 12 share a line),
//   level-triggered and shared; translated: vector 0x30 + line at
//   kernel::kDeviceIrql, affinity 1.
// The bus writes the BAR addresses and the interrupt line into the
// function's configuration space when it is plugged.
//
// The physical device object answers IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG
// (PCI_WHICHSPACE_CONFIG, within the 256 bytes; Information = bytes moved)
// and the start, stop and removal requests; other PnP requests complete
// with the status they carry. Its instance id is
// "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr\3&2411e6fe&0&xx" with xx the
// slot's device number x 8 in hexadecimal. A function that was pulled out
// answers configuration reads with all ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/io.h"
#include "kernel/pcidef.h"


namespace kernel::pci {

constexpr unsigned kSlots = 16;
constexpr uint64_t kBarWindowBase = 0xF0000000;
constexpr uint64_t kSlotWindow = 0x200000;
constexpr uint64_t kBarWindow = 0x100000;
constexpr ULONG kFirstLine = 16;
constexpr ULONG kVectorBase = 0x30;

// A function's own event that may raise its pin (its sample clock firing,
// a stimulus a test applies to the model) runs inside a PinEvent, declared
// before the function takes its locks. An interrupt the event raised is
// serviced on the same thread when the event ends, after the function's
// locks are released, as a processor takes an interrupt on whatever thread
// it runs; a thread that may not take one (above PASSIVE_LEVEL, holding a
// spin lock, servicing an interrupt) leaves it to the interrupt processor.
// Pin changes outside an event always go to the interrupt processor.
class PinEvent {
public:
    PinEvent();
    ~PinEvent();
    PinEvent(const PinEvent&) = delete;
    PinEvent& operator=(const PinEvent&) = delete;
};

// A PCI function as the bus sees it.
class Function {
public:
    virtual ~Function() = default;
    // Configuration space (256 bytes); the function applies its own
    // read-only and BAR-sizing rules to writes.
    virtual void config_read(uint32_t offset, void* buffer, uint32_t length) = 0;
    virtual void config_write(uint32_t offset, const void* buffer, uint32_t length) = 0;
    // Memory BARs 0 .. bar_count() - 1: size (a power of two, at most 1 MB),
    // the memory that backs it, and the device's handling of an access.
    virtual unsigned bar_count() const = 0;
    virtual uint64_t bar_size(unsigned bar) const = 0;
    virtual void* bar_memory(unsigned bar) = 0;
    virtual uint32_t mmio_read(unsigned bar, uint64_t offset, unsigned size) = 0;
    virtual void mmio_write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) = 0;
    // The bus connects the function's interrupt pin (nullptr: disconnected).
    virtual void connect_interrupt_pin(std::function<void(bool asserted)> pin) = 0;
    // The function left the bus (pulled out, or removed after an eject).
    virtual void detached() {}
    // The function is put into a slot (again, after it left one).
    virtual void attached() {}
};

struct SlotInfo {
    unsigned slot = 0;
    std::shared_ptr<Function> function;
    PDEVICE_OBJECT pdo = nullptr;      // null once the PnP manager removed it
    std::u16string instance_id;
    uint64_t bar_address[6] = {};
    ULONG line = 0;
    ULONG vector = 0;
};

// STATUS_INVALID_PARAMETER for a slot out of range, a BAR larger than the
// window or a null function; STATUS_DEVICE_BUSY when the slot is taken.
// Returns when the PnP manager has added and started (or failed to start)
// the device; the start's outcome is in kernel::pnp::devices().
NTSTATUS plug(unsigned slot, std::shared_ptr<Function> function);
// An orderly removal: the PnP manager's query-remove (a driver may veto it:
// the status is then the veto's and the card stays) and remove; the slot
// is free afterwards. STATUS_NO_SUCH_DEVICE for an empty slot.
NTSTATUS unplug(unsigned slot);
// The card is pulled out: its memory and configuration read all ones at
// once, then surprise removal and removal. STATUS_NO_SUCH_DEVICE for an
// empty slot.
NTSTATUS surprise_unplug(unsigned slot);

std::vector<SlotInfo> slots();
// The function of a physical device object of the bus, or nullptr.
std::shared_ptr<Function> function_of(PDEVICE_OBJECT pdo);

// Machine shutdown (after the PnP manager removed every device): the bus
// forgets its slots and its driver object.
void reset();

}  // namespace kernel::pci
