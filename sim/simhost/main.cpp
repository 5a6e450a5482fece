// simhost: the simulated PC. Boots the machine at its root and serves the
// user-mode processes of the machine until SIGINT or SIGTERM.
//
//   simhost [--root DIR] [--print-state] [--card SLOT:DEVICE[:REV[:VENDOR]]]...
//
// The cards of the machine description ([card] sections) and of the --card
// flags are put on the PCI bus after boot; the card driver tavrinzx8 is
// installed for them. --print-state also prints each card's recorded
// start-up outcome.
//
// The root is --root, else $ZX8_MACHINE, else the default under the user's
// state directory. --print-state boots the machine, prints what it holds and
// stops again.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "base/machine_root.h"
#include "tavrinzx8/coreif.h"
#include "kernel/pnp.h"
#include "kernel/zwreg.h"
#include "machine/description.h"
#include "pnp/driver_entry.h"
#include "simcard/machine_cards.h"
#include "simhost/host.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: simhost [--root DIR] [--print-state] [--card SLOT:DEVICE[:REV[:VENDOR]]]...\n");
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
    // Every thread inherits the mask; the main thread takes the signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        sim::HostOptions options;
        options.root = root;
        sim::Host host(std::move(options));
        for (const auto& l : host.loads())
            if (!NT_SUCCESS(l.status))
                std::fprintf(stderr, "simhost: driver %s did not load (0x%08X)%s%s\n",
                             std::string(l.service.begin(), l.service.end()).c_str(), unsigned(l.status),
                             l.error.empty() ? "" : ": ", l.error.c_str());
        // The cards: the description's, then the flags'.
        std::vector<simcard::SlotCard> cards = simcard::described_cards(machine::description());
        cards.insert(cards.end(), flagged.begin(), flagged.end());
        // The card driver is installed: its service key, and PnP binds it to the cards.
        RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"tavrinzx8"));
        kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, simcard::hardware_ids(cards)});
        const auto plugged = simcard::plug_cards(cards);
        if (print_state) {
            std::cout << host.state_report() << simcard::card_report(GUID_DEVINTERFACE_COREIF) << std::flush;
            host.shutdown();
            return 0;
        }
        std::string error;
        if (!host.serve(&error)) {
            std::fprintf(stderr, "simhost: %s\n", error.c_str());
            return 1;
        }
        std::printf("simhost: serving %s\n", root.c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        std::printf("simhost: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
        std::fflush(stdout);
        host.shutdown();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simhost: %s\n", e.what());
        return 1;
    }
}
