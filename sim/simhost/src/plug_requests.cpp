/*
 * Answers channel requests to plug, eject or pull a card, set its clock or read its counters.
 * serve_plug_request() decodes the body into a PlugCommand, carries it out and replies under the
 * request's id. Making, clocking and counting cards go through replaceable hooks; while a hook is
 * empty, its request fails with STATUS_NOT_SUPPORTED. One lock guards the hooks and is held
 * throughout a plug, eject, pull or clock command, whereas counting holds it just to copy its
 * hook.
 */
#include "simhost/plug_requests.h"

#include <cstring>
#include <mutex>

#include "machine/hostchannel.h"
#include "simhost/store_sync.h"

namespace sim {

namespace {

using hostproto::ClockRequest;
using hostproto::PlugReply;
using hostproto::PlugRequest;
using hostproto::Type;

// One hot-plug request at a time.
std::mutex& lock() {
    // Allocated once and never deleted, like the hooks below, so it stays usable while static
    // objects are destroyed at exit.
    static auto* m = new std::mutex;
    return *m;
}

CardMaker& maker() {
    static auto* m = new CardMaker;
    return *m;
}

ClockSetter& clock_setter() {
    static auto* s = new ClockSetter;
    return *s;
}

CardCounter& counter() {
    static auto* c = new CardCounter;
    return *c;
}

// Runs with the lock held. An empty slot is a missing device, while a slot number not in the table
// is a bad parameter.
NTSTATUS SetClock(const ClockRequest& q) {
    const ClockSetter set = clock_setter();
    if (!set) return STATUS_NOT_SUPPORTED;
    for (const auto& s : kernel::pci::slots())
        if (s.slot == q.slot) {
            if (!s.function) return STATUS_NO_SUCH_DEVICE;
            // ppm_milli counts thousandths, so 2500 is passed on as 2.5.
            return set(*s.function, static_cast<hostproto::ClockInput>(q.input), q.rate_hz, q.ppm_milli / 1000.0);
        }
    return STATUS_INVALID_PARAMETER;
}

template <class T>
NTSTATUS Record(std::span<const uint8_t> body, T* out) {
    // The exact size is required before copying, and memcpy puts no alignment demand on the body.
    // Version comes before role, so a peer of another version gets STATUS_REVISION_MISMATCH
    // whatever its role says.
    if (body.size() != sizeof(T)) return STATUS_INVALID_PARAMETER;
    std::memcpy(out, body.data(), sizeof(T));
    if (out->hello.version != hostproto::kVersion) return STATUS_REVISION_MISMATCH;
    return out->hello.role == hostproto::Role::plug ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Needs the lock held and a successfully decoded command. card_counts must not come here: it would
// end in the default case.
NTSTATUS Handle(const PlugCommand& c) {
    const PlugRequest& q = c.card;
    switch (c.type) {
        case Type::plug_card: {
            const CardMaker make = maker();
            if (!make) return STATUS_NOT_SUPPORTED;
            // Refuses an occupied slot before a card is made. A slot not in the table passes and
            // is left to kernel::pci::plug() to judge.
            for (const auto& s : kernel::pci::slots())
                if (s.slot == q.slot && s.function) return STATUS_DEVICE_BUSY;
            // The cast loses nothing, since decoding refused device numbers above 0xFFFF.
            auto card = make(static_cast<uint16_t>(q.device), q.revision, q.faults);
            return card ? kernel::pci::plug(q.slot, std::move(card)) : STATUS_INVALID_PARAMETER;
        }
        case Type::eject_card:
            return kernel::pci::unplug(q.slot);
        case Type::pull_card:
            return kernel::pci::surprise_unplug(q.slot);
        case Type::clock_card:
            return SetClock(c.clock);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

void set_card_maker(CardMaker m) {
    std::lock_guard g(lock());
    maker() = std::move(m);
}

void set_card_counter(CardCounter c) {
    std::lock_guard g(lock());
    counter() = std::move(c);
}

NTSTATUS card_counts(uint32_t slot, CardCounts* out) {
    *out = CardCounts{};
    CardCounter count;
    {
        // Copying the hook lets it run without the lock, so a slow count does not hold up other
        // requests.
        std::lock_guard g(lock());
        count = counter();
    }
    if (!count) return STATUS_NOT_SUPPORTED;
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) {
            if (!s.function) return STATUS_NO_SUCH_DEVICE;
            const NTSTATUS st = count(*s.function, out);
            // Bounds the list that goes into the reply; pairs past the limit are dropped from the
            // end.
            if (out->replayed_blocks.size() > hostproto::kMaxCountedPairs)
                out->replayed_blocks.resize(hostproto::kMaxCountedPairs);
            return st;
        }
    return STATUS_INVALID_PARAMETER;
}

void set_clock_setter(ClockSetter setter) {
    std::lock_guard g(lock());
    clock_setter() = std::move(setter);
}

NTSTATUS decode_plug_request(uint16_t type, std::span<const uint8_t> body, PlugCommand* out) {
    *out = PlugCommand{};
    switch (type) {
        case uint16_t(Type::plug_card):
        case uint16_t(Type::eject_card):
        case uint16_t(Type::pull_card):
        case uint16_t(Type::card_counts): {
            const NTSTATUS s = Record(body, &out->card);
            if (!NT_SUCCESS(s)) return s;
            // Revision may be -1 or 0 to 255, and an unknown fault bit refuses the whole request
            // instead of being ignored.
            if (type == uint16_t(Type::plug_card) &&
                (out->card.device > 0xFFFF || out->card.revision < -1 || out->card.revision > 0xFF ||
                 (out->card.faults & ~hostproto::kKnownCardFaults)))
                return STATUS_INVALID_PARAMETER;
            // Fields a request has no use for must be zero: faults for all but a plug, and also
            // device and revision for a count.
            if (type != uint16_t(Type::plug_card) && out->card.faults) return STATUS_INVALID_PARAMETER;
            if (type == uint16_t(Type::card_counts) && (out->card.device || out->card.revision))
                return STATUS_INVALID_PARAMETER;
            out->type = static_cast<Type>(type);
            return STATUS_SUCCESS;
        }
        case uint16_t(Type::clock_card): {
            const NTSTATUS s = Record(body, &out->clock);
            if (!NT_SUCCESS(s)) return s;
            const ClockRequest& q = out->clock;
            if (q.input >= hostproto::kClockInputs || q.rate_hz > hostproto::kMaxClockRate ||
                q.ppm_milli < -hostproto::kMaxPpmMilli || q.ppm_milli > hostproto::kMaxPpmMilli)
                return STATUS_INVALID_PARAMETER;
            // Copied so that card.slot names the slot for a clock command too.
            out->card.slot = q.slot;
            out->type = Type::clock_card;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

void serve_plug_request(hostproto::Channel& channel, const hostproto::Message& m, const std::filesystem::path& root) {
    PlugReply r{STATUS_INVALID_PARAMETER, 0};
    const uint16_t type = m.type();
    PlugCommand c;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m.body.data());
    r.status = decode_plug_request(type, std::span<const uint8_t>(bytes, m.body.size()), &c);
    // Handled before the lock is taken: card_counts() locks the same mutex, which is not
    // recursive.
    if (NT_SUCCESS(r.status) && c.type == Type::card_counts) {
        CardCounts counts;
        // Braced initialisers run left to right, so card_counts() has filled counts before
        // missed_switches is read. Moving the call later in the list would send 0 or stale counts.
        hostproto::CardCountsReply q{card_counts(c.card.slot, &counts), 0, counts.missed_switches};
        q.pairs = static_cast<uint32_t>(counts.replayed_blocks.size());
        channel.send(hostproto::reply_of(Type::card_counts), m.header.id,
                     {hostproto::bytes_of(q), std::as_bytes(std::span(counts.replayed_blocks))});
        return;
    }
    if (NT_SUCCESS(r.status)) {
        std::lock_guard g(lock());
        // An exception from a hook becomes a status, so the requester still gets a reply.
        try {
            r.status = Handle(c);
        } catch (const std::exception&) {
            r.status = STATUS_INTERNAL_ERROR;
        }
        // Runs after failed commands too, still under the lock, so no other plug command changes
        // the slots meanwhile. A clock change does not alter which cards are present.
        if (c.type != Type::clock_card) sync_device_records(root);
    }
    channel.send(hostproto::reply_of(static_cast<hostproto::Type>(type)), m.header.id, {hostproto::bytes_of(r)});
}

}  // namespace sim
