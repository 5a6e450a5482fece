#include "kernel/keboot.h"

#include <atomic>
#include <stdexcept>

#include "ke/ke_internal.h"
#include "pnp/pnp_internal.h"
#include "kernel/dma_control.h"
#include "kernel/mm.h"
#include "kernel/mm_control.h"

namespace kernel {
namespace {
std::atomic<bool> g_booted{false};
}

BootOptions BootOptions::host(const std::filesystem::path& machine_root) {
    BootOptions o;
    o.clock.mode = machine::ClockMode::real;
    o.description = machine::Description::load(machine_root);
    o.bug_check = BugCheckMode::abort;
    return o;
}

void boot(const BootOptions& options) {
    if (g_booted.exchange(true)) throw std::logic_error("kernel: a machine is already booted");
    set_bug_check_mode(options.bug_check);
    clear_crash();
    machine::set_description(options.description ? *options.description : machine::Description{});
    machine::ClockConfig clock = options.clock;
    if (!clock.utc_offset_minutes) clock.utc_offset_minutes = machine::description().utc_offset_minutes;
    machine::clock().reset(clock);
    pool_reset();
    reset_current_cpu();
    timers_start();
    dpc_start();
    bus_boot();
}

ShutdownReport shutdown() {
    if (!g_booted.load()) throw std::logic_error("kernel: no machine is booted");
    ShutdownReport r;
    r.threads_running = wait_system_threads();
    bus_shutdown();
    timers_stop();
    dpc_stop();
    // Processes end (their views go), contiguous memory and locked pages
    // still held are listed with the pool's leaks and released.
    // DMA adapters still held are listed; their buffers go with the memory manager's.
    const std::string dma_report = dma::shutdown();
    const std::string mm_report = mm::shutdown();
    r.leak_report = pool_leak_report() + dma_report + mm_report;
    r.leaked_allocations = pool_release_all();
    r.crash = machine_crash();
    reset_current_cpu();
    g_booted.store(false);
    return r;
}

bool booted() { return g_booted.load(); }

}  // namespace kernel
