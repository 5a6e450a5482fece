// simhost: the simulated PC. Boots the machine at its root and serves the
// user-mode processes of the machine until SIGINT or SIGTERM.
//
//   simhost [--root DIR] [--print-state] [--card SLOT:DEVICE[:REV[:VENDOR]][,OPTION=VALUE]...]...
//
// The cards of the machine description ([card] sections) are put on the
// PCI bus after boot; --card flags name the cards of this boot in their
// place. A fresh root gets the default description at its first boot (a
// Tavrin ZX8 in slot 0, a Tavrin 8 DIDI of revision 02 in slot 1) and the
// card driver tavrinzx8 installed for every card model; the driver is linked
// into simhost as the module "tavrinzx8.sys". --print-state also prints
// each card's recorded start-up outcome. A card's options (and its [card]
// keys "inputs", "record", "record_outputs") choose the signals on its
// inputs and record what it plays to a WAV file while simhost runs.
//
// The driver store (store/driver_store.h) records the devices on the buses
// after the cards are plugged, and marks them absent when simhost stops;
// pnputil's control requests (machine/hostproto.h) arrive on the socket.
//
// The root is --root, else $ZX8_MACHINE, else the default under the user's
// state directory. --print-state boots the machine, prints what it holds and
// stops again.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/machine_root.h"
#include "inf_install.h"
#include "base/text.h"
#include "tavrinzx8/coreif.h"
#include "kernel/pnp.h"
#include "machine/description.h"
#include "pnp/driver_entry.h"
#include "asio/asio_internal.h"
#include "simcard/card.h"
#include "simcard/machine_cards.h"
#include "simhost/plug_requests.h"
#include "simhost/card_report.h"
#include "simhost/host.h"
#include "simhost/store_sync.h"
#include "machine/registry.h"

namespace {

constexpr char kDefaultDescription[] =
    "# The simulated PC, read at every boot: one [card] section per card in a PCI slot.\n"
    "[card]\n"
    "slot = 0\n"
    "model = 4780\n"
    "\n"
    "[card]\n"
    "slot = 1\n"
    "model = 4982\n"
    "revision = 0x02\n";

sim::FirstBoot first_boot() {
    sim::FirstBoot f;
    f.description = kDefaultDescription;
    f.drivers.push_back(sim::DriverPackage{u"tavrinzx8", u"\\SystemRoot\\System32\\drivers\\tavrinzx8.sys",
                                           simcard::hardware_ids({}), sim::kServiceDemandStart});
    return f;
}

int usage() {
    std::fprintf(stderr, "usage: simhost [--root DIR] [--print-state] [--card SLOT:DEVICE[:REV[:VENDOR]][,KEY=VALUE]...]...\n"
                 "  card keys: inputs=SIGNAL[/SIGNAL...] (silence, ramp, sine, sine:HZ), record=FILE.wav,\n"
                 "  record_outputs=N; word, aes1..aes4, tdm = RATE[:PPM]; oscillator_ppm = PPM; sync_bus = NAME;\n"
                 "  midi_loopback = on|off (MIDI ports with each output cabled to its input)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path root = base::machine_root();
    bool print_state = false;
    std::vector<simcard::SlotCard> flagged;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
            root = argv[++i];
        } else if (!std::strcmp(argv[i], "--print-state")) {
            print_state = true;
        } else if (!std::strcmp(argv[i], "--card") && i + 1 < argc) {
            try {
                flagged.push_back(simcard::parse_card_flag(argv[++i]));
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "simhost: --card: %s\n", e.what());
                return 2;
            }
        } else {
            return usage();
        }
    }
    // Every program of the machine (and this process's own Windows calls)
    // finds the machine at the root this boot serves.
    root = std::filesystem::absolute(root);
    setenv("ZX8_MACHINE", root.c_str(), 1);
    // A device Plug and Play finds gets its driver and extensions as at
    // first install.
    sim::set_device_installer([](store::DriverStore& ds, store::Instance& i) {
        try {
            pnputil::Installer(ds, *machine::registry::current(), machine::description().windows.build)
                .install_device(i);
        } catch (const pnputil::InstallError& e) {
            throw std::runtime_error(e.what);
        }
    });
    // Every thread inherits the mask; the main thread takes the signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        sim::register_builtin_module(u"tavrinzx8.sys", DriverEntry);
        sim::HostOptions options;
        options.root = root;
        options.first_boot = first_boot();
        sim::Host host(std::move(options));
        for (const auto& l : host.loads())
            if (!NT_SUCCESS(l.status))
                std::fprintf(stderr, "simhost: driver %s did not load (0x%08X)%s%s\n", base::to_utf8(l.service).c_str(),
                             unsigned(l.status), l.error.empty() ? "" : ": ", l.error.c_str());
        const std::vector<simcard::SlotCard> cards =
            flagged.empty() ? simcard::described_cards(machine::description()) : flagged;
        const auto plugged = simcard::plug_cards(cards, root);
        sim::set_card_maker([](uint16_t device, int revision, uint32_t faults) -> std::shared_ptr<kernel::pci::Function> {
            simcard::CardConfig config = simcard::CardConfig::for_model(device, revision);
            config.block_interrupts_dropped = (faults & hostproto::kFaultNoInterrupts) != 0;
            config.flash_without_image = (faults & hostproto::kFaultNoFlashImage) != 0;
            return std::make_shared<simcard::Card>(config);
        });
        sim::set_clock_setter([](kernel::pci::Function& f, hostproto::ClockInput input, uint32_t rate, double ppm) {
            auto* card = dynamic_cast<simcard::Card*>(&f);
            if (!card) return NTSTATUS(STATUS_NOT_SUPPORTED);
            card->attach_clock(static_cast<simcard::ClockInput>(input), simcard::ClockSignal{rate, ppm});
            return NTSTATUS(STATUS_SUCCESS);
        });
        sim::set_card_counter([](kernel::pci::Function& f, sim::CardCounts* out) {
            auto* card = dynamic_cast<simcard::Card*>(&f);
            if (!card) return NTSTATUS(STATUS_NOT_SUPPORTED);
            out->missed_switches = AsioMissedSwitchesOfAll();
            out->replayed_blocks = card->replayed_blocks();
            return NTSTATUS(STATUS_SUCCESS);
        });
        sim::sync_device_records(root);
        if (print_state) {
            std::cout << host.state_report() << sim::card_report(GUID_DEVINTERFACE_COREIF);
            for (const auto& s : kernel::pci::slots()) {
                sim::CardCounts counts;
                if (!s.function || !NT_SUCCESS(sim::card_counts(s.slot, &counts))) continue;
                std::cout << "card in slot " << s.slot << ": " << machine::counts_text(counts) << "\n";
            }
            std::cout << std::flush;
            sim::mark_devices_absent(root);
            host.shutdown();
            return 0;
        }
        std::string error;
        if (!host.serve(&error)) {
            std::fprintf(stderr, "simhost: %s\n", error.c_str());
            return 1;
        }
        sim::follow_late_removals(root);
        for (const sim::ServiceStart& s : host.services().start_automatic())
            if (!s.started)
                std::fprintf(stderr, "simhost: service %s did not start: %s\n", base::to_utf8(s.name).c_str(),
                             s.error.c_str());
        std::printf("simhost: serving %s\n", root.c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        std::printf("simhost: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
        std::fflush(stdout);
        sim::stop_following_removals();
        sim::mark_devices_absent(root);
        host.shutdown();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simhost: %s\n", e.what());
        return 1;
    }
}
