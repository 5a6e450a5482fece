// The simulated PC: a machine root booted in this process.
//
//   sim::Host host({.root = dir});          // registry booted, kernel up, drivers loaded
//   host.attach_win32();                     // this process's Win32 device calls go here
//   ... or host.serve() for other processes (simhost) ...
//   host.shutdown();                         // (also the destructor)
//
// Boot: the machine root is created when missing; the registry is
// <root>/registry.db (or the store given) and its volatile keys are dropped.
// A root whose registry.db did not exist yet boots for the first time: it
// gets the options' first-boot description as its "machine.ini" (unless it
// has one) and the first-boot drivers installed. Then the kernel boots with
// the root's machine description and the driver loader (simhost/loader.h)
// loads the registry's drivers; one that fails to load is reported in
// loads() and leaves the others be.
//
// The console session with the description's user is there from boot
// (win32/wts.h). Shutdown: the services stop (simhost/services.h), the server stops (every client is run down: its requests are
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

#include "simhost/loader.h"
#include "simhost/services.h"

namespace sim {

// What a fresh machine root is given at its first boot.
struct FirstBoot {
    std::string description;             // the text of its "machine.ini"
    std::vector<DriverPackage> drivers;  // installed through the loader
};

struct HostOptions {
    std::filesystem::path root;
    // The registry; unset: <root>/registry.db.
    std::shared_ptr<machine::registry::Store> registry;
    machine::ClockMode clock = machine::ClockMode::real;
    kernel::BugCheckMode bug_check = kernel::BugCheckMode::abort;
    // Load the drivers of the registry's services at boot.
    bool load_services = true;
    // Applied when the root boots for the first time (see above).
    std::optional<FirstBoot> first_boot;
};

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
    // The machine's driver loader (installs, bindings).
    DriverLoader& loader() { return *loader_; }
    // The machine's service control manager; shutdown stops its services first.
    ServiceManager& services() { return *services_; }
    // True when this boot was the root's first.
    bool first_boot() const { return first_boot_; }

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
    void write_first_description();
    void install_first_drivers();
    void write_first_registry();

    HostOptions options_;
    std::shared_ptr<machine::registry::Store> registry_;
    std::unique_ptr<DriverLoader> loader_;
    std::unique_ptr<ServiceManager> services_;
    bool first_boot_ = false;
    std::vector<DriverLoad> loads_;
    std::unique_ptr<Server> server_;
    bool attached_ = false;
    bool down_ = false;
};

}  // namespace sim
