// The running machine's side of the hot-plug requests (machine/hostproto.h,
// the plug connection).
//
//   sim::set_card_maker([](uint16_t device, int revision, uint32_t faults) { return std::make_shared<simcard::Card>(...); });
//   ... a connection's first message is a plug request: ...
//   sim::serve_plug_request(channel, message, root);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kernel/pci.h"
#include "machine/card_counts.h"
#include "machine/hostproto.h"

namespace hostproto {
class Channel;
struct Message;
}  // namespace hostproto

namespace sim {

// Makes the card a plug request names, with its faults (hostproto::CardFault
// bits; the program links the card model; the library does not). Without
// one, plugging answers STATUS_NOT_SUPPORTED.
using CardMaker =
    std::function<std::shared_ptr<kernel::pci::Function>(uint16_t device, int revision, uint32_t faults)>;
void set_card_maker(CardMaker maker);

// Sets or cuts (rate 0) a clock signal at an input of a card (the program
// links the card model). Without one, clock requests answer
// STATUS_NOT_SUPPORTED.
using ClockSetter = std::function<NTSTATUS(kernel::pci::Function& card, hostproto::ClockInput input,
                                           uint32_t rate_hz, double ppm)>;
void set_clock_setter(ClockSetter setter);

// The streaming counts of a card (the program links the card model and the
// driver). Without a counter, count requests answer STATUS_NOT_SUPPORTED.
using machine::CardCounts;
using CardCounter = std::function<NTSTATUS(kernel::pci::Function& card, CardCounts* out)>;
void set_card_counter(CardCounter counter);
// The counts of the card in the slot, as a count request answers them.
NTSTATUS card_counts(uint32_t slot, CardCounts* out);

// A request as it arrived, checked: its type and the record of that type.
struct PlugCommand {
    hostproto::Type type{};
    hostproto::PlugRequest card{};
    hostproto::ClockRequest clock{};
};
// STATUS_SUCCESS with *out filled; STATUS_INVALID_PARAMETER for an unknown
// type, a record of the wrong size or fields out of range (faults other
// than the known ones, or any in a request other than a plug);
// STATUS_REVISION_MISMATCH for a record of another version. The
// record's hello names the plug role (else STATUS_INVALID_PARAMETER).
NTSTATUS decode_plug_request(uint16_t type, std::span<const uint8_t> body, PlugCommand* out);

// Serves one request that arrived as the first message of a connection,
// replies on it, and brings the driver store's device records up to date.
void serve_plug_request(hostproto::Channel& channel, const hostproto::Message& request,
                        const std::filesystem::path& root);

}  // namespace sim
