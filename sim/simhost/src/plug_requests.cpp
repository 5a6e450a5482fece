#include "simhost/plug_requests.h"

#include <mutex>

#include "machine/hostchannel.h"
#include "simhost/store_sync.h"

namespace sim {

namespace {

using plugproto::Reply;
using plugproto::Request;
using plugproto::Type;

// One hot-plug request at a time.
std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
}

CardMaker& maker() {
    static auto* m = new CardMaker;
    return *m;
}

NTSTATUS Handle(Type type, const Request& q) {
    switch (type) {
        case Type::plug_card: {
            if (q.device > 0xFFFF || q.revision < -1 || q.revision > 0xFF) return STATUS_INVALID_PARAMETER;
            const CardMaker make = maker();
            if (!make) return STATUS_NOT_SUPPORTED;
            for (const auto& s : kernel::pci::slots())
                if (s.slot == q.slot && s.function) return STATUS_DEVICE_BUSY;
            auto card = make(static_cast<uint16_t>(q.device), q.revision);
            return card ? kernel::pci::plug(q.slot, std::move(card)) : STATUS_INVALID_PARAMETER;
        }
        case Type::eject_card:
            return kernel::pci::unplug(q.slot);
        case Type::pull_card:
            return kernel::pci::surprise_unplug(q.slot);
    }
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

void set_card_maker(CardMaker m) {
    std::lock_guard g(lock());
    maker() = std::move(m);
}

void serve_plug_request(hostproto::Channel& channel, const hostproto::Message& m, const std::filesystem::path& root) {
    Request q{};
    Reply r{STATUS_INVALID_PARAMETER, 0};
    const uint16_t type = m.type();
    const bool known = type == uint16_t(Type::plug_card) || type == uint16_t(Type::eject_card) ||
                       type == uint16_t(Type::pull_card);
    if (!m.record(q) || m.body.size() != sizeof q) {
        r.status = STATUS_INVALID_PARAMETER;
    } else if (q.version != plugproto::kVersion) {
        r.status = STATUS_REVISION_MISMATCH;
    } else if (known) {
        std::lock_guard g(lock());
        try {
            r.status = Handle(static_cast<Type>(type), q);
        } catch (const std::exception&) {
            r.status = STATUS_INTERNAL_ERROR;
        }
        sync_device_records(root);
    }
    channel.send(hostproto::reply_of(static_cast<hostproto::Type>(type)), m.header.id, {hostproto::bytes_of(r)});
}

}  // namespace sim
