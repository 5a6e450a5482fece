// The Plug and Play manager: device nodes, the installed-driver database and
// the PnP requests.
#include "kernel/pnp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "kernel/ex.h"
#include "kernel/hal.h"
#include "kernel/io_interface.h"
#include "kernel/pci.h"
#include "io/io_internal.h"
#include "pnp/pnp_internal.h"
#include "kernel/interrupt_control.h"
#include "kernel/hal_control.h"
#include "machine/clock.h"

namespace kernel::pnp {
namespace {

constexpr ULONG kTagResources = pool_tag("PnpR");

struct Node {
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instance_id;
    std::vector<std::u16string> hardware_ids;
    std::vector<UCHAR> raw;
    std::vector<UCHAR> translated;
    std::u16string service;
    DeviceState state = DeviceState::no_driver;
    NTSTATUS status = STATUS_SUCCESS;
    bool has_function_driver = false;  // AddDevice succeeded: REMOVE goes to its stack
    bool awaiting_close = false;       // surprise-removed; REMOVE when its files are closed
};

// The lock of the PnP operations. A thread waiting for it waits on the
// machine clock: an operation under way may sleep on that clock (a driver's
// unload does), and in auto mode the clock moves only while every attached
// thread waits, the one queued for the next operation included.
class OperationLock {
public:
    void lock() {
        std::unique_lock g(m_);
        machine::clock().wait_until(g, free_, machine::kNoDeadline, [this] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard g(m_);
            held_ = false;
        }
        free_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false;
};

struct State {
    OperationLock operations;  // one PnP operation at a time
    std::mutex lock;        // the data below
    std::vector<DriverRegistration> registrations;
    std::vector<std::shared_ptr<Node>> nodes;
    std::vector<std::u16string> leftovers;
};

State& state() {
    static State* s = new State;
    return *s;
}

std::shared_ptr<Node> find_node(PDEVICE_OBJECT pdo) {
    State& s = state();
    std::lock_guard g(s.lock);
    for (auto& n : s.nodes)
        if (n->pdo == pdo) return n;
    return nullptr;
}

void set_state(Node& n, DeviceState st, NTSTATUS status) {
    std::lock_guard g(state().lock);
    n.state = st;
    n.status = status;
}

// One PnP request to the top of the stack of pdo, waited for.
NTSTATUS send(PDEVICE_OBJECT pdo, UCHAR minor, PCM_RESOURCE_LIST raw = nullptr,
              PCM_RESOURCE_LIST translated = nullptr) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    const NTSTATUS status = kernel::io::send_irp(top, IRP_MJ_PNP, minor, [&](IO_STACK_LOCATION& sl) {
        sl.Parameters.StartDevice.AllocatedResources = raw;
        sl.Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
    ObDereferenceObject(top);
    return status;
}

PCM_RESOURCE_LIST pool_copy(const std::vector<UCHAR>& bytes) {
    if (bytes.empty()) return nullptr;
    auto* p = static_cast<PCM_RESOURCE_LIST>(ExAllocatePool2(POOL_FLAG_PAGED, bytes.size(), kTagResources));
    if (p) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

NTSTATUS start(Node& n) {
    PCM_RESOURCE_LIST raw = pool_copy(n.raw);
    PCM_RESOURCE_LIST translated = pool_copy(n.translated);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if ((raw || n.raw.empty()) && (translated || n.translated.empty()))
        status = send(n.pdo, IRP_MN_START_DEVICE, raw, translated);
    if (raw) ExFreePoolWithTag(raw, kTagResources);
    if (translated) ExFreePoolWithTag(translated, kTagResources);
    set_state(n, NT_SUCCESS(status) ? DeviceState::started : DeviceState::start_failed, status);
    return status;
}


bool g_defer_starts = false;

bool service_in_use(const std::u16string& service, const Node* except) {
    State& s = state();
    std::lock_guard g(s.lock);
    for (auto& n : s.nodes)
        if (n.get() != except && n->has_function_driver && base::upcase(n->service) == base::upcase(service))
            return true;
    return false;
}

// After the last node of a driver went: unload it unless it keeps devices.
void unload_if_unused(const std::u16string& service, const Node* gone) {
    if (service.empty() || service_in_use(service, gone)) return;
    PDRIVER_OBJECT d = io::find_driver(service);
    if (!d) return;
    if (d->DeviceObject) {
        State& s = state();
        std::lock_guard g(s.lock);
        s.leftovers.push_back(service);
        return;
    }
    io::unload_driver(service);
}

// The function driver's stack of a node goes (REMOVE_DEVICE); the node
// stays with the bus until the device leaves.
void remove_stack(const std::shared_ptr<Node>& n) {
    send(n->pdo, IRP_MN_REMOVE_DEVICE);
    n->has_function_driver = false;
    unload_if_unused(n->service, n.get());
}

// A failed start is followed by REMOVE_DEVICE, as Windows does.
NTSTATUS start_or_remove(const std::shared_ptr<Node>& n) {
    const NTSTATUS status = start(*n);
    if (!NT_SUCCESS(status)) remove_stack(n);
    return status;
}

void forget(const std::shared_ptr<Node>& n) {
    State& s = state();
    std::lock_guard g(s.lock);
    n->state = DeviceState::removed;
    s.nodes.erase(std::remove(s.nodes.begin(), s.nodes.end(), n), s.nodes.end());
}

// REMOVE_DEVICE to the node's stack, then the node goes.
void remove(const std::shared_ptr<Node>& n) {
    const NTSTATUS st = send(n->pdo, IRP_MN_REMOVE_DEVICE);
    set_state(*n, DeviceState::removed, st);
    pci_device_removed(n->pdo);
    const bool had_driver = n->has_function_driver;
    forget(n);
    if (had_driver) unload_if_unused(n->service, n.get());
}

bool matches(const DriverRegistration& r, const std::vector<std::u16string>& ids) {
    for (const auto& want : r.hardware_ids)
        for (const auto& have : ids)
            if (base::upcase(want) == base::upcase(have)) return true;
    return false;
}

}  // namespace

const char* state_name(DeviceState st) {
    switch (st) {
        case DeviceState::no_driver: return "no driver";
        case DeviceState::add_failed: return "add failed";
        case DeviceState::added: return "added";
        case DeviceState::start_failed: return "start failed";
        case DeviceState::started: return "started";
        case DeviceState::stopped: return "stopped";
        case DeviceState::surprise_removed: return "surprise removed";
        case DeviceState::removed: return "removed";
    }
    return "?";
}

void register_driver(DriverRegistration registration) {
    State& s = state();
    std::lock_guard g(s.lock);
    for (auto& r : s.registrations)
        if (base::upcase(r.service) == base::upcase(registration.service)) {
            r = std::move(registration);
            return;
        }
    s.registrations.push_back(std::move(registration));
}

void unregister_driver(std::u16string_view service) {
    State& s = state();
    std::lock_guard g(s.lock);
    const std::u16string key = base::upcase(std::u16string(service));
    s.registrations.erase(std::remove_if(s.registrations.begin(), s.registrations.end(),
                                         [&](auto& r) { return base::upcase(r.service) == key; }),
                          s.registrations.end());
}

std::vector<DeviceInfo> devices() {
    State& s = state();
    std::lock_guard g(s.lock);
    std::vector<DeviceInfo> out;
    for (auto& n : s.nodes) out.push_back(DeviceInfo{n->pdo, n->instance_id, n->service, n->state, n->status});
    return out;
}

DeviceInfo device(PDEVICE_OBJECT pdo) {
    State& s = state();
    std::lock_guard g(s.lock);
    for (auto& n : s.nodes)
        if (n->pdo == pdo) return DeviceInfo{n->pdo, n->instance_id, n->service, n->state, n->status};
    return DeviceInfo{pdo, {}, {}, DeviceState::removed, STATUS_NO_SUCH_DEVICE};
}

namespace {

// Loads the registration's driver when it is not loaded, then AddDevice and
// START_DEVICE; under the operations lock.
DeviceState attach_driver(const std::shared_ptr<Node>& n, const DriverRegistration& r) {
    const DriverRegistration* reg = &r;
    n->service = reg->service;
    PDRIVER_OBJECT driver = io::find_driver(reg->service);
    if (!driver) {
        const NTSTATUS st = io::load_driver(reg->service, reg->entry);
        driver = NT_SUCCESS(st) ? io::find_driver(reg->service) : nullptr;
        if (!driver) {
            set_state(*n, DeviceState::no_driver, NT_SUCCESS(st) ? STATUS_UNSUCCESSFUL : st);
            return DeviceState::no_driver;
        }
    }
    PDRIVER_ADD_DEVICE add = driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
    const NTSTATUS added = add ? add(driver, n->pdo) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(added)) {
        set_state(*n, DeviceState::add_failed, added);
        unload_if_unused(n->service, n.get());
        return DeviceState::add_failed;
    }
    n->has_function_driver = true;
    if (g_defer_starts) {
        set_state(*n, DeviceState::added, STATUS_SUCCESS);
        return DeviceState::added;
    }
    start_or_remove(n);
    return device(n->pdo).state;
}

}  // namespace

DeviceState device_arrived(const Arrival& arrival) {
    require_passive("device_arrived");
    State& s = state();
    std::lock_guard op(s.operations);
    auto n = std::make_shared<Node>();
    n->pdo = arrival.pdo;
    n->instance_id = io::device_instance(arrival.pdo);
    n->hardware_ids = arrival.hardware_ids;
    n->raw = arrival.raw;
    n->translated = arrival.translated;
    std::optional<DriverRegistration> reg;
    {
        std::lock_guard g(s.lock);
        s.nodes.push_back(n);
        for (auto& r : s.registrations)
            if (matches(r, n->hardware_ids)) {
                reg = r;
                break;
            }
    }
    if (!reg) return DeviceState::no_driver;
    return attach_driver(n, *reg);
}

size_t bind_driverless() {
    require_passive("bind_driverless");
    State& s = state();
    std::lock_guard op(s.operations);
    std::vector<std::pair<std::shared_ptr<Node>, DriverRegistration>> todo;
    {
        std::lock_guard g(s.lock);
        for (auto& n : s.nodes) {
            if (n->state != DeviceState::no_driver) continue;
            for (auto& r : s.registrations)
                if (matches(r, n->hardware_ids)) {
                    todo.emplace_back(n, r);
                    break;
                }
        }
    }
    size_t bound = 0;
    for (auto& [n, r] : todo)
        if (attach_driver(n, r) != DeviceState::no_driver) ++bound;
    return bound;
}

NTSTATUS eject(PDEVICE_OBJECT pdo) {
    require_passive("eject");
    State& s = state();
    std::lock_guard op(s.operations);
    auto n = find_node(pdo);
    if (!n) return STATUS_NO_SUCH_DEVICE;
    if (n->awaiting_close) return STATUS_DELETE_PENDING;
    if (pdo->ReferenceCount > 0) return STATUS_DEVICE_BUSY;  // a handle is open on it
    if (n->state == DeviceState::started || n->state == DeviceState::stopped || n->state == DeviceState::added) {
        const NTSTATUS q = send(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(q)) {
            send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            return q;
        }
    }
    remove(n);
    return STATUS_SUCCESS;
}

void surprise_removed(PDEVICE_OBJECT pdo) {
    require_passive("surprise_removed");
    State& s = state();
    std::lock_guard op(s.operations);
    auto n = find_node(pdo);
    if (!n || n->awaiting_close) return;
    if (n->state == DeviceState::started || n->state == DeviceState::added) send(pdo, IRP_MN_SURPRISE_REMOVAL);
    if (pdo->ReferenceCount > 0) {
        n->awaiting_close = true;
        set_state(*n, DeviceState::surprise_removed, STATUS_SUCCESS);
        return;
    }
    remove(n);
}

namespace {
std::atomic<LateRemovalHook> g_late_removal_hook{nullptr};

// The I/O manager's worker: a device's last file object went.
void last_file_closed(PDEVICE_OBJECT device) {
    State& s = state();
    {
        std::lock_guard op(s.operations);
        auto n = find_node(device);
        if (!n || !n->awaiting_close || device->ReferenceCount != 0) return;
        remove(n);
    }
    if (LateRemovalHook hook = g_late_removal_hook.load()) hook();
}
}  // namespace

void set_late_removal_hook(LateRemovalHook hook) { g_late_removal_hook.store(hook); }

NTSTATUS rebalance(PDEVICE_OBJECT pdo) {
    require_passive("rebalance");
    State& s = state();
    std::lock_guard op(s.operations);
    auto n = find_node(pdo);
    if (!n) return STATUS_NO_SUCH_DEVICE;
    if (n->state != DeviceState::started) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS q = send(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(q)) {
        send(pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return q;
    }
    const NTSTATUS stopped = send(pdo, IRP_MN_STOP_DEVICE);
    set_state(*n, DeviceState::stopped, stopped);
    return start_or_remove(n);
}

void defer_starts(bool on) {
    std::lock_guard op(state().operations);
    g_defer_starts = on;
}

NTSTATUS start_device(PDEVICE_OBJECT pdo) {
    require_passive("start_device");
    std::lock_guard op(state().operations);
    auto n = find_node(pdo);
    if (!n) return STATUS_NO_SUCH_DEVICE;
    if (n->state != DeviceState::added) return STATUS_INVALID_DEVICE_STATE;
    return start_or_remove(n);
}

std::vector<UCHAR> assigned_resources(PDEVICE_OBJECT pdo, bool translated) {
    auto n = find_node(pdo);
    if (!n) return {};
    return translated ? n->translated : n->raw;
}

std::vector<std::u16string> leftover_drivers() {
    State& s = state();
    std::lock_guard g(s.lock);
    return s.leftovers;
}

void remove_all() {
    State& s = state();
    std::lock_guard op(s.operations);
    for (;;) {
        std::shared_ptr<Node> n;
        {
            std::lock_guard g(s.lock);
            if (s.nodes.empty()) break;
            n = s.nodes.back();
        }
        remove(n);
    }
}

void reset() {
    State& s = state();
    std::lock_guard op(s.operations);
    std::lock_guard g(s.lock);
    s.nodes.clear();
    s.registrations.clear();
    s.leftovers.clear();
    g_defer_starts = false;
}

}  // namespace kernel::pnp

namespace kernel {

void bus_boot() {
    pnp::reset();
    hal::reset();
    interrupts::start();
    io::set_last_file_hook(pnp::last_file_closed);
}

void bus_shutdown() {
    io::set_last_file_hook(nullptr);
    interrupts::stop();
    pnp::reset();
    pci_forget();
    hal::reset();
}

}  // namespace kernel

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    if (ResultLength) *ResultLength = 0;
    const std::shared_ptr<kernel::pnp::Node> n = kernel::pnp::find_node(DeviceObject);
    if (!n) return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceProperty != DevicePropertyHardwareID) return STATUS_INVALID_PARAMETER_2;
    std::u16string multi;
    for (const auto& id : n->hardware_ids) {
        multi += id;
        multi += u'\0';
    }
    multi += u'\0';
    const auto bytes = static_cast<ULONG>(multi.size() * sizeof(char16_t));
    if (ResultLength) *ResultLength = bytes;
    if (BufferLength < bytes || !PropertyBuffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, multi.data(), bytes);
    return STATUS_SUCCESS;
}
