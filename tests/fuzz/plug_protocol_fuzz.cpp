// The hot-plug requests' decoding on arbitrary bytes: the first byte picks
// the message type (240 + byte % 12, so unknown types come too), the rest
// is the record. A decoded request has a known type and fields in range,
// and decodes the same once more from its own record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "simhost/plug_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t type = static_cast<uint16_t>(plugproto::kFirstType + data[0] % 12);
    const std::span<const uint8_t> body(data + 1, size - 1);
    sim::PlugCommand c;
    const NTSTATUS s = sim::decode_plug_request(type, body, &c);
    if (!NT_SUCCESS(s)) {
        if (s != STATUS_INVALID_PARAMETER && s != STATUS_REVISION_MISMATCH) std::abort();
        return 0;
    }
    if (uint16_t(c.type) != type) std::abort();
    sim::PlugCommand again;
    switch (c.type) {
        case plugproto::Type::plug_card:
            if (c.card.device > 0xFFFF || c.card.revision < -1 || c.card.revision > 0xFF) std::abort();
            [[fallthrough]];
        case plugproto::Type::eject_card:
        case plugproto::Type::pull_card: {
            if (body.size() != sizeof(plugproto::Request) || c.card.version != plugproto::kVersion) std::abort();
            uint8_t record[sizeof(plugproto::Request)];
            std::memcpy(record, &c.card, sizeof record);
            if (sim::decode_plug_request(type, record, &again) != STATUS_SUCCESS) std::abort();
            if (std::memcmp(&again.card, &c.card, sizeof c.card) != 0) std::abort();
            break;
        }
        case plugproto::Type::clock_card: {
            const plugproto::ClockRequest& q = c.clock;
            if (body.size() != sizeof q || q.version != plugproto::kVersion || q.input >= plugproto::kClockInputs ||
                q.rate_hz > plugproto::kMaxClockRate || q.ppm_milli < -plugproto::kMaxPpmMilli ||
                q.ppm_milli > plugproto::kMaxPpmMilli || c.card.slot != q.slot)
                std::abort();
            uint8_t record[sizeof q];
            std::memcpy(record, &q, sizeof record);
            if (sim::decode_plug_request(type, record, &again) != STATUS_SUCCESS) std::abort();
            if (std::memcmp(&again.clock, &q, sizeof q) != 0) std::abort();
            break;
        }
        default:
            std::abort();
    }
    return 0;
}
