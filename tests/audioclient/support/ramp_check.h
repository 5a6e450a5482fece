// A client's ramp as the card played it: frame k holds 2(k + 1) on the
// left and 2(k + 1) + 1 on the right (24-bit values), silence between.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace clienttest {

struct RampCheck {
    size_t frames = 0;    // distinct ramp frames heard
    size_t skips = 0;     // places where the ramp went on later
    size_t skipped = 0;   // ramp frames not heard there
    size_t gaps = 0;      // stretches of silence between ramp frames
    size_t replays = 0;   // card buffers the card played twice
    uint64_t high = 0;    // the last ramp frame heard
    std::vector<uint64_t> skipped_to;  // the ramp frame heard after each skip
};

// What else a played ramp may show.
struct RampRules {
    bool skip_after_silence = true;  // the ramp goes on later only after silence
    int32_t limit = 0;               // when not 0: left values from it on are no ramp frames
    const char* of = "";             // what the frames are, in messages
};

// Whether the w frames from j repeat the w frames before them.
inline bool Repeats(const std::vector<std::array<int32_t, 2>>& out, size_t j, size_t w) {
    if (j < w || j + w > out.size()) return false;
    for (size_t k = 0; k < w; ++k)
        if (out[j + k] != out[j - w + k]) return false;
    return true;
}

// Every frame is silence or the next ramp frame, with two exceptions: the
// ramp may go on up to maxSkip frames later (after silence, unless the
// rules say otherwise; the test counts these and says where they may be),
// and the card may play its buffer again when its DPC comes late: a whole
// number of 128-frame blocks, at most maxSkip frames, exactly the frames
// (ramp or silence) it just played, after which everything goes on as
// before; or, when the DPC came late by less (the transfer caught up in
// the middle of the buffer), a run of ramp frames it already played, from
// at most maxSkip frames back, after which the ramp goes on with the next
// frame not yet heard. Nothing is lost either way.
inline RampCheck CheckRamp(const std::vector<std::array<int32_t, 2>>& out, size_t maxSkip,
                           const RampRules& rules = {}) {
    RampCheck r;
    bool have = false, gap = false;
    uint64_t last = 0;
    bool replaying = false;  // a run of frames heard before plays again
    size_t silent_from = 0;  // where the present stretch of silence began
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i][0] == 0 && out[i][1] == 0) {
            if (!gap) silent_from = i;
            gap = have;
            continue;
        }
        if (out[i][0] <= 0 || (out[i][0] & 1) || out[i][1] != out[i][0] + 1 ||
            (rules.limit != 0 && out[i][0] >= rules.limit)) {
            ADD_FAILURE() << "frame " << i << " is no ramp frame" << rules.of << ": " << out[i][0] << ", "
                          << out[i][1];
            return r;
        }
        const uint64_t f = uint64_t(out[i][0] / 2 - 1);
        if (have) {
            const bool next = f == last + 1 || (replaying && f == r.high + 1);
            const bool skip = (gap || !rules.skip_after_silence) && (last == r.high || replaying) &&
                              f > r.high + 1 && f - r.high - 1 <= maxSkip;
            if (!next && !skip) {
                // The card's buffer played again, from i or from within the silence before it.
                bool replay = false;
                const size_t first = gap ? std::max(silent_from, i > maxSkip ? i - maxSkip : 0) : i;
                // Only a repeat that reaches frame i explains it (the check never goes back).
                for (size_t w = 128; w <= maxSkip && !replay; w += 128)
                    for (size_t j = i + 1; j-- > first && j + w > i && !replay;)
                        if (Repeats(out, j, w)) {
                            replay = true;
                            i = j + w - 1;
                        }
                if (!replay && f <= r.high && r.high - f < maxSkip) {
                    ++r.replays;  // the part of its buffer the card played again begins
                    replaying = true;
                    gap = false;
                    last = f;
                    continue;
                }
                if (!replay) {
                    ADD_FAILURE() << "frame " << i << ": ramp frame " << f << " after " << last
                                  << (gap ? " and silence" : "");
                    return r;
                }
                ++r.replays;
                continue;
            }
            if (skip) {
                ++r.skips;
                r.skipped += f - r.high - 1;
                r.skipped_to.push_back(f);
            }
            r.gaps += gap;
        }
        if (!have || f > r.high) {
            ++r.frames;
            r.high = f;
            replaying = false;
        }
        have = true;
        gap = false;
        last = f;
    }
    return r;
}

}  // namespace clienttest
