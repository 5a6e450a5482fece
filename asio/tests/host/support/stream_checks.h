// A host's view of a stream through the library, for tests that stream
// in this process or against a machine in another: the callbacks that
// record what each buffer switch brought (index, position, flags, the
// input buffers) and fill the outputs with 1, 2, 3, ..., and the checks
// of what was recorded.
//
//   streamcheck::Seen seen;  streamcheck::Current scope(seen);
//   ... createBuffers(infos, n, size, &streamcheck::kCallbacks) ... start ...
//   seen.wait_for(12);  stop
//   EXPECT_EQ(streamcheck::SwitchProblems(seen), "");
//   EXPECT_EQ(streamcheck::PlayedProblems(card_output_1, seen.count(), seen.size, 1, "card 0"), "");
//   EXPECT_EQ(streamcheck::RampProblems(seen.inputs[0], seen.size, ramp_of_input_0, "input 0"), "");
//
// The checks return what they found wrong (empty: nothing), so that a test
// streaming in real time on a loaded machine can take another run when a
// late host missed its buffers.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <cstddef>
#include <string>
#include <vector>

#include "asiosdk/asio.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace streamcheck {

inline uint64_t hilo(const ASIOSamples& s) { return (uint64_t{s.hi} << 32) | s.lo; }

// What the callbacks saw; they run on the driver object's thread.
struct Seen {
    Seen() : reached(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Seen() {
        CloseHandle(reached);
        if (latch) CloseHandle(latch);
    }
    Seen(const Seen&) = delete;
    Seen& operator=(const Seen&) = delete;

    // The buffers as created: the first num_inputs are inputs, the rest outputs.
    void expect_buffers(std::vector<ASIOBufferInfo>* created, size_t inputs, LONG frames) {
        infos = created;
        num_inputs = inputs;
        size = frames;
        this->inputs.assign(inputs, {});
    }
    // Forgets what was seen; the outputs carry first, first + 1, ... from now.
    void reset(int32_t first) {
        std::lock_guard g(lock);
        indexes.clear();
        positions.clear();
        flags.clear();
        for (auto& in : inputs) in.clear();
        next_out = first;
        wanted = 0;
    }
    // Waits (up to timeout_ms) until n callbacks in all were seen.
    bool wait_for(size_t n, DWORD timeout_ms = 20000) {
        {
            std::lock_guard g(lock);
            wanted = n;
            if (indexes.size() >= n) return true;
            ResetEvent(reached);
        }
        return WaitForSingleObject(reached, timeout_ms) == WAIT_OBJECT_0;
    }
    size_t count() {
        std::lock_guard g(lock);
        return indexes.size();
    }

    std::mutex lock;
    std::vector<LONG> indexes;
    std::vector<uint64_t> positions;
    std::vector<ULONG> flags;
    std::vector<std::vector<int32_t>> inputs;  // per input buffer
    std::vector<ASIOBufferInfo>* infos = nullptr;
    size_t num_inputs = 0;
    LONG size = 0;
    int32_t next_out = 1;  // the outputs carry 1, 2, 3, ...
    HANDLE reached = nullptr;
    size_t wanted = 0;
    HANDLE latch = nullptr;  // a callback waits on it when set
    std::atomic<int> inside{0};
    // A driver object the next callback stops from inside, and its answer
    // (kNoAnswer until it came).
    static constexpr ASIOError kNoAnswer = 1;
    std::atomic<IASIO*> stop_inside{nullptr};
    std::atomic<ASIOError> stop_inside_result{kNoAnswer};
    std::atomic<int> reset_requests{0};  // kAsioResetRequest messages
    std::atomic<int> switch_tid{0};      // the host thread of the last callback
};

// The Seen the callbacks write to.
inline std::atomic<Seen*> g_seen{nullptr};
struct Current {
    explicit Current(Seen& s) { g_seen = &s; }
    ~Current() { g_seen = nullptr; }
};

inline ASIOTime* on_switch(ASIOTime* time, LONG index, ASIOBool) {
    Seen* current = g_seen.load();
    if (!current) {
        ADD_FAILURE() << "a callback with no test to see it";
        return time;
    }
    Seen& s = *current;
    s.switch_tid = static_cast<int>(::gettid());
    s.inside = 1;
    if (s.latch) WaitForSingleObject(s.latch, INFINITE);
    {
        std::lock_guard g(s.lock);
        s.indexes.push_back(index);
        s.positions.push_back(hilo(time->timeInfo.samplePosition));
        s.flags.push_back(time->timeInfo.flags);
        auto& infos = *s.infos;
        for (size_t k = 0; k < infos.size(); ++k) {
            auto* b = static_cast<int32_t*>(infos[k].buffers[index]);
            if (k < s.num_inputs) {
                s.inputs[k].insert(s.inputs[k].end(), b, b + s.size);
            } else {
                for (LONG f = 0; f < s.size; ++f) b[f] = s.next_out + f;
            }
        }
        s.next_out += s.size;
        if (s.indexes.size() >= s.wanted && s.wanted) SetEvent(s.reached);
    }
    if (IASIO* a = s.stop_inside.exchange(nullptr)) s.stop_inside_result = a->stop();
    s.inside = 0;
    return time;
}
inline void on_switch_plain(LONG, ASIOBool) { ADD_FAILURE() << "the host takes time information"; }
inline LONG on_message(LONG selector, LONG, void*, double*) {
    if (selector == kAsioResetRequest) {
        if (Seen* s = g_seen.load()) s->reset_requests.fetch_add(1);
        return 1;
    }
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}
inline ASIOCallbacks kCallbacks{on_switch_plain, nullptr, on_message, on_switch};

// Every switch seen once, in order: the index alternating, the position
// advancing by the buffer size (so n callbacks for n buffers), time,
// position and rate valid.
inline std::string SwitchProblems(Seen& seen) {
    std::lock_guard g(seen.lock);
    const size_t count = seen.indexes.size();
    if (count == 0) return "no callback";
    for (size_t i = 0; i < count; ++i) {
        const std::string at = " at callback " + std::to_string(i) + " of " + std::to_string(count);
        if (seen.indexes[i] != (seen.indexes[0] ^ static_cast<LONG>(i & 1))) return "the index does not alternate" + at;
        if (seen.positions[i] != seen.positions[0] + i * static_cast<uint64_t>(seen.size))
            return "the position is " + std::to_string(seen.positions[i]) + ", not " +
                   std::to_string(seen.positions[0] + i * static_cast<uint64_t>(seen.size)) + at;
        if ((seen.flags[i] & 7u) != 7u) return "time, position or rate not valid" + at;
    }
    return {};
}

// The positions rise by whole buffers (switches a late host missed aside).
inline std::string RisingProblems(Seen& seen) {
    std::lock_guard g(seen.lock);
    if (seen.positions.empty()) return "no callback";
    for (size_t i = 1; i < seen.positions.size(); ++i)
        if (seen.positions[i] <= seen.positions[i - 1] ||
            (seen.positions[i] - seen.positions[i - 1]) % static_cast<uint64_t>(seen.size) != 0)
            return "the position goes from " + std::to_string(seen.positions[i - 1]) + " to " +
                   std::to_string(seen.positions[i]);
    return {};
}

// The host's output (first, first + 1, ... over count callbacks of size
// frames) in one piece in what an output played; the last two buffers may
// not have been played at the stop, the first two may precede what was
// captured.
inline std::string PlayedProblems(const std::vector<int32_t>& played, size_t count, LONG size, int32_t first_value,
                                  const std::string& what) {
    if (count < 4) return what + ": fewer than 4 callbacks";
    auto first = std::find(played.begin(), played.end(), first_value);
    if (first == played.end()) return what + ": the host's first sample never played";
    const size_t n = std::min<size_t>(static_cast<size_t>(played.end() - first), (count - 2) * size);
    for (size_t j = 0; j < n; ++j)
        if (first[j] != first_value + static_cast<int32_t>(j))
            return what + " played " + std::to_string(first[j]) + " at " + std::to_string(j) + ", not " +
                   std::to_string(first_value + static_cast<int32_t>(j));
    if (n < (count - 4) * static_cast<size_t>(size)) return what + ": only " + std::to_string(n) + " samples played";
    return {};
}

// A card's ramp input, frame after frame, in a host's input buffers: the
// first two buffers may precede the card's first recorded block (silence,
// or what a previous run left there); from the third on every sample is
// the ramp's next.
inline std::string RampProblems(const std::vector<int32_t>& all, LONG size, int32_t (*ramp)(uint64_t frame),
                                const std::string& what) {
    const size_t skip = 2 * static_cast<size_t>(size);
    if (all.size() <= skip) return what + ": fewer than 3 buffers";
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(skip);
    uint64_t f0 = 0;
    while (f0 < 65536 && ramp(f0) != *first) ++f0;
    if (f0 == 65536) return what + " carries no ramp";
    for (size_t j = 0; first + static_cast<std::ptrdiff_t>(j) != all.end(); ++j)
        if (first[j] != ramp(f0 + j))
            return what + " holds " + std::to_string(first[j]) + " at " + std::to_string(skip + j) +
                   ", not the ramp's " + std::to_string(ramp(f0 + j));
    return {};
}

}  // namespace streamcheck
