#include "ui/automation_remote.h"

#include "base/machine_root.h"
#include "base/ntstatus.h"
#include "machine/hostchannel.h"
#include "machine/hostproto.h"

namespace ui::automation {

using namespace hostproto;

namespace {

constexpr int kHelloMs = 10000;

std::vector<uint8_t> not_served(const std::u16string& why) {
    Reply r;
    r.status = Status::not_served;
    r.message = why;
    return encode(r);
}

}  // namespace

RemoteDriver::RemoteDriver(std::filesystem::path root, std::chrono::milliseconds timeout)
    : root_(root.empty() ? base::machine_root() : std::move(root)), timeout_(timeout) {}

RemoteDriver::~RemoteDriver() = default;

bool RemoteDriver::connect() const {
    std::lock_guard g(lock_);
    if (channel_) return true;
    const int fd = connect_to(root_);
    if (fd < 0) return false;
    auto ch = std::make_unique<Channel>(fd);
    const Hello h = hello_of(Role::automation);
    Message m;
    HelloStatus r{};
    if (!ch->send(Type::automation_hello, 0, {bytes_of(h)}) || ch->receive(m, kHelloMs) != Channel::Result::ok ||
        m.type() != reply_of(Type::automation_hello) || !m.record(r) || r.status != STATUS_SUCCESS)
        return false;
    channel_ = std::move(ch);
    return true;
}

std::vector<uint8_t> RemoteDriver::call_bytes(const std::vector<uint8_t>& request) const {
    if (!connect()) return not_served(u"the machine's simhost does not answer");
    std::lock_guard g(lock_);
    const uint64_t id = next_id_++;
    const AutomationRecord q{STATUS_SUCCESS, static_cast<uint32_t>(request.size())};
    Message m;
    AutomationRecord r{};
    if (!channel_->send(Type::automation_request, id, {bytes_of(q), std::as_bytes(std::span(request))}) ||
        channel_->receive(m, static_cast<int>(timeout_.count())) != Channel::Result::ok ||
        m.type() != reply_of(Type::automation_request) || m.header.id != id || !m.record(r)) {
        channel_.reset();  // out of step with the host: a new connection next time
        return not_served(u"the machine's simhost did not answer");
    }
    const auto tail = m.tail(sizeof r);
    if (r.status != STATUS_SUCCESS || tail.size() != r.bytes) return not_served(u"simhost refused the request");
    const auto* p = reinterpret_cast<const uint8_t*>(tail.data());
    return {p, p + tail.size()};
}

Reply RemoteDriver::call(const Request& request) const {
    Reply r;
    if (!decode(call_bytes(encode(request)), &r)) {
        r = Reply{};
        r.status = Status::bad_request;
        r.message = u"not a reply record";
    }
    return r;
}

}  // namespace ui::automation
