/*
 * Brings one simulated machine up in the constructor and takes it down in shutdown(), which the
 * destructor also calls. Start-up goes from the registry to the machine description, the kernel,
 * the drivers, the sessions and last the service manager, and each stage uses what the earlier
 * ones left. On a first boot with first-boot options, the description, registry values and drivers
 * are written between those stages, just before they are read. shutdown() ends programs and
 * services first and gives up the registry last. Start-up failures found here are thrown as
 * std::runtime_error.
 */
#include "simhost/host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "kernel/io_user.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "local_transport.h"
#include "local_userhost.h"
#include "machine/description.h"
#include "server.h"
#include "win32/psapi.h"
#include "win32/userhost.h"
#include "win32/wts.h"
#include "win32/shutdown.h"
#include "kernel/mm_control.h"

namespace sim {

namespace {

// The slot is allocated once and not freed, so no destructor runs for it at process exit. It
// belongs to the process, not to one Host.
std::shared_ptr<LocalTransport>& local_transport() {
    static auto* t = new std::shared_ptr<LocalTransport>;
    return *t;
}

// Walks depth first and counts the key it is given as well: a key with two values and one empty
// child adds 2 keys and 2 values. A key that cannot be queried is left out together with
// everything below it.
void count_tree(machine::registry::Store& s, machine::registry::KeyId key, size_t* keys, size_t* values) {
    machine::registry::KeyInfo info;
    if (!NT_SUCCESS(s.query_key(key, &info))) return;
    ++*keys;
    *values += info.values;
    machine::registry::KeyId child;
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(key, i, &child)); ++i) count_tree(s, child, keys, values);
}

}  // namespace

Host::Host(HostOptions options) : options_(std::move(options)) {
    std::error_code ec;
    std::filesystem::create_directories(options_.root, ec);
    if (ec) throw std::runtime_error("cannot create " + options_.root.string() + ": " + ec.message());
    const std::filesystem::path db = options_.root / "registry.db";
    try {
        if (options_.registry) {
            registry_ = options_.registry;
        } else {
            // Asked before open_file, so that a file made by the open is not taken for one left by
            // an earlier boot. A registry passed in the options skips this test.
            first_boot_ = !std::filesystem::exists(db, ec);
            registry_ = machine::registry::Store::open_file(db);
        }
    } catch (const machine::registry::RegistryError& e) {
        throw std::runtime_error(e.what());
    }
    machine::registry::set_current(registry_);
    NTSTATUS st = registry_->boot();
    if (!NT_SUCCESS(st)) throw std::runtime_error(db.string() + ": boot failed: " + registry_->last_error());
    loader_ = std::make_unique<DriverLoader>(registry_, options_.root);
    // Has to come before Description::load below, which reads from the same root.
    if (first_boot_ && options_.first_boot) write_first_description();

    kernel::BootOptions boot;
    boot.clock.mode = options_.clock;
    boot.description = machine::Description::load(options_.root);
    boot.bug_check = options_.bug_check;
    kernel::boot(boot);
    kernel::pnp::reset();
    // These two wait for kernel::boot because install() registers a driver with Plug and Play only
    // once the kernel is booted. They precede load_services(), which reads the service keys
    // written here.
    if (first_boot_ && options_.first_boot) {
        write_first_registry();
        install_first_drivers();
    }
    if (options_.load_services) loads_ = loader_->load_services();
    boot_sessions();
    services_ = std::make_unique<ServiceManager>();
}

void Host::write_first_description() {
    const std::filesystem::path path = options_.root / machine::kDescriptionFileName;
    std::error_code ec;
    // A description that is already there is kept, even on a first boot.
    if (std::filesystem::exists(path, ec)) return;
    // Parsed first: a bad default is the host's fault, not the user's file.
    machine::Description::parse(options_.first_boot->description, path.string());
    // Written beside the target and then renamed, so a write that fails halfway leaves no partial
    // description under the real name.
    const std::filesystem::path temp = path.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << options_.first_boot->description;
        // Closed before the test, because buffered data may reach the disk only at the close and
        // its failure shows in the stream state.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
}

// What a freshly installed Windows holds that programs of the machine read:
// the per-process handle quotas (Windows' defaults).
void Host::write_first_registry() {
    namespace reg = machine::registry;
    reg::CreateOptions options;
    options.create_intermediate = true;
    reg::KeyId key;
    bool created = false;
    NTSTATUS st = registry_->create(registry_->root(), u"Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                                    options, &key, &created);
    // st carries the first failure through the loop: after a failed create or write nothing more
    // is written, and the throw below reports it.
    for (const char16_t* name : {u"GDIProcessHandleQuota", u"USERProcessHandleQuota"}) {
        const DWORD quota = 10000;
        if (NT_SUCCESS(st)) st = registry_->set_value(key, name, REG_DWORD, &quota, sizeof quota);
    }
    if (!NT_SUCCESS(st)) throw std::runtime_error("cannot write the first boot's registry: " + registry_->last_error());
}

// Stops at the first package that fails, and the exception ends the Host's construction.
void Host::install_first_drivers() {
    for (const DriverPackage& p : options_.first_boot->drivers) {
        std::string error;
        const NTSTATUS st = loader_->install(p, &error);
        if (!NT_SUCCESS(st)) {
            char code[16];
            // NTSTATUS is signed, so the cast gives the usual form: STATUS_INVALID_PARAMETER
            // prints as 0xC000000D. That takes 11 bytes of the 16 with its terminator.
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(st));
            throw std::runtime_error("cannot install driver " + base::to_utf8(p.service) + " (" + code + "): " + error);
        }
    }
}

Host::~Host() { shutdown(); }

void Host::attach_win32() {
    auto& t = local_transport();
    // A transport left in the slot is used again. attached_ then tells shutdown() that the
    // process-wide hooks are to be taken back.
    if (!t) t = std::make_shared<LocalTransport>();
    win32::set_device_transport(t);
    win32::set_user_host(std::make_shared<LocalUserHost>());
    attached_ = true;
}

bool Host::serve(std::string* error) {
    // A repeated call succeeds without starting a second server and leaves *error alone.
    if (server_) return true;
    auto s = std::make_unique<Server>(options_.root);
    if (!s->start(error)) return false;
    // Stored only after a successful start, so clients() and shutdown() do not meet a server that
    // failed to start.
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
    // Both counts stay 0 if the Machine key cannot be opened.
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
        // Successful loads are skipped because the list of loaded drivers above covers drivers
        // that are running now, while loads_ is the record made at boot.
        if (NT_SUCCESS(l.status)) continue;
        // The cast keeps the status unsigned and std::dec restores the stream for later numbers.
        // STATUS_OBJECT_NAME_NOT_FOUND prints as 0xc0000034.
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
    // Set before any work, so an explicit shutdown() followed by the destructor does the teardown
    // once.
    down_ = true;
    // The console session's programs end first, as at a shutdown of Windows:
    // none the machine started outlives it.
    win32::processes::end_session(WTSGetActiveConsoleSessionId(), std::chrono::milliseconds(3000),
                                  win32::processes::Ending::started);
    services_->shut_down();
    // The server stops while the kernel is still up, since its clients' requests end there.
    if (server_) server_->stop();
    server_.reset();
    if (attached_) {
        if (auto& t = local_transport()) t->shutdown();
        // Emptying the slot makes a later attach_win32() build a new transport instead of using
        // the one shut down here.
        local_transport().reset();
        win32::set_device_transport(nullptr);
        win32::set_user_host(nullptr);
    }
    kernel::pnp::remove_all();  // the devices go, newest first, and their drivers unload
    kernel::pci::reset();
    kernel::io::shutdown();
    kernel::mm::shutdown();
    const kernel::ShutdownReport report = kernel::shutdown();
    // What the drivers and the kernel left allocated, for whoever reads the log.
    if (!report.leak_report.empty())
        std::fprintf(stderr, "simhost: kernel memory left at shutdown:\n%s", report.leak_report.c_str());
    // The registry goes last, so it is still current while drivers unload and the kernel stops,
    // and the flush covers what they wrote.
    registry_->flush();
    machine::registry::set_current(nullptr);
}

}  // namespace sim
