// The machine the audio client tests run against: simhost serving one
// card at a fresh root, this process its client through the remote device
// transport; the control requests simctl sends; a child client killed
// while it streams.
//
//   class MyHost : public clienttest::ClientHost {
//   public:
//       explicit MyHost(const std::string& name) : ClientHost("mine", name) {
//           start("0:4780", [] { audioclient::find_endpoint(false, "DAW Out   1-2"); return true; });
//       }
//   };
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../../support/simhost_process.h"
#include "../../support/test_child.h"
#include "audioclient/audio_client.h"
#include "base/winerror.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "machine/hostproto.h"
#include "win32/device_transport.h"

namespace clienttest {

// A fresh machine root: <temp>/zx-<prefix>-<name>-<pid>, nothing in it.
inline std::filesystem::path FreshRoot(const std::string& prefix, const std::string& name) {
    auto root = std::filesystem::temp_directory_path() / ("zx-" + prefix + "-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    return root;
}

// A control request on the machine's socket (as simctl sends it): its
// status, 1 when no reply came.
inline NTSTATUS PlugRequest(const std::filesystem::path& root, hostproto::Type type, uint32_t slot,
                            uint32_t device = 0) {
    const int fd = hostproto::connect_to(root);
    if (fd < 0) return 1;
    hostproto::Channel ch(fd);
    hostproto::Message m;
    hostproto::PlugReply r{1, 0};
    const hostproto::PlugRequest q{hostproto::hello_of(hostproto::Role::plug), slot, device, -1};
    if (!ch.send(uint16_t(type), 7, {hostproto::bytes_of(q)}) || ch.receive(m, 20000) != hostproto::Channel::Result::ok ||
        m.type() != hostproto::reply_of(static_cast<hostproto::Type>(type)) || !m.record(r))
        return 1;
    return r.status;
}

inline NTSTATUS Eject(const std::filesystem::path& root, uint32_t slot = 0) {
    return PlugRequest(root, hostproto::Type::eject_card, slot);
}

// Plugs a card into a slot once the card pulled from it has gone (its
// removal ends after its last handle closed; 10 s at most).
inline NTSTATUS PlugWhenFree(const std::filesystem::path& root, uint32_t slot, uint32_t device) {
    using namespace std::chrono_literals;
    NTSTATUS st = 1;
    for (int i = 0; i < 200 && (st = PlugRequest(root, hostproto::Type::plug_card, slot, device)) == STATUS_DEVICE_BUSY;
         ++i)
        std::this_thread::sleep_for(50ms);
    return st;
}

// Ejects the card once nothing holds it (10 s at most).
inline NTSTATUS EjectWhenFree(const std::filesystem::path& root) {
    using namespace std::chrono_literals;
    NTSTATUS st = 1;
    for (int i = 0; i < 200 && (st = Eject(root)) != STATUS_SUCCESS; ++i) std::this_thread::sleep_for(50ms);
    return st;
}

// What open() gives once it no longer throws audioclient::Error (10 s at
// most; an empty pointer then).
template <class Open>
auto OpenWhenFree(Open open) -> decltype(open()) {
    using namespace std::chrono_literals;
    decltype(open()) s;
    for (int i = 0; i < 200 && !s; ++i) {
        try {
            s = open();
        } catch (const audioclient::Error&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    return s;
}

// The Win32 error a client call fails with (ERROR_SUCCESS: it did not).
template <class F>
DWORD FailureOf(F f) {
    try {
        f();
    } catch (const audioclient::Error& e) {
        return e.error();
    }
    return ERROR_SUCCESS;
}

// Runs this binary's test `filter` (a DISABLED_ child that prints "ready"
// once it streams) against the machine at root and kills it there.
inline ::testing::AssertionResult KilledWhileStreaming(const std::string& filter, const std::filesystem::path& root) {
    testchild::Child child(filter, root);
    if (!child.wait_line("ready"))
        return ::testing::AssertionFailure() << "the child did not stream: " << child.output();
    child.kill_now();
    return ::testing::AssertionSuccess();
}

// simhost with one card at a fresh root; this process its client.
class ClientHost {
public:
    ClientHost(const std::string& prefix, const std::string& name)
        : root_(FreshRoot(prefix, name)), record_(root_.string() + "-out.wav") {}
    ~ClientHost() {
        win32::set_device_transport(nullptr);
        if (host_) host_->stop();
        machine::registry::set_current(nullptr);
        std::filesystem::remove_all(root_);
        std::filesystem::remove(record_);
    }
    ClientHost(const ClientHost&) = delete;
    ClientHost& operator=(const ClientHost&) = delete;

    bool serving() const { return serving_; }
    const std::filesystem::path& root() const { return root_; }
    // Where a card told to record its outputs (record=) writes them.
    const std::filesystem::path& recording() const { return record_; }
    Simhost& host() { return *host_; }
    // The card ejected once nothing holds it (which also ends its
    // recording) and simhost ended cleanly.
    void finish() {
        EXPECT_EQ(EjectWhenFree(root_), STATUS_SUCCESS) << "something still holds the card";
        win32::set_device_transport(nullptr);
        EXPECT_EQ(host_->stop(), 0) << host_->output();
    }

protected:
    // simhost with this card in slot 0 ("--card" value); serving once it
    // serves the root and ready() holds (10 s at most; an audioclient::Error
    // counts as not yet).
    void start(const std::string& card, const std::function<bool()>& ready) {
        using namespace std::chrono_literals;
        host_.emplace(root_, std::vector<std::string>{"--card", card});
        ::setenv("ZX8_MACHINE", root_.c_str(), 1);
        machine::registry::set_current(nullptr);  // the registry of this machine
        if (!host_->wait_for("simhost: serving " + root_.string())) return;
        win32::set_device_transport(win32::make_remote_transport(root_));
        for (int i = 0; i < 200 && !serving_; ++i) {
            try {
                serving_ = ready();
            } catch (const audioclient::Error&) {
            }
            if (!serving_) std::this_thread::sleep_for(50ms);
        }
    }

private:
    std::filesystem::path root_;
    std::filesystem::path record_;
    std::optional<Simhost> host_;
    bool serving_ = false;
};

}  // namespace clienttest
