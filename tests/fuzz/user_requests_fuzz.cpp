// The user connection's records as a client may send them: the first byte
// picks the request (atom or icon), the rest is its body. A decoded request
// holds no more than its counts allow and the body's bytes; applied to a
// session's tables it leaves them consistent.
#include <cstdint>
#include <cstring>

#include "atoms.h"
#include "notify_area.h"
#include "simhost/user_session.h"
#include "user_requests.h"

using namespace hostproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static auto* session = new sim::UserSession([](const sim::WindowPost&) {});
    Message m;
    m.body.resize(size - 1);
    if (size > 1) std::memcpy(m.body.data(), data + 1, size - 1);
    if (data[0] & 1) {
        m.header.type = uint16_t(Type::notify_icon);
        uint32_t message = 0;
        if (auto r = sim::wire::decode_icon(m, &message)) {
            const size_t chars = r->tip.size() + r->info.size() + r->info_title.size();
            if (r->tip.size() > kMaxUserChars || r->info.size() > kMaxUserChars || r->info_title.size() > kMaxUserChars ||
                sizeof(IconRequest) + chars * 2 != m.body.size())
                __builtin_trap();
            session->notify_area().apply(data[0] >> 4, message, *r);
            if (session->icons().size() > 16) session->owner_ended(data[0] >> 4);
        }
    } else {
        m.header.type = uint16_t(Type::add_atom);
        if (auto q = sim::wire::decode_atom(m)) {
            if (q->name.size() > kMaxUserChars || sizeof(AtomRequest) + q->name.size() * 2 != m.body.size())
                __builtin_trap();
            WORD atom = 0;
            if (session->atoms().add(q->name, &atom) == 0) {
                WORD found = 0;
                if (session->atoms().find(q->name, &found) != 0 || found != atom) __builtin_trap();
                if (data[0] & 2) session->atoms().remove(atom);
            }
        }
    }
    return 0;
}
