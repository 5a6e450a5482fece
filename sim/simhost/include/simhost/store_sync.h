// The running machine's side of the driver store (store/driver_store.h):
// the device instances follow the devices on the buses, and pnputil's
// control requests (machine/hostproto.h, the store connection) act on the kernel's devices and
// drivers.
//
//   sim::sync_device_records(root);   // after the buses reported their devices
//   sim::follow_late_removals(root);  // while the machine serves
//   sim::stop_following_removals();
//   sim::mark_devices_absent(root);   // before the machine stops
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "machine/hostproto.h"
#include "store/driver_store.h"

namespace hostproto {
class Channel;
struct Message;
}  // namespace hostproto

namespace sim {

// Every device the PnP manager holds is recorded as a present instance
// (a new one installed as the device installer says, else with the best
// matching package of the store as its driver); every other recorded
// instance is marked absent.
void sync_device_records(const std::filesystem::path& root);

// What installing a newly found device does (the program sets the driver
// packages' installer); an exception leaves the device as far as it got.
using DeviceInstaller = std::function<void(store::DriverStore&, store::Instance&)>;
void set_device_installer(DeviceInstaller installer);
// Every recorded instance is marked absent.
void mark_devices_absent(const std::filesystem::path& root);

// From now until stop_following_removals, a removal that waited for the
// device's last handle is recorded too, on a thread of its own (the I/O
// worker it ends on must not wait for a control request under way).
void follow_late_removals(const std::filesystem::path& root);
void stop_following_removals();

// The record and strings of a control request; false for one that breaks
// the protocol's rules (short record, counts that do not match the tail,
// a string without its end, more than the limits).
bool decode_store_request(const hostproto::Message& request, hostproto::StoreRequest* record,
                          std::vector<std::u16string>* strings);

// Serves one control request that arrived as the first message of a
// connection (its hello checked), and replies on it.
void serve_store_request(hostproto::Channel& channel, const hostproto::Message& request,
                         const std::filesystem::path& root);

}  // namespace sim
