/*
 * Brings a simulated kernel up around a registry store, takes it down in a fixed order, and reads
 * registry keys through the Zw calls. The first shutdown fills report_ and sets down_, which later
 * calls and the destructor rely on. In kreg, the path overloads open a key, pass the handle on and
 * close it again, while dword and text decode the raw bytes that value returns.
 */
#include "testmachine/kernel.h"

#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "kernel/rtl.h"
#include "machine/registry.h"

namespace testmachine {

// A null store is replaced by a new in-memory one. A given store is booted as well, so volatile
// keys left from an earlier machine are dropped while the others stay.
Kernel::Kernel(const kernel::BootOptions& options, std::shared_ptr<machine::registry::Store> registry)
    : registry_(registry ? std::move(registry) : machine::registry::Store::open_memory()) {
    kernel::boot(options);
    machine::registry::set_current(registry_);
    registry_->boot();
}

Kernel::~Kernel() { shutdown(); }

const kernel::ShutdownReport& Kernel::shutdown() {
    if (down_) return report_;
    // Set before the teardown starts, so that a repeated call, such as the destructor's, returns
    // the stored report and tears nothing down twice.
    down_ = true;
    // Devices go first, while the bus, the I/O manager and the current registry are still there
    // for their removal. The kernel goes last, so its report covers what the earlier steps left
    // behind.
    kernel::pnp::remove_all();
    kernel::pci::reset();
    kernel::io::shutdown();
    machine::registry::set_current(nullptr);
    report_ = kernel::shutdown();
    return report_;
}

std::string Kernel::shutdown_text() {
    const kernel::ShutdownReport& r = shutdown();
    std::string text = r.leak_report;
    if (r.crash) text += "crash: " + r.crash->text();
    return text;
}

kernel::BootOptions Kernel::real_time() {
    kernel::BootOptions options;
    options.clock.mode = machine::ClockMode::real;
    return options;
}

namespace kreg {
namespace {

// Without a parent the path must be absolute, starting at \Registry; with one it is relative to
// that key. The UNICODE_STRING only points at path, which must stay valid during the call.
HANDLE OpenRelative(HANDLE parent, const char16_t* path, ACCESS_MASK access) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, access, &oa)) ? key : nullptr;
}

}  // namespace

HANDLE open(const char16_t* path, ACCESS_MASK access) { return OpenRelative(nullptr, path, access); }
HANDLE open(HANDLE parent, const char16_t* subkey, ACCESS_MASK access) { return OpenRelative(parent, subkey, access); }

HANDLE open_interface(const std::u16string& link, const char16_t* subkey, ACCESS_MASK access) {
    std::u16string copy = link;
    UNICODE_STRING u;
    u.Buffer = copy.data();
    // UNICODE_STRING lengths count bytes, not characters: a link of 40 characters gives 80. The
    // terminating NUL is not counted.
    u.Length = static_cast<USHORT>(copy.size() * 2);
    u.MaximumLength = u.Length;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&u, access, &key))) return nullptr;
    if (!subkey) return key;
    HANDLE sub = OpenRelative(key, subkey, access);
    // The sub-key's handle stays valid without its parent's, so the caller has just one handle to
    // close, and nothing leaks when the sub-key fails to open.
    ZwClose(key);
    return sub;
}

bool exists(const char16_t* path) {
    HANDLE key = open(path);
    if (!key) return false;
    ZwClose(key);
    return true;
}

std::optional<Value> value(HANDLE key, const char16_t* name) {
    if (!key) return std::nullopt;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    // Room for the header and 64 KiB of data. A value that does not fit fails the query and comes
    // back as nullopt, just like a missing one.
    std::vector<UCHAR> buffer(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 65536);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, static_cast<ULONG>(buffer.size()),
                                    &length)))
        return std::nullopt;
    return Value{info->Type, std::vector<UCHAR>(info->Data, info->Data + info->DataLength)};
}

std::optional<Value> value(const char16_t* path, const char16_t* name) {
    HANDLE key = open(path);
    if (!key) return std::nullopt;
    std::optional<Value> v = value(key, name);
    ZwClose(key);
    return v;
}

namespace {
// Checks type and size, then joins the bytes lowest first: 44 33 22 11 becomes 0x11223344. The top
// byte is widened to ULONG before its shift, since 0x80 or more moved up by 24 would not fit a
// signed int.
std::optional<ULONG> AsDword(const std::optional<Value>& v) {
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return ULONG(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | ULONG(v->data[3]) << 24);
}
}  // namespace

std::optional<ULONG> dword(HANDLE key, const char16_t* name) { return AsDword(value(key, name)); }
std::optional<ULONG> dword(const char16_t* path, const char16_t* name) { return AsDword(value(path, name)); }

std::u16string text(const Value& v) {
    std::u16string t;
    // Comparing i + 1 with the size keeps empty data from underflowing and ignores an odd last
    // byte: five bytes give at most two characters.
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
        if (!c) break;
        t += c;
    }
    return t;
}

std::u16string text(HANDLE key, const char16_t* name) {
    const std::optional<Value> v = value(key, name);
    return v ? text(*v) : std::u16string();
}

std::vector<std::u16string> value_names(const char16_t* path) {
    std::vector<std::u16string> names;
    HANDLE key = open(path);
    if (!key) return names;
    alignas(8) UCHAR buffer[512];
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    ULONG length = 0;
    // Stops at the first status other than success, which is also how the end of the list shows.
    // Names carry no NUL and their length is in bytes, hence the explicit halved count.
    for (ULONG i = 0;
         ZwEnumerateValueKey(key, i, KeyValueBasicInformation, info, sizeof buffer, &length) == STATUS_SUCCESS; ++i)
        names.emplace_back(info->Name, info->NameLength / 2);
    ZwClose(key);
    return names;
}

}  // namespace kreg
}  // namespace testmachine
