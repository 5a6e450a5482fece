#include "simhost/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "kernel/io_user.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "local_transport.h"
#include "machine/description.h"
#include "server.h"
#include "win32/shutdown.h"
#include "kernel/mm_control.h"

namespace sim {

namespace {

constexpr char16_t kServices[] = u"Machine\\System\\CurrentControlSet\\Services";
constexpr DWORD SERVICE_KERNEL_DRIVER = 1;
constexpr DWORD SERVICE_AUTO_START = 2;

std::mutex& builtins_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::u16string, DriverEntryPoint>& builtins() {
    static auto* b = new std::map<std::u16string, DriverEntryPoint>;
    return *b;
}

std::shared_ptr<LocalTransport>& local_transport() {
    static auto* t = new std::shared_ptr<LocalTransport>;
    return *t;
}

bool dword_value(machine::registry::Store& s, machine::registry::KeyId key, std::u16string_view name, DWORD* out) {
    machine::registry::Value v;
    if (!NT_SUCCESS(s.query_value(key, name, &v)) || v.type != REG_DWORD || v.data.size() != 4) return false;
    std::memcpy(out, v.data.data(), 4);
    return true;
}

std::u16string string_value(machine::registry::Store& s, machine::registry::KeyId key, std::u16string_view name) {
    machine::registry::Value v;
    if (!NT_SUCCESS(s.query_value(key, name, &v)) || (v.type != REG_SZ && v.type != REG_EXPAND_SZ)) return {};
    std::u16string text(v.data.size() / 2, u'\0');
    std::memcpy(text.data(), v.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

void count_tree(machine::registry::Store& s, machine::registry::KeyId key, size_t* keys, size_t* values) {
    machine::registry::KeyInfo info;
    if (!NT_SUCCESS(s.query_key(key, &info))) return;
    ++*keys;
    *values += info.values;
    machine::registry::KeyId child;
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(key, i, &child)); ++i) count_tree(s, child, keys, values);
}

}  // namespace

void register_builtin_driver(std::u16string service, DriverEntryPoint entry) {
    std::lock_guard g(builtins_lock());
    builtins()[base::upcase(service)] = entry;
}

Host::Host(HostOptions options) : options_(std::move(options)) {
    std::error_code ec;
    std::filesystem::create_directories(options_.root, ec);
    if (ec) throw std::runtime_error("simhost: cannot create " + options_.root.string() + ": " + ec.message());
    try {
        registry_ = options_.registry ? options_.registry
                                      : machine::registry::Store::open_file(options_.root / "registry.db");
    } catch (const machine::registry::RegistryError& e) {
        throw std::runtime_error(std::string("simhost: registry: ") + e.what());
    }
    machine::registry::set_current(registry_);
    NTSTATUS st = registry_->boot();
    if (!NT_SUCCESS(st)) throw std::runtime_error("simhost: registry boot failed: " + registry_->last_error());

    kernel::BootOptions boot;
    boot.clock.mode = options_.clock;
    boot.description = machine::Description::load(options_.root);
    boot.bug_check = options_.bug_check;
    kernel::boot(boot);
    kernel::pnp::reset();
    if (options_.load_services) load_services();
}

Host::~Host() { shutdown(); }

void Host::load_services() {
    auto& s = *registry_;
    machine::registry::KeyId services;
    if (!NT_SUCCESS(s.open(s.root(), kServices, &services))) return;
    machine::registry::KeyId key;
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(services, i, &key)); ++i) {
        machine::registry::KeyInfo info;
        DWORD type = 0, start = 0;
        if (!NT_SUCCESS(s.query_key(key, &info)) || !dword_value(s, key, u"Type", &type) ||
            !dword_value(s, key, u"Start", &start) || type != SERVICE_KERNEL_DRIVER || start > SERVICE_AUTO_START)
            continue;
        DriverLoad load;
        load.service = info.name;
        PDRIVER_INITIALIZE entry = nullptr;
        {
            std::lock_guard g(builtins_lock());
            auto it = builtins().find(base::upcase(info.name));
            if (it != builtins().end()) entry = it->second;
        }
        if (entry) {
            load.source = "built-in";
        } else {
            std::string image = base::to_utf8(string_value(s, key, u"ImagePath"));
            std::replace(image.begin(), image.end(), '\\', '/');
            std::filesystem::path path = image;
            if (!image.empty() && path.is_relative()) path = options_.root / path;
            load.source = path.string();
            // The machine's own registry names the module, as a service key
            // names a driver's image on Windows.
            void* module = image.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!module) {
                load.status = STATUS_OBJECT_NAME_NOT_FOUND;
                load.error = image.empty() ? "no ImagePath" : dlerror();
                loads_.push_back(std::move(load));
                continue;
            }
            entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
            if (!entry) {
                load.status = STATUS_NOT_FOUND;
                load.error = "no DriverEntry";
                loads_.push_back(std::move(load));
                continue;
            }
        }
        load.status = kernel::io::load_driver(info.name, entry);
        loads_.push_back(std::move(load));
    }
}

void Host::attach_win32() {
    auto& t = local_transport();
    if (!t) t = std::make_shared<LocalTransport>();
    win32::set_device_transport(t);
    attached_ = true;
}

bool Host::serve(std::string* error) {
    if (server_) return true;
    auto s = std::make_unique<Server>(options_.root);
    if (!s->start(error)) return false;
    server_ = std::move(s);
    return true;
}

size_t Host::clients() const { return server_ ? server_->sessions() : 0; }

std::string Host::state_report() const {
    std::ostringstream o;
    const auto& d = machine::description();
    o << "machine root: " << options_.root.string() << "\n";
    o << "windows: " << d.windows.major << "." << d.windows.minor << "." << d.windows.build
      << " (product type " << unsigned(d.windows.product_type) << ")\n";
    o << "clock: " << (machine::clock().is_virtual() ? "virtual" : "real") << "\n";
    size_t keys = 0, values = 0;
    machine::registry::KeyId machine_key;
    if (NT_SUCCESS(registry_->open(registry_->root(), u"Machine", &machine_key)))
        count_tree(*registry_, machine_key, &keys, &values);
    o << "registry: " << keys << " keys, " << values << " values below HKEY_LOCAL_MACHINE\n";
    // Drivers loaded now (from service keys at boot, or by Plug and Play for
    // a device), then any service-key load that failed.
    auto loaded = kernel::io::loaded_drivers();
    o << "drivers:";
    if (loaded.empty() && loads_.empty()) o << " none";
    o << "\n";
    for (const auto& name : loaded) o << "  " << base::to_utf8(name) << ": loaded\n";
    for (const auto& l : loads_) {
        if (NT_SUCCESS(l.status)) continue;
        o << "  " << base::to_utf8(l.service) << " (" << l.source << "): failed 0x" << std::hex
          << uint32_t(l.status) << std::dec << (l.error.empty() ? "" : " " + l.error) << "\n";
    }
    o << "devices and links:";
    auto names = kernel::io::names();
    if (names.empty()) o << " none";
    o << "\n";
    for (const auto& n : names) {
        o << "  " << base::to_utf8(n.name);
        if (!n.target.empty()) o << " -> " << base::to_utf8(n.target);
        o << "\n";
    }
    auto shutdowns = win32::read_shutdown_log(options_.root);
    o << "shutdown requests:";
    if (shutdowns.empty()) o << " none";
    o << "\n";
    for (const auto& line : shutdowns) o << "  " << line << "\n";
    return o.str();
}

void Host::shutdown() {
    if (down_) return;
    down_ = true;
    if (server_) server_->stop();
    server_.reset();
    if (attached_) {
        if (auto& t = local_transport()) t->shutdown();
        local_transport().reset();
        win32::set_device_transport(nullptr);
    }
    kernel::pnp::remove_all();  // the devices go, newest first, and their drivers unload
    kernel::pci::reset();
    kernel::io::shutdown();
    kernel::mm::shutdown();
    kernel::shutdown();
    registry_->flush();
    machine::registry::set_current(nullptr);
}

}  // namespace sim
