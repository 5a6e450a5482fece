// The running machine's side of the driver store (store/driver_store.h):
// the device instances follow the devices on the buses, and pnputil's
// control requests (machine/storeproto.h) act on the kernel's devices and
// drivers.
//
//   sim::sync_device_records(root);   // after the buses reported their devices
//   sim::mark_devices_absent(root);   // before the machine stops
#pragma once

#include <filesystem>

namespace hostproto {
class Channel;
struct Message;
}  // namespace hostproto

namespace sim {

// Every device the PnP manager holds is recorded as a present instance
// (a new one with the best matching package of the store installed);
// every other recorded instance is marked absent.
void sync_device_records(const std::filesystem::path& root);
// Every recorded instance is marked absent.
void mark_devices_absent(const std::filesystem::path& root);

// Serves one control request that arrived as the first message of a
// connection, and replies on it.
void serve_store_request(hostproto::Channel& channel, const hostproto::Message& request,
                         const std::filesystem::path& root);

}  // namespace sim
