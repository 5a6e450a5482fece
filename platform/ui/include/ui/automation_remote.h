// Drives the programs of a running machine through its simhost (the host
// protocol's automation connection), as a test or simctl does: the same
// steps as in-process (ui/automation_driver.h), each request relayed to the
// program that owns its window and served on that program's GUI thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "ui/automation_driver.h"

namespace hostproto {
class Channel;
}

namespace ui::automation {

class RemoteDriver : public Steps {
public:
    // root: the machine root whose simhost relays (empty: base::machine_root()).
    // timeout: for a reply from simhost, which ends a request that no
    // program answers in the machine's time itself.
    explicit RemoteDriver(std::filesystem::path root = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~RemoteDriver() override;

    // Connects when not connected; false when simhost does not answer.
    bool connect() const;
    // Status::not_served with a message when simhost cannot be reached or
    // did not answer; a connection that failed is made again at the next call.
    Reply call(const Request& request) const override;
    // The same for a request record as it is (the reply record's bytes).
    std::vector<uint8_t> call_bytes(const std::vector<uint8_t>& request) const;

private:
    const std::filesystem::path root_;
    const std::chrono::milliseconds timeout_;
    mutable std::mutex lock_;
    mutable std::unique_ptr<hostproto::Channel> channel_;
    mutable uint64_t next_id_ = 1;
};

}  // namespace ui::automation
