#include "simhost/service_channel.h"

#include <cstring>
#include <utility>

namespace sim {

using namespace hostproto;

static_assert(sizeof(ServiceStatus) == sizeof(SERVICE_STATUS));

ServiceLink::ServiceLink(int fd) : channel_(fd) { channel_.set_accept_fds(false); }

bool ServiceLink::valid(const SERVICE_STATUS& s) {
    return s.dwCurrentState >= SERVICE_STOPPED && s.dwCurrentState <= SERVICE_PAUSED;
}

NTSTATUS ServiceLink::greet(int timeout_ms) {
    Message m;
    const Channel::Result got = channel_.receive(m, timeout_ms, kMaxServiceMessage);
    if (got == Channel::Result::timeout) return STATUS_TIMEOUT;
    NTSTATUS status = STATUS_PIPE_BROKEN;
    if (got == Channel::Result::ok) {
        Hello h{};
        if (m.type() != uint16_t(Type::service_hello) || m.body.size() != sizeof h || !m.record(h) ||
            h.role != Role::service)
            status = STATUS_INVALID_PARAMETER;
        else
            status = h.version == kVersion ? STATUS_SUCCESS : STATUS_REVISION_MISMATCH;
        const HelloStatus r{status, kVersion};
        std::lock_guard g(send_lock_);
        if (!channel_.send(reply_of(Type::service_hello), m.header.id, {bytes_of(r)})) status = STATUS_PIPE_BROKEN;
        if (status == STATUS_SUCCESS) {
            open_ = true;
            for (DWORD code : std::exchange(queued_, {}))
                if (!send_control(code)) break;
            return STATUS_SUCCESS;
        }
    }
    shutdown();
    return status;
}

ServiceLink::Next ServiceLink::next(SERVICE_STATUS* out, int timeout_ms) {
    if (shut_) return Next::ended;
    Message m;
    switch (channel_.receive(m, timeout_ms, kMaxServiceMessage)) {
    case Channel::Result::ok:
        break;
    case Channel::Result::timeout:
        return Next::timeout;
    case Channel::Result::closed:
    case Channel::Result::bad:
        return Next::ended;
    }
    SERVICE_STATUS s;
    if (m.type() != uint16_t(Type::service_status) || m.body.size() != sizeof s) return Next::dropped;
    std::memcpy(&s, m.body.data(), sizeof s);
    if (!valid(s)) return Next::dropped;
    *out = s;
    return Next::status;
}

bool ServiceLink::send_control(DWORD code) {
    const ServiceControl c{code, 0};
    if (channel_.send(Type::service_control, 0, {bytes_of(c)})) return true;
    ended_ = true;
    return false;
}

bool ServiceLink::control(DWORD code) {
    std::lock_guard g(send_lock_);
    if (ended_) return false;
    if (!open_) {
        queued_.push_back(code);
        return true;
    }
    return send_control(code);
}

void ServiceLink::shutdown() {
    shut_ = true;
    {
        std::lock_guard g(send_lock_);
        ended_ = true;
    }
    channel_.shutdown();
}

}  // namespace sim
