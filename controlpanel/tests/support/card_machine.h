// The in-process machine as the control panel meets it: cards plugged by
// model, the core-interface library's card objects, the engine's instances,
// and a recorder between the program and the machine that shows the bytes
// each device request carried (and can shorten a reply, as a failing
// driver would).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/dsm2.h"
#include "coreif/dcif.h"
#include "support/card_events.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "win32/device_transport.h"

namespace cptest {

using namespace std::chrono_literals;

struct WireCall {
    ULONG code = 0;
    ULONG in_length = 0, out_length = 0;
    std::vector<uint8_t> in;
    NTSTATUS status = 0;
};

// Every device request of the handles opened while it is installed.
class WireRecorder : public win32::DeviceTransport, public std::enable_shared_from_this<WireRecorder> {
public:
    explicit WireRecorder(std::shared_ptr<win32::DeviceTransport> inner) : inner_(std::move(inner)) {}

    NTSTATUS open(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                  std::shared_ptr<win32::DeviceChannel>* out) override {
        std::shared_ptr<win32::DeviceChannel> channel;
        const NTSTATUS s = inner_->open(nt_path, access, share, overlapped, &channel);
        if (s >= 0) *out = std::make_shared<Channel>(shared_from_this(), channel);
        return s;
    }
    NTSTATUS watch_interfaces(const GUID& interface_class, std::shared_ptr<win32::InterfaceEventSink> sink,
                              win32::WatchToken* token) override {
        return inner_->watch_interfaces(interface_class, std::move(sink), token);
    }

    // The requests of one code since the last clear.
    std::vector<WireCall> calls(ULONG code) {
        std::lock_guard g(mutex_);
        std::vector<WireCall> out;
        for (const auto& c : calls_)
            if (c.code == code) out.push_back(c);
        return out;
    }
    std::vector<WireCall> all() {
        std::lock_guard g(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard g(mutex_);
        calls_.clear();
    }
    // The requests that carried DSP words to the card since the last clear.
    size_t dsp_writes() {
        std::lock_guard g(mutex_);
        size_t n = 0;
        for (const auto& c : calls_) {
            int32_t id = 0;
            if (c.in.size() >= 4) std::memcpy(&id, c.in.data(), 4);
            n += (c.code == IOCTL_COREIF_SET || c.code == IOCTL_COREIF_SET_UNLOCKED) && id == COREIF_REQ_REGISTER_WINDOW;
        }
        return n;
    }
    // Rewrites the output of this thread's next requests after the driver
    // answered (it may change the buffer and the byte count).
    std::function<void(uint8_t* out, ULONG_PTR* information)> rewrite;

    const std::shared_ptr<win32::DeviceTransport>& inner() const { return inner_; }

private:
    class Channel : public win32::DeviceChannel {
    public:
        Channel(std::shared_ptr<WireRecorder> owner, std::shared_ptr<win32::DeviceChannel> inner)
            : owner_(std::move(owner)), inner_(std::move(inner)) {}
        void close() override { inner_->close(); }
        NTSTATUS io(const win32::DeviceCall& call, ULONG_PTR* information) override {
            WireCall w;
            w.code = call.code;
            w.in_length = call.in_length;
            w.out_length = call.out_length;
            if (call.in) w.in.assign(static_cast<uint8_t*>(call.in), static_cast<uint8_t*>(call.in) + call.in_length);
            const NTSTATUS s = inner_->io(call, information);
            w.status = s;
            if (owner_->rewrite && std::this_thread::get_id() == owner_->thread_)
                owner_->rewrite(static_cast<uint8_t*>(call.out), information);
            std::lock_guard g(owner_->mutex_);
            owner_->calls_.push_back(std::move(w));
            return s;
        }
        NTSTATUS cancel(bool all_threads, ULONG_PTR tag) override { return inner_->cancel(all_threads, tag); }
        NTSTATUS watch(std::shared_ptr<win32::DeviceEventSink> sink, win32::WatchToken* token) override {
            return inner_->watch(std::move(sink), token);
        }
        NTSTATUS duplicate(DWORD pid, ACCESS_MASK desired, bool same_access, std::u16string_view path,
                           uint64_t* handle) override {
            return inner_->duplicate(pid, desired, same_access, path, handle);
        }

    private:
        std::shared_ptr<WireRecorder> owner_;
        std::shared_ptr<win32::DeviceChannel> inner_;
    };

    std::shared_ptr<win32::DeviceTransport> inner_;
    std::mutex mutex_;
    std::vector<WireCall> calls_;
    const std::thread::id thread_ = std::this_thread::get_id();
};

// The library's card objects as its events announce and remove them.
class CardObjects {
public:
    static void Callback(void* user, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO*) {
        auto* self = static_cast<CardObjects*>(user);
        std::lock_guard g(self->mutex_);
        if (event == dcifev_pnp_AddHw) self->cards_.push_back(card);
        if (event == dcifev_pnp_RemoveHw) std::erase(self->cards_, card);
        self->changed_.notify_all();
    }
    // The card object with the card id; nullptr after 10 s without one.
    DCIF_HCARD wait(int card_id) {
        std::unique_lock g(mutex_);
        DCIF_HCARD found = nullptr;
        testmachine::wait_for(g, changed_, 10s, [&] {
            for (DCIF_HCARD c : cards_)
                if (c->CardId == card_id) found = c;
            return found != nullptr;
        });
        return found;
    }
    void clear() {
        std::lock_guard g(mutex_);
        cards_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DCIF_HCARD> cards_;
};

// A booted machine with the recorder installed and the core-interface
// library bound; cards are plugged by the test.
class CardMachine : public ::testing::Test {
protected:
    void SetUp() override {
        wire_ = std::make_shared<WireRecorder>(win32::device_transport());
        win32::set_device_transport(wire_);
        bind();
    }
    void TearDown() override {
        unbind();
        win32::set_device_transport(wire_->inner());
        EXPECT_EQ(m_.shutdown(), "");
    }
    void bind() {
        DWORD version = 0;
        ASSERT_EQ(dcif_Init(&version), DCIF_OK);
        ASSERT_EQ(dcif_RegisterCallback(CardObjects::Callback, &cards_, 0), DCIF_OK);
    }
    // The library closes its handles and frees its card objects.
    void unbind() {
        dcif_UnregisterCallback(CardObjects::Callback, &cards_);
        dcif_Done();
        cards_.clear();
    }
    // The card object of a card of the model plugged into the slot (card id = slot).
    DCIF_HCARD plug(unsigned slot, uint16_t model, int revision = -1) {
        EXPECT_EQ(m_.plug(slot, model, revision), 0);
        return cards_.wait(static_cast<int>(slot));
    }

    testmachine::Machine m_;
    std::shared_ptr<WireRecorder> wire_;
    CardObjects cards_;
};

}  // namespace cptest
