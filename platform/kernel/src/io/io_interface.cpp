// Device interfaces, their registry keys, and the notifications of
// interface arrival and removal and of custom target-device events.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "io/io_internal.h"
#include "kernel/ex.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"

namespace kernel::io {

namespace {

constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = ZX_NTSTATUS(0x40000000);

constexpr char16_t kClassesPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";

struct InterfaceRec {
    GUID cls{};
    std::weak_ptr<DeviceNode> pdo;
    std::u16string link;     // "\??\<instance#>#{class}"
    std::u16string name;     // link + "\ref" when there is a reference string
    std::u16string key;      // the interface's registry key (absolute)
    bool enabled = false;
};

struct InterfaceWatch {
    GUID cls{};
    std::shared_ptr<InterfaceSink> sink;
};

struct Interfaces {
    std::mutex lock;  // after the io lock, never before it
    std::vector<std::shared_ptr<InterfaceRec>> all;  // registration order
    std::vector<std::weak_ptr<InterfaceWatch>> watches;
};

Interfaces& interfaces_state() {
    static auto* i = new Interfaces;
    return *i;
}

std::u16string guid_text(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return base::to_u16(buf);
}

std::u16string hashed(std::u16string s) {
    std::replace(s.begin(), s.end(), u'\\', u'#');
    return s;
}

std::shared_ptr<InterfaceRec> find_locked(std::u16string_view name) {
    const std::u16string key = canonical(name);
    for (auto& r : interfaces_state().all)
        if (base::iequals(canonical(r->name), key)) return r;
    return nullptr;
}

NTSTATUS open_key(const std::u16string& path, bool create, ULONG options, HANDLE* key) {
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    if (!create) return ZwOpenKey(key, KEY_ALL_ACCESS, &oa);
    ULONG disposition;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, options, &disposition);
}

NTSTATUS set_string(HANDLE key, const char16_t* value, const std::u16string& text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    return ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(text.c_str()),
                         static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)));
}

// Creates every missing key of an absolute path (non-volatile).
NTSTATUS create_path(const std::u16string& path, HANDLE* out) {
    std::u16string prefix = u"\\Registry";
    size_t at = prefix.size();
    for (;;) {
        size_t next = path.find(u'\\', at + 1);
        std::u16string part = path.substr(0, next);
        HANDLE h;
        NTSTATUS st = open_key(part, true, REG_OPTION_NON_VOLATILE, &h);
        if (!NT_SUCCESS(st)) return st;
        if (next == std::u16string::npos) {
            *out = h;
            return st;
        }
        ZwClose(h);
        at = next;
    }
}

void notify(const InterfaceRec& r, bool arrival) {
    std::vector<std::shared_ptr<InterfaceWatch>> targets;
    {
        auto& is = interfaces_state();
        std::lock_guard g(is.lock);
        for (auto& w : is.watches)
            if (auto s = w.lock(); s && s->cls == r.cls) targets.push_back(std::move(s));
    }
    if (targets.empty()) return;
    const GUID cls = r.cls;
    const std::u16string path = user_path(r.name);
    post_work([targets, cls, path, arrival] {
        for (auto& t : targets) t->sink->interface_changed(cls, path, arrival);
    });
}

// The interface's link name shared by its reference strings exists while
// one of them is enabled.
bool link_in_use_locked(const std::u16string& link) {
    for (auto& o : interfaces_state().all)
        if (o->enabled && base::iequals(o->link, link)) return true;
    return false;
}

NTSTATUS set_state(const std::shared_ptr<InterfaceRec>& r, bool enable) {
    auto pdo = r->pdo.lock();
    if (enable && (!pdo || pdo->deleted)) return STATUS_OBJECT_NAME_NOT_FOUND;
    {
        std::lock_guard io(state().lock);
        auto& is = interfaces_state();
        std::lock_guard g(is.lock);
        if (r->enabled == enable) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
        if (enable) {
            if (!link_in_use_locked(r->link)) {
                State::Name n{{}, pdo, {}, true};
                insert_name_locked(r->link, n);
            }
            r->enabled = true;
        } else {
            r->enabled = false;
            if (!link_in_use_locked(r->link)) state().names.erase(base::upcase(canonical(r->link)));
        }
    }
    // The volatile "Control" key mirrors the state: "Linked" 1 while
    // enabled, 0 while disabled on a device that is still there; the key
    // goes with the device (drop_control).
    HANDLE control;
    if (NT_SUCCESS(open_key(r->key + u"\\Control", true, REG_OPTION_VOLATILE, &control))) {
        ULONG linked_value = enable ? 1 : 0;
        UNICODE_STRING linked;
        RtlInitUnicodeString(&linked, u"Linked");
        ZwSetValueKey(control, &linked, 0, REG_DWORD, &linked_value, sizeof linked_value);
        ZwClose(control);
    }
    notify(*r, enable);
    return STATUS_SUCCESS;
}

// The interface's device is gone: its "Control" key goes too.
void drop_control(const std::shared_ptr<InterfaceRec>& r) {
    HANDLE control;
    if (NT_SUCCESS(open_key(r->key + u"\\Control", false, 0, &control))) {
        ZwDeleteKey(control);
        ZwClose(control);
    }
}

}  // namespace

std::u16string user_path(std::u16string_view symbolic_link) {
    std::u16string c = canonical(symbolic_link);
    static constexpr std::u16string_view dos = u"\\DosDevices\\";
    if (c.compare(0, dos.size(), dos) == 0) return u"\\\\?\\" + c.substr(dos.size());
    return c;
}

WatchToken watch_interfaces(const GUID& interface_class, std::shared_ptr<InterfaceSink> sink) {
    auto w = std::make_shared<InterfaceWatch>();
    w->cls = interface_class;
    w->sink = std::move(sink);
    auto& is = interfaces_state();
    std::lock_guard g(is.lock);
    auto& v = is.watches;
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& x) { return x.expired(); }), v.end());
    v.push_back(w);
    return w;
}

std::vector<InterfaceInfo> interfaces(const GUID& interface_class) {
    std::vector<InterfaceInfo> out;
    auto& is = interfaces_state();
    std::lock_guard g(is.lock);
    for (auto& r : is.all)
        if (r->cls == interface_class) out.push_back({r->cls, r->name, r->enabled});
    return out;
}

void drop_interfaces_of(PDEVICE_OBJECT pdo) {
    std::vector<std::shared_ptr<InterfaceRec>> mine;
    {
        auto& is = interfaces_state();
        std::lock_guard g(is.lock);
        for (auto& r : is.all) {
            auto p = r->pdo.lock();
            if (!p || p->device == pdo) mine.push_back(r);
        }
    }
    for (auto& r : mine) {
        set_state(r, false);
        drop_control(r);
    }
    auto& is = interfaces_state();
    std::lock_guard g(is.lock);
    is.all.erase(std::remove_if(is.all.begin(), is.all.end(),
                                [&](auto& r) { return std::find(mine.begin(), mine.end(), r) != mine.end(); }),
                 is.all.end());
}

void interfaces_shutdown() {
    std::vector<std::shared_ptr<InterfaceRec>> all;
    {
        auto& is = interfaces_state();
        std::lock_guard g(is.lock);
        all = is.all;
    }
    for (auto& r : all) {
        set_state(r, false);
        drop_control(r);
    }
    drain_work();
    auto& is = interfaces_state();
    std::lock_guard g(is.lock);
    is.all.clear();
}

}  // namespace kernel::io

using namespace kernel;
using namespace kernel::io;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    require_passive("IoRegisterDeviceInterface");
    if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    auto pdo = node_of(PhysicalDeviceObject);
    std::u16string instance = device_instance(PhysicalDeviceObject);
    if (!pdo || instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    const std::u16string ref = to_u16(ReferenceString);
    if (ref.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
    const std::u16string g = guid_text(*InterfaceClassGuid);
    auto rec = std::make_shared<InterfaceRec>();
    rec->cls = *InterfaceClassGuid;
    rec->pdo = pdo;
    rec->link = u"\\??\\" + hashed(instance) + u"#" + g;
    rec->name = ref.empty() ? rec->link : rec->link + u"\\" + ref;
    const std::u16string device_key = std::u16string(kClassesPath) + u"\\" + g + u"\\##?#" + hashed(instance) + u"#" + g;
    rec->key = device_key + u"\\#" + ref;

    {
        auto& is = interfaces_state();
        std::lock_guard lk(is.lock);
        if (auto old = find_locked(rec->name)) {
            rec = old;
            rec->pdo = pdo;
        } else {
            is.all.push_back(rec);
        }
    }
    HANDLE key;
    NTSTATUS st = create_path(device_key, &key);
    if (NT_SUCCESS(st)) {
        set_string(key, u"DeviceInstance", instance);
        ZwClose(key);
        st = create_path(rec->key + u"\\Device Parameters", &key);
        if (NT_SUCCESS(st)) ZwClose(key);
    }
    if (NT_SUCCESS(st) && NT_SUCCESS(st = open_key(rec->key, false, 0, &key))) {
        set_string(key, u"SymbolicLink", user_path(rec->name));
        ZwClose(key);
    }
    if (!NT_SUCCESS(st)) return st;

    const size_t bytes = (rec->name.size() + 1) * sizeof(WCHAR);
    auto* buf = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, pool_tag("Strg")));
    if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buf, rec->name.c_str(), bytes);
    SymbolicLinkName->Buffer = buf;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    require_passive("IoSetDeviceInterfaceState");
    std::shared_ptr<InterfaceRec> r;
    {
        auto& is = interfaces_state();
        std::lock_guard g(is.lock);
        r = find_locked(to_u16(SymbolicLinkName));
    }
    if (!r) return STATUS_OBJECT_NAME_NOT_FOUND;
    return set_state(r, Enable != FALSE);
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK, PHANDLE DeviceInterfaceKey) {
    require_passive("IoOpenDeviceInterfaceRegistryKey");
    std::shared_ptr<InterfaceRec> r;
    {
        auto& is = interfaces_state();
        std::lock_guard g(is.lock);
        r = find_locked(to_u16(SymbolicLinkName));
    }
    if (!r) return STATUS_OBJECT_NAME_NOT_FOUND;
    return open_key(r->key + u"\\Device Parameters", true, REG_OPTION_NON_VOLATILE, DeviceInterfaceKey);
}

NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK Callback, PVOID Context) {
    require_irql_at_most(DISPATCH_LEVEL, "IoReportTargetDeviceChangeAsynchronous");
    auto* n = static_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(NotificationStructure);
    constexpr USHORT head = offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer);
    if (!n || n->Size < head) return STATUS_INVALID_PARAMETER;
    std::vector<std::shared_ptr<TargetListener>> targets;
    {
        std::lock_guard g(state().lock);
        DeviceNode* pdo = PhysicalDeviceObject ? PhysicalDeviceObject->DeviceObjectExtension : nullptr;
        if (!pdo || pdo->instance_id.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        for (auto& w : pdo->listeners)
            if (auto l = w.lock()) targets.push_back(std::move(l));
    }
    const GUID event = n->Event;
    const LONG name_offset = n->NameBufferOffset;
    std::vector<UCHAR> data(n->CustomDataBuffer, n->CustomDataBuffer + (n->Size - head));
    post_work([targets, event, name_offset, data = std::move(data), Callback, Context] {
        for (auto& t : targets)
            if (!t->file.expired()) t->sink->custom_event(event, name_offset, data);
        if (Callback) Callback(Context);
    });
    return STATUS_PENDING;
}

NTSTATUS IoReportTargetDeviceChange(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure) {
    require_passive("IoReportTargetDeviceChange");
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    NTSTATUS st = IoReportTargetDeviceChangeAsynchronous(
        PhysicalDeviceObject, NotificationStructure,
        [](PVOID e) { KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE); }, &done);
    if (st != STATUS_PENDING) return st;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}
