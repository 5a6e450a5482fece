// A machine for a test, in one line, reached through the Win32 calls as a
// program reaches it:
//
//   testmachine::Machine m;             // booted: registry in memory, auto clock, driver installed
//                                       // through the machine's loader, as simhost installs it
//   m.plug(0, 0x4780);                  // a Tavrin ZX8 in slot 0: AddDevice, START_DEVICE
//   HANDLE h = CreateFileW(path, ...);  // the card's core-interface path (SetupDi...)
//   m.unplug(0);
//
// The machine root is a fresh folder below $ZX8_MACHINE when it is set (a
// test's own root), else below the system's temporary folder: never a
// user's machine. It is removed when the machine goes. The clock runs in
// auto mode with the constructing thread attached: a wait on it (Sleep, a
// wait with a time-out) lets time move to the earliest deadline once every
// attached thread waits. This header includes no kernel header, so that
// a test can use it with Win32's.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "machine/clock.h"

namespace sim {
class Host;
}
namespace simcard {
struct CardConfig;
class Card;
}

namespace testmachine {

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // A card of the model (device id; revision -1: the model's own) in the
    // slot; the status of its arrival (the PnP state name in *state).
    long plug(unsigned slot, uint16_t device, int revision = -1, std::string* state = nullptr);
    // A card of the configuration as it is (its flash file, say).
    long plug(unsigned slot, const simcard::CardConfig& config, std::string* state = nullptr);
    // A card of the model that the test keeps, to reach its inputs and
    // outputs; the card is returned (nullptr when the plug failed).
    std::shared_ptr<simcard::Card> plug_card(unsigned slot, uint16_t device, long* status = nullptr);
    // An orderly removal; its status.
    long unplug(unsigned slot);
    // The card pulled out (surprise removal); its status.
    long pull(unsigned slot);

    const std::filesystem::path& root() const { return root_; }
    // Ends the machine; "" when nothing of it was left (pool, threads, a crash).
    std::string shutdown();

private:
    void bind(const simcard::CardConfig& config);

    std::filesystem::path root_;
    std::unique_ptr<machine::Clock::Participant> participant_;
    std::unique_ptr<sim::Host> host_;
    std::string report_;
    bool down_ = false;
};

// Waits on the machine clock until pred holds, for at most timeout of
// machine time. Time moves in 1 ms steps: a thread that does not take part
// in the clock (a library's own thread) may be busy while the test waits,
// and a step never jumps past its next deadline by more than that.
template <class Pred>
bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds timeout,
              Pred pred) {
    const int64_t end = machine::clock().deadline_after(timeout);
    for (;;) {
        const int64_t step = std::min(end, machine::clock().deadline_after(std::chrono::milliseconds(1)));
        if (machine::clock().wait_until(lk, cv, step, pred)) return true;
        if (machine::clock().uptime_ns() >= end) return false;
    }
}

}  // namespace testmachine
