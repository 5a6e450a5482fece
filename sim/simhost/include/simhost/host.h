// The simulated PC: a machine root booted in this process.
//
//   sim::Host host({.root = dir});          // registry booted, kernel up, drivers loaded
//   host.attach_win32();                     // this process's Win32 device calls go here
//   ... or host.serve() for other processes (simhost) ...
//   host.shutdown();                         // (also the destructor)
//
// Boot: the machine root is created when missing; the registry is
// <root>/registry.db (or the store given) and its volatile keys are dropped;
// the kernel boots with the root's machine description; then the drivers
// load: every service key below HKLM\System\CurrentControlSet\Services with
// Type 1 (a kernel driver) and Start 0 to 2, in name order, from a built-in
// driver of that name (register_builtin_driver) or else from its ImagePath:
// a driver module (a shared object exporting DriverEntry) named by an
// absolute host path or by a path relative to the root ('\' or '/'). A
// driver that fails to load is reported in loads() and leaves the others be.
//
// Shutdown: the server stops (every client is run down: its requests are
// cancelled, its handles closed), the PnP manager removes its devices, the
// drivers unload, the kernel stops.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ntstatus.h"
#include "kernel/bugcheck.h"
#include "machine/clock.h"
#include "machine/registry.h"

struct DRIVER_OBJECT;
struct UNICODE_STRING;

namespace sim {

// A driver's entry point (PDRIVER_INITIALIZE); this header stays free of
// the kernel's, so that programs that boot a machine can use it with Win32's.
using DriverEntryPoint = NTSTATUS (*)(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

struct HostOptions {
    std::filesystem::path root;
    // The registry; unset: <root>/registry.db.
    std::shared_ptr<machine::registry::Store> registry;
    machine::ClockMode clock = machine::ClockMode::real;
    kernel::BugCheckMode bug_check = kernel::BugCheckMode::abort;
    // Load the drivers of the registry's services at boot.
    bool load_services = true;
};

struct DriverLoad {
    std::u16string service;
    std::string source;  // "built-in" or the module's path
    NTSTATUS status = STATUS_SUCCESS;
    std::string error;  // why a module could not be loaded
};

// A driver linked into the host, loaded for the service of the same name.
void register_builtin_driver(std::u16string service, DriverEntryPoint entry);

class Server;

class Host {
public:
    // Throws std::runtime_error when the root or its registry cannot be used.
    explicit Host(HostOptions options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::filesystem::path& root() const { return options_.root; }
    const std::vector<DriverLoad>& loads() const { return loads_; }

    // Routes this process's Win32 device calls to the machine (until shutdown).
    void attach_win32();
    // Serves other processes on the machine's socket; false with a message
    // when it cannot listen.
    bool serve(std::string* error);
    // Processes being served (their process connections).
    size_t clients() const;

    // What the machine holds: root, Windows version, clock, registry,
    // drivers, devices and links, recorded shutdown requests.
    std::string state_report() const;

    void shutdown();

private:
    void load_services();

    HostOptions options_;
    std::shared_ptr<machine::registry::Store> registry_;
    std::vector<DriverLoad> loads_;
    std::unique_ptr<Server> server_;
    bool attached_ = false;
    bool down_ = false;
};

}  // namespace sim
