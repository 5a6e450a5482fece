// The service manager's end of the control channel on arbitrary bytes: a
// hostile service process writes the input in pieces (each piece's length
// from the input's first bytes) while a well-behaved one beside it reports
// its states. Every record that passes names a service state and equals
// the 28 bytes written for it; a piece split anywhere gives the same
// records as the whole; the other service's channel sees exactly its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simhost/service_channel.h"

namespace {

bool same(const SERVICE_STATUS& a, const SERVICE_STATUS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The records the whole input gives at once.
    sim::StatusChannel whole;
    std::vector<SERVICE_STATUS> expected;
    const size_t dropped = whole.feed(data, size, expected);
    if (expected.size() + dropped != size / sizeof(SERVICE_STATUS)) std::abort();
    if (whole.pending() != size % sizeof(SERVICE_STATUS)) std::abort();
    for (size_t i = 0, k = 0; i + sizeof(SERVICE_STATUS) <= size; i += sizeof(SERVICE_STATUS)) {
        SERVICE_STATUS s;
        std::memcpy(&s, data + i, sizeof s);
        if (!sim::StatusChannel::valid(s)) continue;
        if (s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > SERVICE_PAUSED) std::abort();
        if (!same(s, expected[k++])) std::abort();
    }

    // The same bytes in pieces, interleaved with the other service's records.
    sim::StatusChannel hostile, good;
    std::vector<SERVICE_STATUS> got, others;
    size_t at = 0, piece = 0, good_sent = 0;
    while (at < size) {
        const size_t n = std::min<size_t>(size - at, 1 + (data[piece++ % size] % 61));
        hostile.feed(data + at, n, got);
        at += n;
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 7, 0, 0, 0, 0};
        s.dwCheckPoint = static_cast<DWORD>(good_sent++);
        good.feed(&s, sizeof s, others);
    }
    if (got.size() != expected.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i)
        if (!same(got[i], expected[i])) std::abort();
    if (others.size() != good_sent || good.pending() != 0) std::abort();
    for (size_t i = 0; i < others.size(); ++i)
        if (others[i].dwCheckPoint != i || others[i].dwCurrentState != SERVICE_RUNNING) std::abort();
    return 0;
}
