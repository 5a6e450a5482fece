#include "testmachine/machine.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "kernel/keboot.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "kernel/pool_control.h"
#include "kservice/pooltags.h"
#include "machine/registry.h"
#include "pnp/driver_entry.h"
#include "simcard/card.h"
#include "simcard/machine_cards.h"
#include "simhost/host.h"
#include "simhost/loader.h"

namespace testmachine {
namespace {

constexpr char16_t kService[] = u"tavrinzx8";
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

// The driver's package as simhost installs it at a first boot: the service
// with its image linked in, for every card model and the cards given.
sim::DriverPackage Package(const std::vector<simcard::SlotCard>& cards) {
    return {kService, u"\\SystemRoot\\System32\\drivers\\tavrinzx8.sys", simcard::hardware_ids(cards),
            sim::kServiceDemandStart};
}

// Installs the package through the machine's loader, which writes the
// service and its device ids and registers the driver with Plug and Play.
void Install(sim::Host& host, const sim::DriverPackage& package) {
    std::string error;
    const NTSTATUS s = host.loader().install(package, &error);
    if (!NT_SUCCESS(s)) throw std::runtime_error("testmachine: cannot install the driver: " + error);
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
    sim::register_builtin_module(u"tavrinzx8.sys", DriverEntry);
    Install(*host_, Package({}));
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

// A card of an id the package does not name yet gets it added, as an
// updated package would.
void Machine::bind(const simcard::CardConfig& c) {
    simcard::SlotCard card;
    card.config = c;
    const sim::DriverPackage p = Package({card});
    if (host_->loader().hardware_ids(kService).size() < p.hardware_ids.size()) Install(*host_, p);
}

long Machine::plug(unsigned slot, const simcard::CardConfig& c, std::string* state) {
    bind(c);
    const NTSTATUS s = kernel::pci::plug(slot, std::make_shared<simcard::Card>(c));
    if (state)
        for (const auto& p : kernel::pci::slots())
            if (p.slot == slot) *state = kernel::pnp::state_name(kernel::pnp::device(p.pdo).state);
    return s;
}

std::shared_ptr<simcard::Card> Machine::plug_card(unsigned slot, uint16_t device, long* status) {
    simcard::CardConfig c = simcard::CardConfig::for_model(device, -1);
    c.fpga_build = kFpgaBuild;
    bind(c);
    auto card = std::make_shared<simcard::Card>(c);
    const NTSTATUS s = kernel::pci::plug(slot, card);
    if (status) *status = s;
    return s == 0 ? card : nullptr;
}

long Machine::unplug(unsigned slot) { return kernel::pci::unplug(slot); }
long Machine::pull(unsigned slot) { return kernel::pci::surprise_unplug(slot); }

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
