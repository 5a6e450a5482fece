// Driver-store and Plug and Play control requests of pnputil to simhost.
//
// A control connection is a connection of its own to the machine's socket
// (machine/hostproto.h framing: Header, record, tail): the first message is
// one request below, the host answers with its reply and closes. The
// store's records themselves live in the machine registry, which pnputil
// writes itself; these requests only tell the running machine what to do
// with its devices and drivers now. Peers are checked as for every
// connection (same uid).
//
// Strings travel as a tail of UTF-16 code units, each string ended by a 0
// unit; the record says how many strings there are and how many units the
// tail holds.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace storeproto {

inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kMaxTailUnits = 64 * 1024;
inline constexpr uint32_t kMaxStrings = 256;

enum class Type : uint16_t {
    // Registers an installed kernel driver with the PnP manager and binds
    // it to every present device without a driver that it matches.
    // Strings: service, image path, hardware id...; value: start type.
    install_driver = 200,
    // Unregisters a kernel driver. Strings: service. Reply value: how many
    // started devices keep it until a restart.
    uninstall_driver = 201,
    // Removes a present device from its bus (an orderly eject). Strings:
    // instance id. STATUS_DEVICE_BUSY: in use, removed at the next restart.
    remove_device = 202,
    // Offers every present device without a driver to the PnP manager
    // again. Reply value: how many got one.
    scan_devices = 203,
};

inline constexpr uint16_t kFirstType = 200;
inline constexpr uint16_t kLastType = 239;
constexpr bool is_store_request(uint16_t type) { return type >= kFirstType && type <= kLastType; }

struct Request {
    uint32_t version;  // kVersion
    uint32_t value;
    uint32_t strings;  // strings in the tail
    uint32_t units;    // UTF-16 units in the tail
};
static_assert(sizeof(Request) == 16);

struct Reply {
    NTSTATUS status;
    uint32_t value;
};
static_assert(sizeof(Reply) == 8);

}  // namespace storeproto
