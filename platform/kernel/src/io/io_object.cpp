// Names, driver objects, device objects and file objects.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/text.h"
#include "io/io_internal.h"
#include "kernel/ex.h"
#include "kernel/thread.h"
#include "machine/clock.h"

namespace kernel::io {
}
using namespace kernel;
using namespace kernel::io;

namespace kernel::io {

namespace {
thread_local int t_dispatch_depth = 0;
}

State& state() {
    static State* s = new State;  // outlives static destructors
    return *s;
}

std::u16string to_u16(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

UNICODE_STRING counted(const std::u16string& text) {
    UNICODE_STRING u;
    u.Buffer = const_cast<WCHAR*>(text.c_str());
    u.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    u.MaximumLength = static_cast<USHORT>(u.Length + sizeof(WCHAR));
    return u;
}

std::u16string canonical(std::u16string_view name) {
    static const std::u16string_view prefixes[] = {u"\\??\\", u"\\GLOBAL??\\", u"\\DosDevices\\"};
    for (auto p : prefixes) {
        if (name.size() >= p.size() && base::iequals(name.substr(0, p.size()), p))
            return u"\\DosDevices\\" + std::u16string(name.substr(p.size()));
    }
    return std::u16string(name);
}

void reference_by_pointer(const std::shared_ptr<Object>& object) {
    HANDLE h = insert_handle(object, GENERIC_ALL);
    PVOID body = nullptr;
    ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &body, nullptr);
    close_handle(h);
}

// ---------------------------------------------------------------- worker

void post_work(std::function<void()> fn) {
    State& s = state();
    std::lock_guard g(s.work_lock);
    if (!s.worker.joinable()) {
        s.worker_stop = false;
        s.worker = std::thread([&s] {
            std::unique_lock lk(s.work_lock);
            for (;;) {
                s.work_cv.wait(lk, [&] { return s.worker_stop || !s.work.empty(); });
                if (s.work.empty()) return;
                auto job = std::move(s.work.front());
                s.work.pop_front();
                ++s.work_running;
                lk.unlock();
                job();
                job = nullptr;
                lk.lock();
                --s.work_running;
                s.work_cv.notify_all();
            }
        });
    }
    s.work.push_back(std::move(fn));
    s.work_cv.notify_all();
}

void drain_work() {
    State& s = state();
    std::unique_lock lk(s.work_lock);
    if (s.worker.joinable() && s.worker.get_id() == std::this_thread::get_id()) return;
    s.work_cv.wait(lk, [&] { return s.work.empty() && s.work_running == 0; });
}

void wait_idle() { drain_work(); }

namespace {

void stop_worker() {
    State& s = state();
    drain_work();
    std::thread t;
    {
        std::lock_guard g(s.work_lock);
        s.worker_stop = true;
        s.work_cv.notify_all();
        t = std::move(s.worker);
    }
    if (t.joinable()) t.join();
}

NTSTATUS invalid_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Under the io lock: names a device; STATUS_OBJECT_NAME_COLLISION when taken.
}  // namespace

NTSTATUS insert_name_locked(const std::u16string& name, State::Name entry) {
    State& s = state();
    auto key = base::upcase(canonical(name));
    if (s.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    entry.display = canonical(name);
    s.names.emplace(std::move(key), std::move(entry));
    return STATUS_SUCCESS;
}

namespace {

void run_unload(const std::shared_ptr<DriverRec>& d);

std::atomic<LastFileHook> g_last_file_hook{nullptr};

// Under no lock: a device's last file object went.
void file_left_device(const std::shared_ptr<DeviceNode>& dev) {
    std::shared_ptr<DriverRec> unload;
    bool last = false;
    {
        State& s = state();
        std::lock_guard g(s.lock);
        --dev->open_files;
        last = dev->open_files == 0;
        --dev->device->ReferenceCount;
        auto d = dev->driver;
        if (d) --d->open_files;
        if (d && d->unload_pending && !d->unloaded) {
            // A deleted device that a file still holds keeps its driver too.
            const bool busy = d->open_files > 0;
            if (!busy) {
                d->unload_pending = false;
                unload = d;
            }
        }
    }
    if (unload) post_work([unload] { run_unload(unload); });
    if (LastFileHook hook = g_last_file_hook.load(); last && hook) {
        PDEVICE_OBJECT device = dev->device;
        post_work([hook, device] { hook(device); });
    }
}

}  // namespace

void set_last_file_hook(LastFileHook hook) { g_last_file_hook.store(hook); }

// ---------------------------------------------------------------- names

NTSTATUS resolve(std::u16string_view path, std::shared_ptr<DeviceNode>* device, std::u16string* rest) {
    std::u16string p = canonical(path);
    if (p.empty() || p[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    State& s = state();
    std::lock_guard g(s.lock);
    for (int hops = 0; hops < 32; ++hops) {
        // The longest prefix (ending at a component boundary) that is a name.
        const std::u16string key = base::upcase(p);
        bool found = false;
        for (size_t end = p.size(); end > 0; end = p.rfind(u'\\', end - 1)) {
            auto it = s.names.find(key.substr(0, end));
            if (it == s.names.end()) {
                if (end == 0) break;
                continue;
            }
            std::u16string remainder = p.substr(end);
            if (!it->second.link || it->second.target.empty()) {
                auto dev = it->second.device.lock();
                if (!dev) return STATUS_OBJECT_NAME_NOT_FOUND;
                *device = std::move(dev);
                *rest = std::move(remainder);
                return STATUS_SUCCESS;
            }
            p = canonical(it->second.target) + remainder;
            found = true;
            break;
        }
        if (!found) {
            // A known directory with an unknown name is "name not found".
            static const std::u16string_view dirs[] = {u"\\DEVICE\\", u"\\DOSDEVICES\\", u"\\DRIVER\\"};
            for (auto d : dirs)
                if (key.size() > d.size() && key.compare(0, d.size(), d) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;  // a loop of links
}

std::vector<NameEntry> names() {
    State& s = state();
    std::lock_guard g(s.lock);
    std::vector<NameEntry> out;
    for (auto& [k, n] : s.names) {
        std::u16string target = n.target;
        if (n.link && target.empty())
            if (auto d = n.device.lock()) target = d->name;
        out.push_back({n.display, target});
    }
    return out;
}

Counts counts() {
    State& s = state();
    std::lock_guard g(s.lock);
    return {s.device_nodes, s.file_nodes, s.irps, s.drivers.size()};
}

// ---------------------------------------------------------------- devices

DeviceNode::~DeviceNode() {
    State& s = state();
    std::shared_ptr<DriverRec> d;
    {
        std::lock_guard g(s.lock);
        --s.device_nodes;
        d = driver;
        if (d) --d->live_devices;
    }
    ExFreePoolWithTag(device, kTagDevice);
}

std::shared_ptr<DeviceNode> node_of(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceObjectExtension) return nullptr;
    return std::static_pointer_cast<DeviceNode>(device->DeviceObjectExtension->shared_from_this());
}

PDEVICE_OBJECT top_of(PDEVICE_OBJECT device) {
    while (device && device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

}  // namespace kernel::io

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    require_passive("IoCreateDevice");
    if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    const size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
    auto* block = static_cast<char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, head + DeviceExtensionSize, kTagDevice));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    auto* dev = reinterpret_cast<PDEVICE_OBJECT>(block);
    dev->Type = IO_TYPE_DEVICE;
    dev->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
    dev->DriverObject = DriverObject;
    dev->DeviceExtension = DeviceExtensionSize ? block + head : nullptr;
    dev->DeviceType = DeviceType;
    dev->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    dev->StackSize = 1;
    dev->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    KeInitializeEvent(&dev->DeviceLock, SynchronizationEvent, TRUE);

    std::shared_ptr<DeviceNode> node;
    State& s = state();
    {
        std::lock_guard g(s.lock);
        std::u16string name;
        if (DeviceName && DeviceName->Length) {
            name = canonical(to_u16(DeviceName));
        } else if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08x", s.next_auto_name++);
            name = u"\\Device\\" + base::to_u16(buf);
        }
        if (!name.empty() && s.names.count(base::upcase(name))) {
            ExFreePoolWithTag(block, kTagDevice);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        node = std::make_shared<DeviceNode>();
        node->device = dev;
        node->exclusive = Exclusive;
        dev->DeviceObjectExtension = node.get();
        auto rec = std::find_if(s.drivers.begin(), s.drivers.end(),
                                [&](auto& e) { return &e.second->object == DriverObject; });
        if (rec != s.drivers.end()) {
            node->driver = rec->second;
            ++node->driver->live_devices;
        }
        if (!name.empty()) {
            insert_name_locked(name, State::Name{{}, node, {}, false});
            node->name = name;
            dev->Flags |= DO_DEVICE_HAS_NAME;
        }
        dev->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = dev;
        ++s.device_nodes;
    }
    reference_by_pointer(node);  // the device's existence, until IoDeleteDevice
    *DeviceObject = dev;
    return STATUS_SUCCESS;
}


void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    require_passive("IoDeleteDevice");
    auto node = node_of(DeviceObject);
    if (!node || node->deleted) bug_check(INVALID_DRIVER_HANDLING, "IoDeleteDevice of a device that is not alive",
                                          reinterpret_cast<ULONG_PTR>(DeviceObject));
    State& s = state();
    {
        std::lock_guard g(s.lock);
        node->deleted = true;
        if (!node->name.empty()) s.names.erase(base::upcase(node->name));
        // Unlink from the driver's list.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
        if (*link) *link = DeviceObject->NextDevice;
        DeviceObject->NextDevice = nullptr;
        // A device still attached leaves its stack, and one attached to it
        // is left on its own (drivers detach first; nothing may point at a
        // device that is gone).
        if (node->attached_to) {
            node->attached_to->AttachedDevice = nullptr;
            node->attached_to = nullptr;
        }
        if (PDEVICE_OBJECT above = DeviceObject->AttachedDevice) {
            above->DeviceObjectExtension->attached_to = nullptr;
            DeviceObject->AttachedDevice = nullptr;
        }
    }
    if (!node->instance_id.empty()) drop_interfaces_of(DeviceObject);
    ObDereferenceObject(DeviceObject);
}


PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    State& s = state();
    std::lock_guard g(s.lock);
    auto* target = TargetDevice ? TargetDevice->DeviceObjectExtension : nullptr;
    if (!target || target->deleted || !SourceDevice) return nullptr;
    PDEVICE_OBJECT top = top_of(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->attached_to = top;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}


void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    State& s = state();
    std::lock_guard g(s.lock);
    PDEVICE_OBJECT above = TargetDevice ? TargetDevice->AttachedDevice : nullptr;
    if (!above) return;
    TargetDevice->AttachedDevice = nullptr;
    above->DeviceObjectExtension->attached_to = nullptr;
}


PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    State& s = state();
    std::lock_guard g(s.lock);
    return top_of(DeviceObject);
}


PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    if (top) reference_by_pointer(node_of(top));
    return top;
}


NTSTATUS IoReportDetectedDevice(PDRIVER_OBJECT DriverObject, ULONG, ULONG, ULONG, PCM_RESOURCE_LIST, PVOID, BOOLEAN,
                                PDEVICE_OBJECT* DeviceObject) {
    require_passive("IoReportDetectedDevice");
    if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
    std::u16string service = DriverObject->DriverExtension ? to_u16(&DriverObject->DriverExtension->ServiceKeyName)
                                                           : std::u16string(u"UNKNOWN");
    ULONG index;
    {
        State& s = state();
        std::lock_guard g(s.lock);
        index = s.detected_counts[base::upcase(service)]++;
    }
    PDEVICE_OBJECT pdo;
    NTSTATUS st = IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                 &pdo);
    if (!NT_SUCCESS(st)) return st;
    char num[8];
    std::snprintf(num, sizeof num, "%04u", index);
    set_device_instance(pdo, u"ROOT\\LEGACY_" + base::upcase(service) + u"\\" + base::to_u16(num));
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    *DeviceObject = pdo;
    return STATUS_SUCCESS;
}

namespace kernel::io {

void set_device_instance(PDEVICE_OBJECT pdo, std::u16string_view instance_id) {
    State& s = state();
    std::lock_guard g(s.lock);
    pdo->DeviceObjectExtension->instance_id = std::u16string(instance_id);
}

std::u16string device_instance(PDEVICE_OBJECT pdo) {
    State& s = state();
    std::lock_guard g(s.lock);
    return pdo && pdo->DeviceObjectExtension ? pdo->DeviceObjectExtension->instance_id : std::u16string();
}

// ---------------------------------------------------------------- symbolic links

}  // namespace kernel::io

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    require_passive("IoCreateSymbolicLink");
    if (!SymbolicLinkName || !SymbolicLinkName->Length || !DeviceName || !DeviceName->Length)
        return STATUS_INVALID_PARAMETER;
    State& s = state();
    std::lock_guard g(s.lock);
    return insert_name_locked(to_u16(SymbolicLinkName), State::Name{{}, {}, to_u16(DeviceName), true});
}


NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    require_passive("IoDeleteSymbolicLink");
    State& s = state();
    std::lock_guard g(s.lock);
    auto it = s.names.find(base::upcase(canonical(to_u16(SymbolicLinkName))));
    if (it == s.names.end() || !it->second.link) return STATUS_OBJECT_NAME_NOT_FOUND;
    s.names.erase(it);
    return STATUS_SUCCESS;
}

namespace kernel::io {

// ---------------------------------------------------------------- drivers

namespace {

void run_unload(const std::shared_ptr<DriverRec>& d) {
    if (d->object.DriverUnload) d->object.DriverUnload(&d->object);
    d->unloaded = true;
    State& s = state();
    std::lock_guard g(s.lock);
    auto it = s.drivers.find(base::upcase(d->service));
    if (it != s.drivers.end() && it->second == d) s.drivers.erase(it);
}

void delete_devices_of(DriverRec& d) {
    for (;;) {
        PDEVICE_OBJECT dev;
        {
            State& s = state();
            std::lock_guard g(s.lock);
            dev = d.object.DeviceObject;
        }
        if (!dev) return;
        IoDeleteDevice(dev);
    }
}

}  // namespace

NTSTATUS load_driver(std::u16string_view service, PDRIVER_INITIALIZE entry) {
    require_passive("load_driver");
    if (service.empty() || !entry) return STATUS_INVALID_PARAMETER;
    auto d = std::make_shared<DriverRec>();
    d->service = std::u16string(service);
    d->driver_name = u"\\Driver\\" + d->service;
    d->registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + d->service;
    d->service_key = d->service;
    d->object.Type = IO_TYPE_DRIVER;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverExtension = &d->extension;
    d->object.DriverName = counted(d->driver_name);
    d->object.DriverInit = entry;
    for (auto& f : d->object.MajorFunction) f = invalid_request;
    d->extension.DriverObject = &d->object;
    d->extension.ServiceKeyName = counted(d->service_key);
    State& s = state();
    {
        std::lock_guard g(s.lock);
        auto key = base::upcase(d->service);
        if (s.drivers.count(key)) return STATUS_OBJECT_NAME_COLLISION;
        s.drivers.emplace(key, d);
    }
    UNICODE_STRING path = counted(d->registry_path);
    NTSTATUS st = entry(&d->object, &path);
    if (!NT_SUCCESS(st)) {
        delete_devices_of(*d);
        std::lock_guard g(s.lock);
        s.drivers.erase(base::upcase(d->service));
        return st;
    }
    std::lock_guard g(s.lock);
    for (PDEVICE_OBJECT p = d->object.DeviceObject; p; p = p->NextDevice) p->Flags &= ~DO_DEVICE_INITIALIZING;
    return st;
}

NTSTATUS unload_driver(std::u16string_view service) {
    require_passive("unload_driver");
    State& s = state();
    std::shared_ptr<DriverRec> d;
    bool busy = false;
    {
        std::lock_guard g(s.lock);
        auto it = s.drivers.find(base::upcase(std::u16string(service)));
        if (it == s.drivers.end() || it->second->unloaded) return STATUS_OBJECT_NAME_NOT_FOUND;
        d = it->second;
        if (!d->object.DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
        busy = d->open_files > 0;
        if (busy) d->unload_pending = true;
    }
    if (busy) return STATUS_PENDING;
    run_unload(d);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT find_driver(std::u16string_view service) {
    State& s = state();
    std::lock_guard g(s.lock);
    auto it = s.drivers.find(base::upcase(std::u16string(service)));
    return it == s.drivers.end() ? nullptr : &it->second->object;
}

std::vector<std::u16string> loaded_drivers() {
    State& s = state();
    std::lock_guard g(s.lock);
    std::vector<std::u16string> out;
    for (auto& [k, d] : s.drivers) out.push_back(d->service);
    return out;
}

// ---------------------------------------------------------------- files

FileNode::~FileNode() {
    State& s = state();
    {
        std::lock_guard g(s.lock);
        --s.file_nodes;
    }
    PFILE_OBJECT f = file;
    auto dev = std::move(device);
    if (!dev) return;
    if (!f) {
        file_left_device(dev);
        return;
    }
    auto name = std::make_shared<std::u16string>(std::move(file_name));
    if (!created) {
        ExFreePoolWithTag(f, kTagFile);
        file_left_device(dev);
        return;
    }
    auto close = [f, dev, name] {
        PDEVICE_OBJECT top;
        {
            std::lock_guard g(state().lock);
            top = top_of(dev->device);
        }
        send_file_irp(f, top, IRP_MJ_CLOSE, [](PIO_STACK_LOCATION) {});
        ExFreePoolWithTag(f, kTagFile);
        file_left_device(dev);
    };
    // Close at once in a thread that may call the driver; otherwise (a DPC,
    // a completion inside a dispatch routine) on the worker.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && t_dispatch_depth == 0)
        close();
    else
        post_work(close);
}

NTSTATUS open_file(const std::shared_ptr<DeviceNode>& device, const std::u16string& rest, ACCESS_MASK access,
                   ULONG share, ULONG options, std::shared_ptr<FileNode>* out) {
    require_passive("open_file");
    State& s = state();
    PDEVICE_OBJECT top;
    {
        std::lock_guard g(s.lock);
        const auto* d = device->device;
        if (device->deleted || (d->Flags & DO_DEVICE_INITIALIZING) || (device->driver && device->driver->unload_pending) ||
            (device->driver && device->driver->unloaded))
            return STATUS_NO_SUCH_DEVICE;
        if (device->exclusive && device->open_files > 0) return STATUS_ACCESS_DENIED;
        ++device->open_files;
        if (device->driver) ++device->driver->open_files;
        ++device->device->ReferenceCount;
        ++s.file_nodes;
        top = top_of(device->device);
    }
    auto node = std::make_shared<FileNode>();
    node->device = device;
    node->file_name = rest;
    auto* f = static_cast<PFILE_OBJECT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FILE_OBJECT), kTagFile));
    if (!f) return STATUS_INSUFFICIENT_RESOURCES;  // the node's destructor undoes the counts
    node->file = f;
    f->Type = IO_TYPE_FILE;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device->device;
    f->FileName = counted(node->file_name);
    if (node->file_name.empty()) f->FileName = UNICODE_STRING{0, 0, nullptr};
    f->Flags = (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) ? FO_SYNCHRONOUS_IO : 0;
    if (options & FILE_SYNCHRONOUS_IO_ALERT) f->Flags |= FO_ALERTABLE_IO;
    f->ReadAccess = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    f->WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    f->SharedRead = (share & 1) != 0;
    f->SharedWrite = (share & 2) != 0;
    f->SharedDelete = (share & 4) != 0;
    f->FileObjectExtension = node.get();
    KeInitializeEvent(&f->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&f->Event, NotificationEvent, FALSE);
    node->process = current_process();

    IO_SECURITY_CONTEXT sc{};
    sc.DesiredAccess = access;
    sc.FullCreateOptions = options;
    NTSTATUS st = send_file_irp(f, top, IRP_MJ_CREATE, [&](PIO_STACK_LOCATION sl) {
        sl->Parameters.Create.SecurityContext = &sc;
        sl->Parameters.Create.Options = (FILE_OPEN << 24) | options;
        sl->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
    });
    if (!NT_SUCCESS(st)) return st;  // no CLEANUP or CLOSE for a refused open
    node->created = true;
    reference_by_pointer(node);  // held while the file has handles
    *out = std::move(node);
    return st;
}

void add_handle(const std::shared_ptr<FileNode>& file) {
    std::lock_guard g(state().lock);
    ++file->handles;
}

void drop_handle(const std::shared_ptr<FileNode>& file) {
    bool last;
    {
        std::lock_guard g(state().lock);
        last = --file->handles == 0 && !file->cleaned_up;
        if (last) file->cleaned_up = true;
    }
    if (!last) return;
    PDEVICE_OBJECT top;
    {
        std::lock_guard g(state().lock);
        top = top_of(file->device->device);
    }
    send_file_irp(file->file, top, IRP_MJ_CLEANUP, [](PIO_STACK_LOCATION) {});
    file->file->Flags |= FO_CLEANUP_COMPLETE;
    ObDereferenceObject(file->file);
}

NTSTATUS send_file_irp(PFILE_OBJECT file, PDEVICE_OBJECT top, UCHAR major,
                       const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp;
    for (;;) {
        irp = IoAllocateIrp(top->StackSize, FALSE);
        if (irp) break;
        if (major != IRP_MJ_CLOSE && major != IRP_MJ_CLEANUP) return STATUS_INSUFFICIENT_RESOURCES;
        // A close must reach the driver: wait for memory as Windows does.
        machine::clock().sleep_for(std::chrono::milliseconds(10));
    }
    IrpHeader* h = header_of(irp);
    h->kind = IrpHeader::kernel_sync;
    irp->UserIosb = &iosb;
    irp->UserEvent = &done;
    irp->RequestorMode = KernelMode;
    irp->Flags = IRP_SYNCHRONOUS_API | (major == IRP_MJ_CREATE ? IRP_CREATE_OPERATION : 0) |
                 (major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = file;
    fill(sl);
    NTSTATUS st = IoCallDriver(top, irp);
    if (st == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        st = iosb.Status;
    }
    if (information) *information = iosb.Information;
    return st;
}

int& dispatch_depth() { return t_dispatch_depth; }

}  // namespace kernel::io

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
    require_passive("IoGetDeviceObjectPointer");
    std::shared_ptr<DeviceNode> dev;
    std::u16string rest;
    NTSTATUS st = resolve(to_u16(ObjectName), &dev, &rest);
    if (!NT_SUCCESS(st)) return st;
    std::shared_ptr<FileNode> f;
    st = open_file(dev, rest, DesiredAccess, 0, 0, &f);
    if (!NT_SUCCESS(st)) return st;
    reference_by_pointer(f);  // the caller's reference
    add_handle(f);
    drop_handle(f);  // the handle closes at once: CLEANUP now, CLOSE with the reference
    *FileObject = f->file;
    *DeviceObject = IoGetAttachedDevice(dev->device);
    return STATUS_SUCCESS;
}

namespace kernel::io {

// ---------------------------------------------------------------- shutdown

void shutdown() {
    require_passive("kernel::io::shutdown");
    drain_work();
    State& s = state();
    std::vector<std::shared_ptr<DriverRec>> drivers;
    {
        std::lock_guard g(s.lock);
        for (auto& [k, d] : s.drivers) drivers.push_back(d);
    }
    for (auto& d : drivers) {
        if (!d->unloaded) {
            d->unload_pending = false;
            run_unload(d);
        }
        drain_work();
        delete_devices_of(*d);
    }
    drain_work();
    interfaces_shutdown();
    stop_worker();
    std::lock_guard g(s.lock);
    s.drivers.clear();
    s.names.clear();
    s.detected_counts.clear();
    s.next_auto_name = 1;
}

}  // namespace kernel::io
