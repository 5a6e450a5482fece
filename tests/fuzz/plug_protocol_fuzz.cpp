// The hot-plug requests' decoding on arbitrary bytes: the first byte picks
// the message type (240 + byte % 12, so unknown types come too), the rest
// is the record (its hello first). A decoded request has a known type and fields in range
// (a plug's faults known, no faults in the others), and decodes the same
// once more from its own record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "simhost/plug_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t type = static_cast<uint16_t>(uint16_t(hostproto::Type::plug_card) + data[0] % 12);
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
        case hostproto::Type::card_counts:
            if (c.card.device || c.card.revision) std::abort();
            [[fallthrough]];
        case hostproto::Type::plug_card:
            if (c.card.device > 0xFFFF || c.card.revision < -1 || c.card.revision > 0xFF) std::abort();
            [[fallthrough]];
        case hostproto::Type::eject_card:
        case hostproto::Type::pull_card: {
            // Faults travel with a plug alone, and only the known ones.
            if (c.card.faults & (c.type == hostproto::Type::plug_card ? ~hostproto::kKnownCardFaults : ~0u))
                std::abort();
            if (body.size() != sizeof(hostproto::PlugRequest) || c.card.hello.version != hostproto::kVersion ||
                c.card.hello.role != hostproto::Role::plug)
                std::abort();
            uint8_t record[sizeof(hostproto::PlugRequest)];
            std::memcpy(record, &c.card, sizeof record);
            if (sim::decode_plug_request(type, record, &again) != STATUS_SUCCESS) std::abort();
            if (std::memcmp(&again.card, &c.card, sizeof c.card) != 0) std::abort();
            break;
        }
        case hostproto::Type::clock_card: {
            const hostproto::ClockRequest& q = c.clock;
            if (body.size() != sizeof q || q.hello.version != hostproto::kVersion || q.hello.role != hostproto::Role::plug || q.input >= hostproto::kClockInputs ||
                q.rate_hz > hostproto::kMaxClockRate || q.ppm_milli < -hostproto::kMaxPpmMilli ||
                q.ppm_milli > hostproto::kMaxPpmMilli || c.card.slot != q.slot)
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
