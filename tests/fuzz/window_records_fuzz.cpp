// The window requests simhost serves, on arbitrary bytes: the input is a
// run of requests, each a type byte (70 + byte % 10, so unknown types come
// too), a 16-bit little-endian body length and the body, served in turn
// against one table as a process's thread connection would have them. A
// request that decodes is answered with a reply of its type and id whose
// status fits what the table holds; one that does not is reported broken
// and changes nothing; posts and sends reach the owner's outlet as the
// numbers given.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server_decode.h"
#include "windows.h"

using namespace hostproto;

namespace {

struct Outlet {
    sim::WindowTable* table = nullptr;
    uint64_t link = 0;
    std::vector<WindowMessage> posted;
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every reply must fit the socket before it is read.
    if (size > 64 * 1024) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int room = 4 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    Channel host(fds[0]), client(fds[1]);
    sim::WindowTable table;
    Outlet out;
    out.table = &table;
    out.link = table.attach(42, [&out](std::vector<std::byte> m) {
        Header h{};
        WindowMessage w{};
        check(m.size() == sizeof h + sizeof w);
        std::memcpy(&h, m.data(), sizeof h);
        std::memcpy(&w, m.data() + sizeof h, sizeof w);
        check(h.size == m.size());
        if (h.type == uint16_t(Type::window_call)) {
            out.table->answered(out.link, h.id, STATUS_SUCCESS, static_cast<int64_t>(w.wparam ^ w.lparam));
        } else {
            check(h.type == uint16_t(Type::window_message));
            out.posted.push_back(w);
        }
        return true;
    });

    size_t at = 0;
    for (uint64_t id = 1; size - at >= 3; ++id) {
        const auto type = static_cast<Type>(70 + data[at] % 10);
        const size_t len = std::min<size_t>(size_t(data[at + 1]) | (size_t(data[at + 2]) << 8), size - at - 3);
        Message m;
        m.body.resize(len);
        if (len) std::memcpy(m.body.data(), data + at + 3, len);
        at += 3 + len;
        m.header = Header{static_cast<uint32_t>(sizeof(Header) + len), uint16_t(type), 0, id};

        const size_t windows_before = table.list(7).size();
        const size_t posted_before = out.posted.size();
        const sim::WindowServed r = sim::serve_window_request(table, out.link, [] { return 7u; }, host, m);
        if (r == sim::WindowServed::broken) {
            check(table.list(7).size() == windows_before && out.posted.size() == posted_before);
            switch (type) {
            case Type::window_create:
                check(!sim::wire::decode_window_create(m));
                break;
            case Type::window_update:
                check(!sim::wire::decode_window_update(m));
                break;
            case Type::window_find:
                check(!sim::wire::decode_window_find(m));
                break;
            case Type::window_destroy:
            case Type::window_query:
                check(len != sizeof(WindowHandleRequest));
                break;
            case Type::window_post:
                check(len != sizeof(WindowMessage));
                break;
            case Type::window_send:
                check(len != sizeof(WindowSendRequest));
                break;
            case Type::window_list:
                check(len != sizeof(WindowListRequest));
                break;
            default:
                break;  // not a window request
            }
            continue;
        }
        check(r == sim::WindowServed::ok);
        Message reply;
        check(client.receive(reply, 1000) == Channel::Result::ok);
        check(reply.type() == reply_of(type) && reply.header.id == id);
        NTSTATUS status = 0;
        check(reply.record(status));
        switch (type) {
        case Type::window_create: {
            WindowReply w{};
            check(reply.body.size() == sizeof w && reply.record(w));
            auto q = sim::wire::decode_window_create(m);
            check(q.has_value());
            if (NT_SUCCESS(w.status)) {
                auto rec = table.find(w.hwnd);
                check(rec && rec->class_name == q->class_name && rec->text == q->text && rec->owner.pid == 42 &&
                      rec->owner.session == 7 && rec->owner.thread == q->record.tid);
            }
            break;
        }
        case Type::window_query:
        case Type::window_find: {
            WindowInfoReply w{};
            check(reply.record(w));
            check(NT_SUCCESS(status) || (status == STATUS_NOT_FOUND && reply.body.size() == sizeof w));
            if (NT_SUCCESS(status)) {
                check(reply.body.size() == sizeof w + (size_t{w.entry.class_chars} + w.entry.text_chars) * 2);
                auto rec = table.find(w.entry.hwnd);
                check(rec && rec->class_name.size() == w.entry.class_chars && rec->text.size() == w.entry.text_chars);
            }
            break;
        }
        case Type::window_post: {
            WindowMessage q{};
            check(m.record(q));
            check(NT_SUCCESS(status) == (out.posted.size() == posted_before + 1));
            if (NT_SUCCESS(status))
                check(out.posted.back().hwnd == q.hwnd && out.posted.back().message == q.message &&
                      out.posted.back().wparam == q.wparam && out.posted.back().lparam == q.lparam);
            else
                check(status == STATUS_INVALID_HANDLE && !table.find(q.hwnd));
            break;
        }
        case Type::window_send: {
            WindowSendRequest q{};
            WindowResultReply w{};
            check(m.record(q) && reply.body.size() == sizeof w && reply.record(w));
            if (NT_SUCCESS(w.status))
                check(w.result == static_cast<int64_t>(q.message.wparam ^ q.message.lparam));
            else
                check(w.status == STATUS_INVALID_HANDLE && !table.find(q.message.hwnd));
            break;
        }
        case Type::window_list: {
            WindowListReply w{};
            WindowListRequest q{};
            check(reply.record(w) && m.record(q));
            check(w.count == table.list(q.session).size());
            break;
        }
        default:
            check(reply.body.size() == sizeof(StatusReply));
            break;
        }
    }
    table.detach(out.link);
    check(table.list(7).empty());
    return 0;
}
