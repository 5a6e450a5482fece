// Hot-plug control requests of simctl to a running simhost: a card plugged
// into a free slot, an orderly eject, a surprise removal, a clock signal
// attached to (or cut from) an input of a card.
//
// A control connection is a connection of its own to the machine's socket
// (machine/hostproto.h framing: Header, record): the first message is one
// request below, the host answers with its reply and closes. Peers are
// checked as for every connection (same uid). Nothing else travels.
//
//   plugproto::Request q{plugproto::kVersion, 2, 0x4982, 0x02};
//   channel.send(uint16_t(plugproto::Type::plug_card), 1, {hostproto::bytes_of(q)});
//   ... receive: type reply_of(plug_card), record plugproto::Reply ...
#pragma once

#include <cstdint>

#include "base/types.h"

namespace plugproto {

inline constexpr uint32_t kVersion = 2;

enum class Type : uint16_t {
    // A card of the model Device (revision Revision, -1: the model's own)
    // into slot Slot; the PnP manager adds and starts it before the reply.
    // STATUS_DEVICE_BUSY: the slot holds a card; STATUS_INVALID_PARAMETER:
    // no such slot.
    plug_card = 240,
    // The card in slot Slot ejected (query-remove, remove): the driver's
    // veto comes back as the status and the card stays.
    // STATUS_NO_SUCH_DEVICE: the slot is empty.
    eject_card = 241,
    // The card in slot Slot pulled out (surprise removal, then removal).
    // STATUS_NO_SUCH_DEVICE: the slot is empty.
    pull_card = 242,
    // A clock signal at input Input of the card in slot Slot (ClockRequest;
    // rate 0 cuts the signal). STATUS_NO_SUCH_DEVICE: the slot is empty;
    // STATUS_NOT_SUPPORTED: the card has no clock inputs;
    // STATUS_INVALID_PARAMETER: an input, rate or deviation out of range.
    clock_card = 243,
};

inline constexpr uint16_t kFirstType = 240;
inline constexpr uint16_t kLastType = 249;
constexpr bool is_plug_request(uint16_t type) { return type >= kFirstType && type <= kLastType; }

struct Request {
    uint32_t version;  // kVersion
    uint32_t slot;
    uint32_t device;   // plug_card: the model's device id
    int32_t revision;  // plug_card: -1 for the model's own
};
static_assert(sizeof(Request) == 16);
static_assert(offsetof(Request, slot) == 4 && offsetof(Request, device) == 8 && offsetof(Request, revision) == 12);

// Clock inputs of ClockRequest::input.
enum class ClockInput : uint32_t { word = 0, aes1 = 1, aes2 = 2, aes3 = 3, aes4 = 4, tdm = 5 };
inline constexpr uint32_t kClockInputs = 6;
inline constexpr uint32_t kMaxClockRate = 1'000'000;     // Hz
inline constexpr int32_t kMaxPpmMilli = 1'000'000;       // +-1000 ppm

struct ClockRequest {
    uint32_t version;  // kVersion
    uint32_t slot;
    uint32_t input;      // ClockInput
    uint32_t rate_hz;    // 0: the signal cut; else 1 .. kMaxClockRate
    int32_t ppm_milli;   // the signal's deviation in thousandths of a ppm
};
static_assert(sizeof(ClockRequest) == 20);
static_assert(offsetof(ClockRequest, input) == 8 && offsetof(ClockRequest, rate_hz) == 12 &&
              offsetof(ClockRequest, ppm_milli) == 16);

struct Reply {
    NTSTATUS status;
    uint32_t value;  // 0
};
static_assert(sizeof(Reply) == 8);

}  // namespace plugproto
