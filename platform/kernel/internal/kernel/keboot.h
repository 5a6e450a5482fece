// Booting the kernel stand-in in this process (tests, simhost).
//
//   kernel::ScopedMachine m;          // virtual clock, bug checks throw
//   ... driver code ...
//   machine::clock().advance(std::chrono::milliseconds(5));
//   auto report = m.shutdown();       // DPC thread stopped, leaks listed
//
// boot() resets every global of the kernel core: the clock (from the
// options and the machine description), the pool statistics, the crash
// record, the calling thread's IRQL; it starts the DPC thread and the timer
// queue. shutdown() stops them, waits a short real time for system threads
// still running, lists the pool allocations still live (the leak report)
// and frees them: the machine is off. A host program boots with
// BootOptions::host(root).
#pragma once

#include <optional>
#include <string>

#include "kernel/bugcheck.h"
#include "machine/clock.h"
#include "machine/description.h"

namespace kernel {

struct BootOptions {
    machine::ClockConfig clock{machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, std::nullopt};
    // The machine description; unset: the defaults.
    std::optional<machine::Description> description;
    BugCheckMode bug_check = BugCheckMode::raise;

    // Real time, the description of the machine root, bug checks abort.
    static BootOptions host(const std::filesystem::path& machine_root);
};

struct ShutdownReport {
    // "" when nothing leaked; else one line per tag and one per allocation,
    // then the memory manager's (contiguous memory, locked pages, views).
    std::string leak_report;
    size_t leaked_allocations = 0;
    // System threads that had not ended.
    size_t threads_running = 0;
    std::optional<BugCheck> crash;
};

// Throws std::logic_error when a machine is already booted.
void boot(const BootOptions& options = {});
ShutdownReport shutdown();
bool booted();

class ScopedMachine {
public:
    explicit ScopedMachine(const BootOptions& options = {}) { boot(options); }
    ~ScopedMachine() {
        if (booted()) shutdown();
    }
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;
    ShutdownReport shutdown() { return kernel::shutdown(); }
};

}  // namespace kernel
