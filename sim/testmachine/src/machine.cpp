#include "testmachine/machine.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "kernel/keboot.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "kernel/pool_control.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "kservice/pooltags.h"
#include "machine/registry.h"
#include "pnp/driver_entry.h"
#include "simcard/card.h"
#include "simhost/host.h"

namespace testmachine {
namespace {

constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8";
constexpr uint32_t kFpgaBuild = 0x20240131;

std::filesystem::path FreshRoot() {
    static std::atomic<unsigned> serial{0};
    const char* env = std::getenv("ZX8_MACHINE");
    const std::filesystem::path base = env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
    const std::filesystem::path root =
        base / ("testmachine-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// The hardware ids the driver is installed for, as the cards came.
std::vector<std::u16string>& HardwareIds() {
    static std::vector<std::u16string> ids;
    return ids;
}

}  // namespace

Machine::Machine() : root_(FreshRoot()) {
    sim::HostOptions options;
    options.root = root_;
    options.registry = machine::registry::Store::open_memory();
    options.clock = machine::ClockMode::auto_advance;
    options.bug_check = kernel::BugCheckMode::raise;
    options.load_services = false;
    host_ = std::make_unique<sim::Host>(options);
    participant_ = std::make_unique<machine::Clock::Participant>(machine::clock());
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kServiceKey));
    HardwareIds().clear();
    kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, {}});
    host_->attach_win32();
}

Machine::~Machine() {
    shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

long Machine::plug(unsigned slot, uint16_t device, int revision, std::string* state) {
    simcard::CardConfig c = simcard::CardConfig::for_model(device, revision);
    c.fpga_build = kFpgaBuild;
    return plug(slot, c, state);
}

long Machine::plug(unsigned slot, const simcard::CardConfig& c, std::string* state) {
    char id[40];
    std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", c.vendor_id, c.device_id);
    HardwareIds().push_back(base::to_u16(id));
    kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, HardwareIds()});
    const NTSTATUS s = kernel::pci::plug(slot, std::make_shared<simcard::Card>(c));
    if (state)
        for (const auto& p : kernel::pci::slots())
            if (p.slot == slot) *state = kernel::pnp::state_name(kernel::pnp::device(p.pdo).state);
    return s;
}

std::shared_ptr<simcard::Card> Machine::plug_card(unsigned slot, uint16_t device, long* status) {
    simcard::CardConfig c = simcard::CardConfig::for_model(device, -1);
    c.fpga_build = kFpgaBuild;
    char id[40];
    std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", c.vendor_id, c.device_id);
    HardwareIds().push_back(base::to_u16(id));
    kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, HardwareIds()});
    auto card = std::make_shared<simcard::Card>(c);
    const NTSTATUS s = kernel::pci::plug(slot, card);
    if (status) *status = s;
    return s == 0 ? card : nullptr;
}

long Machine::unplug(unsigned slot) { return kernel::pci::unplug(slot); }

std::string Machine::shutdown() {
    if (down_) return report_;
    down_ = true;
    // The cards go and the driver unloads (its unload waits on the clock,
    // so this thread stays attached until the machine is down).
    kernel::pnp::remove_all();
    for (ULONG tag : kDriverPoolTags)
        if (const size_t n = kernel::pool::live_count(tag))
            report_ += "pool tag " + kernel::pool::tag_name(tag) + ": " + std::to_string(n) + " live\n";
    host_->shutdown();
    host_.reset();
    participant_.reset();
    return report_;
}

}  // namespace testmachine
