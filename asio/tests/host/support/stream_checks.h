// A host's view of a stream through the library, for tests that stream
// in this process or against a machine in another: the callbacks that
// record what each buffer switch brought (index, position, flags, the
// input buffers) and fill the outputs with 1, 2, 3, ..., and the checks
// of what was recorded.
//
//   streamcheck::Seen seen;  streamcheck::Current scope(seen);
//   ... createBuffers(infos, n, size, &streamcheck::kCallbacks) ... start ...
//   seen.wait_for(12);  stop
//   streamcheck::ExpectSwitches(seen);
//   streamcheck::ExpectPlayed(card_output_1, seen.count(), seen.size, "card 0");
//   streamcheck::ExpectRamp(seen.inputs[0], seen.size, ramp_of_input_0, "input 0");
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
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
    s.inside = 0;
    return time;
}
inline void on_switch_plain(LONG, ASIOBool) { ADD_FAILURE() << "the host takes time information"; }
inline LONG on_message(LONG selector, LONG, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }
inline ASIOCallbacks kCallbacks{on_switch_plain, nullptr, on_message, on_switch};

// Every switch seen once, in order: the index alternating, the position
// advancing by the buffer size (so n callbacks for n buffers), time,
// position and rate valid.
inline void ExpectSwitches(Seen& seen) {
    std::lock_guard g(seen.lock);
    const size_t count = seen.indexes.size();
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(seen.indexes[i], seen.indexes[0] ^ static_cast<LONG>(i & 1)) << "the index alternates, " << i;
        ASSERT_EQ(seen.positions[i], seen.positions[0] + i * static_cast<uint64_t>(seen.size)) << i;
        ASSERT_EQ(seen.flags[i] & 7u, 7u) << "time, position and rate valid, " << i;
    }
}

// The host's output (1, 2, 3, ... over count callbacks of size frames) in
// one piece in what an output played; the last two buffers may not have
// been played at the stop, the first two may precede what was captured.
inline void ExpectPlayed(const std::vector<int32_t>& played, size_t count, LONG size, const std::string& what) {
    ASSERT_GE(count, 4u);
    auto first = std::find(played.begin(), played.end(), 1);
    ASSERT_NE(first, played.end()) << what << ": the host's first sample never played";
    const size_t n = std::min<size_t>(static_cast<size_t>(played.end() - first), (count - 2) * size);
    for (size_t j = 0; j < n; ++j) ASSERT_EQ(first[j], static_cast<int32_t>(j + 1)) << what << " at " << j;
    EXPECT_GE(n, (count - 4) * static_cast<size_t>(size)) << what;
}

// A card's ramp input, frame after frame, in a host's input buffers: after
// silence within the latency, every sample the ramp's next.
inline void ExpectRamp(const std::vector<int32_t>& all, LONG size, int32_t (*ramp)(uint64_t frame),
                       const std::string& what) {
    auto first = std::find_if(all.begin(), all.end(), [](int32_t v) { return v != 0; });
    ASSERT_NE(first, all.end()) << what << " carries no ramp";
    EXPECT_LT(first - all.begin(), 4 * size) << what << ": within the latency";
    const std::vector<int32_t> got(first, all.end());
    uint64_t f0 = 0;
    while (f0 < 65536 && ramp(f0) != got[0]) ++f0;
    ASSERT_LT(f0, 65536u) << what << " carries no ramp";
    for (size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j], ramp(f0 + j)) << what << " at " << j;
}

}  // namespace streamcheck
