/*
 * Records driver packages in the registry, finds the code behind a service and hands it to the
 * kernel. install() writes a service key and a DeviceIds key for each hardware id, load_services()
 * reads both back at boot, and uninstall() takes them out again. resolve_image() turns an image
 * path into an entry point and tries the process-wide table of built-in modules before a shared
 * library on disk. Bindings are matched to services by upcased name.
 */
#include "simhost/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "machine/registry_values.h"
#include "base/text.h"
#include "kernel/io.h"
#include "kernel/keboot.h"
#include "kernel/pnp.h"

namespace sim {

namespace {

namespace reg = machine::registry;
using reg::dword_value;
using reg::string_value;

constexpr char16_t kServices[] = u"Machine\\System\\CurrentControlSet\\Services";
constexpr char16_t kDeviceIds[] = u"Machine\\System\\DriverDatabase\\DeviceIds";
constexpr DWORD SERVICE_KERNEL_DRIVER = 1;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr size_t kMaxName = 255;

// Created on first use and not freed, so registration works from static initialisers in other
// files, whatever order they run in, and also late in process exit.
std::mutex& builtins_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::u16string, DriverEntryPoint>& builtins() {
    static auto* b = new std::map<std::u16string, DriverEntryPoint>;
    return *b;
}

NTSTATUS set_dword(reg::Store& s, reg::KeyId key, std::u16string_view name, DWORD v) {
    return s.set_value(key, name, REG_DWORD, &v, sizeof v);
}

NTSTATUS set_string(reg::Store& s, reg::KeyId key, std::u16string_view name, ULONG type, std::u16string_view text) {
    // Copied because a string_view need not be terminated. The stored size includes the
    // terminator: u"ab" takes (2 + 1) * 2 = 6 bytes.
    std::u16string z(text);
    return s.set_value(key, name, type, z.c_str(), (z.size() + 1) * sizeof(char16_t));
}

// The name becomes one component of a registry path and part of a default file name, so a
// separator in it would point at some other key or directory.
bool valid_service(std::u16string_view s) {
    return !s.empty() && s.size() <= kMaxName && s.find(u'\\') == std::u16string_view::npos &&
           s.find(u'/') == std::u16string_view::npos;
}

// Unlike a service name, a hardware id may contain backslashes, and each part becomes a nested key
// below DeviceIds. The limit is 2 * 255 = 510 characters, and an outer backslash is refused
// because it would make an empty part.
bool valid_hardware_id(std::u16string_view id) {
    std::vector<std::u16string_view> parts;
    return !id.empty() && id.size() <= 2 * kMaxName && id.front() != u'\\' && id.back() != u'\\' &&
           reg::split_path(id, &parts);
}

// Every binding below DeviceIds: hardware id -> service (as stored).
void collect_ids(reg::Store& s, reg::KeyId key, const std::u16string& prefix,
                 std::vector<std::pair<std::u16string, std::u16string>>* out, int depth = 0) {
    // DeviceIds itself is depth 0, so ids of up to 16 parts are collected.
    if (depth > 16) return;
    // The prefix is empty only for DeviceIds itself, which is no id. A key with a binding can
    // still have longer ids below it, so the walk goes on to its children either way.
    if (!prefix.empty()) {
        std::u16string service = string_value(s, key, u"Service");
        if (!service.empty()) out->emplace_back(prefix, service);
    }
    reg::KeyId child;
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(key, i, &child)); ++i) {
        reg::KeyInfo info;
        if (!NT_SUCCESS(s.query_key(child, &info))) continue;
        // The id is rebuilt from key names on the way down: a key B under A is visited with the
        // prefix A\B.
        collect_ids(s, child, prefix.empty() ? info.name : prefix + u"\\" + info.name, out, depth + 1);
    }
}

std::vector<std::pair<std::u16string, std::u16string>> all_ids(reg::Store& s) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    reg::KeyId ids;
    if (NT_SUCCESS(s.open(s.root(), kDeviceIds, &ids))) collect_ids(s, ids, {}, &out);
    return out;
}

// Deletes key and its ancestors below stop while they hold nothing.
void prune(reg::Store& s, const std::u16string& path, size_t stop) {
    // With stop at the length of the DeviceIds path, pruning DeviceIds\A\B deletes B, then A if it
    // is now empty, and ends at DeviceIds. The path must start with that parent and a backslash,
    // or rfind could run past it. A key that holds anything, or a failed call, ends the climb.
    std::u16string p = path;
    while (p.size() > stop) {
        reg::KeyId key;
        reg::KeyInfo info;
        if (!NT_SUCCESS(s.open(s.root(), p, &key)) || !NT_SUCCESS(s.query_key(key, &info)) || info.subkeys ||
            info.values || !NT_SUCCESS(s.delete_key(key)))
            return;
        p.resize(p.rfind(u'\\'));
    }
}

bool starts_with_i(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && base::upcase(std::u16string(s.substr(0, prefix.size()))) ==
                                            base::upcase(std::u16string(prefix));
}

std::filesystem::path host_relative(std::u16string_view windows) {
    std::string text = base::to_utf8(windows);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
    return text;
}

}  // namespace

void register_builtin_module(std::u16string image_name, DriverEntryPoint entry) {
    std::lock_guard g(builtins_lock());
    // Upcased so that lookups ignore case. Registering the same image name again replaces the
    // earlier entry.
    builtins()[base::upcase(image_name)] = entry;
}

void register_builtin_driver(std::u16string_view service, DriverEntryPoint entry) {
    // Gives the file name that resolve_image() derives for a service without an ImagePath, so a
    // service named abc is found under ABC.SYS.
    register_builtin_module(std::u16string(service) + u".sys", entry);
}

DriverLoader::DriverLoader(std::shared_ptr<reg::Store> registry, std::filesystem::path root)
    : registry_(std::move(registry)), root_(std::move(root)) {}

// Maps a Windows image path to the host. C:\x\a.sys becomes drive_c/x/a.sys under the root, while
// both \SystemRoot\a.sys and plain a.sys land in drive_c/Windows.
std::filesystem::path DriverLoader::image_host_path(std::u16string_view image) const {
    const std::filesystem::path windows = root_ / "drive_c" / "Windows";
    std::u16string_view rest = image;
    if (starts_with_i(rest, u"\\??\\")) rest.remove_prefix(4);
    for (std::u16string_view prefix : {std::u16string_view(u"\\SystemRoot\\"), std::u16string_view(u"%SystemRoot%\\")})
        if (starts_with_i(rest, prefix)) return windows / host_relative(rest.substr(prefix.size()));
    if (rest.size() >= 3 && rest[1] == u':' && (rest[2] == u'\\' || rest[2] == u'/')) {
        const char16_t d = base::upcase(rest[0]);
        if (d >= u'A' && d <= u'Z')
            return root_ / (std::string("drive_") + static_cast<char>(d - u'A' + 'a')) / host_relative(rest.substr(3));
    }
    if (!rest.empty() && rest[0] == u'/') return base::to_utf8(rest);  // a module of the host itself
    return windows / host_relative(rest);
}

DriverEntryPoint DriverLoader::resolve(std::u16string_view service, DriverLoad* load) {
    auto& s = *registry_;
    // Stays empty if the service key is missing or names no image, and resolve_image() then falls
    // back to the default path.
    std::u16string image;
    reg::KeyId key;
    if (NT_SUCCESS(s.open(s.root(), std::u16string(kServices) + u"\\" + std::u16string(service), &key)))
        image = string_value(s, key, u"ImagePath");
    return resolve_image(service, image, load);
}

DriverEntryPoint DriverLoader::resolve_image(std::u16string_view service, std::u16string image, DriverLoad* load) {
    load->service = service;
    if (image.empty()) image = u"System32\\drivers\\" + std::u16string(service) + u".sys";
    const size_t slash = image.find_last_of(u"\\/");
    // Built-ins are looked up by file name alone, so a built-in is chosen over a file of the same
    // name in whatever directory the image path gives.
    const std::u16string file = slash == std::u16string::npos ? image : image.substr(slash + 1);
    {
        std::lock_guard g(builtins_lock());
        auto it = builtins().find(base::upcase(file));
        if (it != builtins().end()) {
            load->source = "built-in " + base::to_utf8(file);
            return it->second;
        }
    }
    const std::filesystem::path path = image_host_path(image);
    load->source = path.string();
    // The machine's own registry names the module, as a service key names a
    // driver's image on Windows.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes unresolved symbols fail here rather than at a driver's first call, and
    // RTLD_LOCAL keeps one driver's symbols from satisfying another's.
    if (!module) {
        load->status = STATUS_OBJECT_NAME_NOT_FOUND;
        // Read once and kept, since dlerror() clears its message when called and may return null.
        const char* why = dlerror();
        load->error = why ? why : "cannot be loaded";
        return nullptr;
    }
    auto entry = reinterpret_cast<DriverEntryPoint>(dlsym(module, "DriverEntry"));
    // A null entry comes with status and error filled in; callers test the pointer and then read
    // those.
    if (!entry) {
        load->status = STATUS_NOT_FOUND;
        load->error = "no DriverEntry";
    }
    return entry;
}

NTSTATUS DriverLoader::install(const DriverPackage& package, std::string* error, ImageCheck check) {
    auto fail = [&](NTSTATUS st, std::string why) {
        if (error) *error = std::move(why);
        return st;
    };
    // All the checks come before the first registry write, so a package refused here leaves the
    // registry as it was.
    if (!valid_service(package.service)) return fail(STATUS_INVALID_PARAMETER, "bad service name");
    if (package.hardware_ids.empty()) return fail(STATUS_INVALID_PARAMETER, "no hardware ids");
    for (const auto& id : package.hardware_ids)
        if (!valid_hardware_id(id)) return fail(STATUS_INVALID_PARAMETER, "bad hardware id '" + base::to_utf8(id) + "'");
    if (package.start > 4) return fail(STATUS_INVALID_PARAMETER, "bad start type");

    // The image must be usable before anything is written.
    // (Deferred, nothing is loaded into the installing process.)
    DriverLoad load;
    const DriverEntryPoint entry =
        check == ImageCheck::now ? resolve_image(package.service, package.image_path, &load) : nullptr;
    if (!entry && check == ImageCheck::now) return fail(load.status, load.source + ": " + load.error);

    auto& s = *registry_;
    reg::CreateOptions o;
    o.create_intermediate = true;
    reg::KeyId key;
    bool created = false;
    const std::u16string service_path = std::u16string(kServices) + u"\\" + package.service;
    NTSTATUS st = s.create(s.root(), service_path, o, &key, &created);
    // Each step runs only if the one before succeeded, so st and last_error() at the end describe
    // the first failure.
    if (NT_SUCCESS(st)) st = set_dword(s, key, u"Type", SERVICE_KERNEL_DRIVER);
    if (NT_SUCCESS(st)) st = set_dword(s, key, u"Start", package.start);
    if (NT_SUCCESS(st)) st = set_dword(s, key, u"ErrorControl", SERVICE_ERROR_NORMAL);
    if (NT_SUCCESS(st) && !package.image_path.empty())
        st = set_string(s, key, u"ImagePath", REG_EXPAND_SZ, package.image_path);
    // Installing again without an image path drops the old ImagePath, which would otherwise keep
    // the service on its former image instead of the default one. The query comes first, so a key
    // without the value needs no delete.
    if (NT_SUCCESS(st) && package.image_path.empty()) {
        reg::Value old;
        if (NT_SUCCESS(s.query_value(key, u"ImagePath", &old))) st = s.delete_value(key, u"ImagePath");
    }
    if (!NT_SUCCESS(st)) return fail(st, s.last_error());
    for (const auto& id : package.hardware_ids) {
        reg::KeyId idkey;
        st = s.create(s.root(), std::u16string(kDeviceIds) + u"\\" + id, o, &idkey, &created);
        // An id's key has a single Service value, so a later package for the same id takes the
        // binding over.
        if (NT_SUCCESS(st)) st = set_string(s, idkey, u"Service", REG_SZ, package.service);
        if (!NT_SUCCESS(st)) return fail(st, s.last_error());
    }
    s.flush();
    // With a deferred check entry is null, and the driver is registered by load_services() at a
    // later boot. The ids are read back from the registry instead of taken from the package, so
    // ids bound by an earlier install of the service are included.
    if (entry && kernel::booted())
        kernel::pnp::register_driver({package.service, entry, hardware_ids(package.service)});
    return STATUS_SUCCESS;
}

NTSTATUS DriverLoader::uninstall(std::u16string_view service) {
    auto& s = *registry_;
    reg::KeyId key;
    const std::u16string service_path = std::u16string(kServices) + u"\\" + std::u16string(service);
    // The name is checked as well as opened: an empty name or one with a backslash would make a
    // path to some other key, and the whole tree found there is deleted below.
    if (!valid_service(service) || !NT_SUCCESS(s.open(s.root(), service_path, &key)))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::u16string upper = base::upcase(std::u16string(service));
    const std::u16string ids_path = kDeviceIds;
    // all_ids() returns a finished list, so deleting keys in this loop does not upset an
    // enumeration still in progress.
    for (const auto& [id, bound] : all_ids(s)) {
        if (base::upcase(bound) != upper) continue;
        reg::KeyId idkey;
        const std::u16string path = ids_path + u"\\" + id;
        // Only the binding is removed here. prune() then deletes the key if nothing else is in it,
        // so longer ids below it survive.
        if (NT_SUCCESS(s.open(s.root(), path, &idkey))) s.delete_value(idkey, u"Service");
        prune(s, path, ids_path.size());
    }
    // The result is that of the tree delete, but the kernel is told to forget the driver whether
    // or not it succeeded.
    const NTSTATUS st = s.delete_tree(key, true);
    s.flush();
    if (kernel::booted()) kernel::pnp::unregister_driver(service);
    return st;
}

std::vector<std::u16string> DriverLoader::hardware_ids(std::u16string_view service) {
    std::vector<std::u16string> out;
    const std::u16string upper = base::upcase(std::u16string(service));
    for (auto& [id, bound] : all_ids(*registry_))
        if (base::upcase(bound) == upper) out.push_back(std::move(id));
    return out;
}

std::vector<DriverLoad> DriverLoader::load_services() {
    auto& s = *registry_;
    std::vector<DriverLoad> loads;
    // Built in one walk of DeviceIds; calling hardware_ids() for every service would repeat that
    // walk each time.
    std::map<std::u16string, std::vector<std::u16string>> ids;  // by upcased service
    for (auto& [id, service] : all_ids(s)) ids[base::upcase(service)].push_back(std::move(id));
    reg::KeyId services;
    if (!NT_SUCCESS(s.open(s.root(), kServices, &services))) return loads;
    reg::KeyId key;
    // Services are taken in the order the registry lists them. Start decides whether a driver is
    // loaded now, not when in the sequence.
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(services, i, &key)); ++i) {
        reg::KeyInfo info;
        DWORD type = 0, start = 0;
        // A key without a readable Type or Start, or of another service type, is passed over and
        // leaves no entry in the result.
        if (!NT_SUCCESS(s.query_key(key, &info)) || !dword_value(s, key, u"Type", &type) ||
            type != SERVICE_KERNEL_DRIVER || !dword_value(s, key, u"Start", &start))
            continue;
        auto bound = ids.find(base::upcase(info.name));
        const bool now = start <= kServiceAutoStart;
        if (!now && bound == ids.end()) continue;  // started by someone else, or disabled
        DriverLoad load;
        const DriverEntryPoint entry = resolve(info.name, &load);
        // A driver with bound ids is registered even if it is not due to start now, so that Plug
        // and Play can use it for a device.
        if (entry && bound != ids.end()) kernel::pnp::register_driver({info.name, entry, bound->second});
        if (entry && now) load.status = kernel::io::load_driver(info.name, entry);
        // Failures are recorded too and do not stop the loop, so one bad driver does not keep the
        // rest from loading.
        loads.push_back(std::move(load));
    }
    return loads;
}

size_t DriverLoader::bind_present_devices() { return kernel::pnp::bind_driverless(); }

}  // namespace sim
