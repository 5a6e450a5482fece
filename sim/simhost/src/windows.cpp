/*
 * Keeps one table of the windows of all connected processes and serves the window requests of a
 * connection. A connection attaches as a link with an outlet, the function that sends bytes to it;
 * a window belongs to the link that added it, and only that link can update or remove it. Posts
 * and calls look up the target's outlet under the lock and send after releasing it. A call then
 * waits until the target answers, its link detaches or the time runs out.
 */
#include "windows.h"

#include <chrono>

#include "server_decode.h"

namespace sim {

using namespace hostproto;

namespace {

// Folds only A to Z, so "Edit" equals "EDIT", while letters outside ASCII must match exactly.
std::u16string folded(std::u16string_view s) {
    std::u16string f(s);
    for (char16_t& c : f)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return f;
}

// A null want matches any string.
bool matches(const std::u16string& have, const std::u16string* want) { return !want || folded(have) == folded(*want); }

}  // namespace

uint64_t WindowTable::attach(uint32_t pid, Outlet outlet) {
    std::lock_guard g(lock_);
    const uint64_t link = next_link_++;
    // The outlet is shared so that post and call can use it without the lock. It may therefore
    // still be called shortly after detach has removed the link.
    links_[link] = Link{pid, std::make_shared<Outlet>(std::move(outlet))};
    return link;
}

void WindowTable::detach(uint64_t link) {
    {
        std::lock_guard g(lock_);
        links_.erase(link);
        for (auto it = windows_.begin(); it != windows_.end();)
            it = it->second.link == link ? windows_.erase(it) : std::next(it);
        // Calls that wait for this link are ended with an error, not erased: each waiting call
        // removes its own entry. Answers that came in before are kept.
        for (auto& [id, p] : pending_) {
            if (p.link != link || p.done) continue;
            p.done = true;
            p.status = STATUS_INVALID_HANDLE;
        }
    }
    answered_cv_.notify_all();
}

// Returns 0, which is no handle, for an unknown link or a full table. The pid comes from the link
// and not from the caller.
uint64_t WindowTable::add(uint64_t link, uint32_t thread, uint32_t session, std::u16string class_name,
                          std::u16string text, bool visible) {
    std::lock_guard g(lock_);
    auto l = links_.find(link);
    if (l == links_.end() || windows_.size() >= kMaxWindows) return 0;
    const uint64_t hwnd = next_hwnd_;
    // Handles only grow, so a removed window's handle is not given to a later one.
    next_hwnd_ += 4;
    Window w;
    w.record = WindowRecord{hwnd, WindowOwner{l->second.pid, thread, session}, std::move(class_name), std::move(text),
                            visible};
    w.link = link;
    windows_.emplace(hwnd, std::move(w));
    return hwnd;
}

bool WindowTable::update(uint64_t link, uint64_t hwnd, std::u16string text, bool visible) {
    std::lock_guard g(lock_);
    auto it = windows_.find(hwnd);
    // A window of another link gives the same false as an unknown handle.
    if (it == windows_.end() || it->second.link != link) return false;
    it->second.record.text = std::move(text);
    it->second.record.visible = visible;
    return true;
}

bool WindowTable::remove(uint64_t link, uint64_t hwnd) {
    std::lock_guard g(lock_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || it->second.link != link) return false;
    windows_.erase(it);
    return true;
}

std::optional<WindowOwner> WindowTable::owner(uint64_t hwnd) const {
    std::lock_guard g(lock_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return std::nullopt;
    return it->second.record.owner;
}

std::optional<WindowRecord> WindowTable::find(uint64_t hwnd) const {
    std::lock_guard g(lock_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return std::nullopt;
    return it->second.record;
}

std::vector<WindowRecord> WindowTable::list(uint32_t session) const {
    std::vector<WindowRecord> out;
    std::lock_guard g(lock_);
    for (const auto& [hwnd, w] : windows_)
        if (w.record.owner.session == session) out.push_back(w.record);
    return out;
}

std::optional<WindowRecord> WindowTable::find(uint32_t session, const std::u16string* class_name,
                                              const std::u16string* text) const {
    std::lock_guard g(lock_);
    // Walks from the highest handle down, so the newest of several matching windows is found.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        const WindowRecord& r = it->second.record;
        if (r.owner.session == session && matches(r.class_name, class_name) && matches(r.text, text)) return r;
    }
    return std::nullopt;
}

// The caller must hold lock_. The link is written only when an outlet is returned.
std::shared_ptr<WindowTable::Outlet> WindowTable::outlet_of(uint64_t hwnd, uint64_t* link) const {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return nullptr;
    auto l = links_.find(it->second.link);
    if (l == links_.end()) return nullptr;
    *link = it->second.link;
    return l->second.outlet;
}

bool WindowTable::post(uint64_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
    std::shared_ptr<Outlet> out;
    {
        std::lock_guard g(lock_);
        uint64_t link = 0;
        out = outlet_of(hwnd, &link);
    }
    if (!out) return false;
    const WindowMessage m{hwnd, message, 0, wparam, lparam};
    // True means only that the outlet took the message, not that the window handled it.
    return (*out)(encode(uint16_t(Type::window_message), 0, {bytes_of(m)}));
}

// Sends a message and blocks until its answer, so answered has to be called from another thread. A
// negative timeout waits without limit. The result stays 0 unless an answer came.
NTSTATUS WindowTable::call(uint64_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam, int timeout_ms,
                           int64_t* result) {
    *result = 0;
    std::shared_ptr<Outlet> out;
    uint64_t id = 0;
    {
        std::lock_guard g(lock_);
        uint64_t link = 0;
        out = outlet_of(hwnd, &link);
        if (!out) return STATUS_INVALID_HANDLE;
        id = next_call_++;
        // Entered before the send, because the answer may arrive before the wait starts. Doing it
        // under the same lock as the lookup leaves detach no gap: it either runs first and no
        // outlet is found, or it sees this entry and ends the call.
        pending_[id] = Pending{link};
    }
    const WindowMessage m{hwnd, message, 0, wparam, lparam};
    const bool sent = (*out)(encode(uint16_t(Type::window_call), id, {bytes_of(m)}));
    std::unique_lock lk(lock_);
    auto done = [&] { return pending_[id].done; };
    bool got = sent;
    if (got) {
        if (timeout_ms < 0)
            answered_cv_.wait(lk, done);
        else
            got = answered_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), done);
    }
    const Pending p = pending_[id];
    // Removed on every outcome, so an answer that comes after a timeout finds no entry and is
    // ignored.
    pending_.erase(id);
    if (!sent) return STATUS_INVALID_HANDLE;
    if (!got) return STATUS_TIMEOUT;
    *result = p.result;
    return p.status;
}

// Takes an answer only from the link the call was sent to, and only the first one. All waiters
// share one condition variable, so all are woken and each checks its own entry.
void WindowTable::answered(uint64_t link, uint64_t id, NTSTATUS status, int64_t result) {
    {
        std::lock_guard g(lock_);
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second.link != link || it->second.done) return;
        it->second.done = true;
        it->second.status = status;
        it->second.result = result;
    }
    answered_cv_.notify_all();
}

namespace {

// The two sizes count UTF-16 units, not bytes: "Button" gives 6 and takes 12 bytes behind the
// entry.
WindowEntry entry_of(const WindowRecord& r) {
    return WindowEntry{r.hwnd,
                       r.owner.pid,
                       r.owner.thread,
                       r.owner.session,
                       r.visible ? kWindowVisible : 0u,
                       static_cast<uint32_t>(r.class_name.size()),
                       static_cast<uint32_t>(r.text.size())};
}

std::span<const std::byte> units(const std::u16string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace

// A message that cannot be decoded or has an unknown type returns broken without a reply. Failures
// in the table are reported as a status in the reply, and unsent means that the reply itself did
// not go out.
WindowServed serve_window_request(WindowTable& table, uint64_t link, uint32_t session, Channel& ch, const Message& m) {
    const Type type = static_cast<Type>(m.type());
    const uint16_t reply = reply_of(type);
    auto sent = [](bool ok) { return ok ? WindowServed::ok : WindowServed::unsent; };
    auto status = [&](NTSTATUS st) {
        StatusReply r{st, 0};
        return sent(ch.send(reply, m.header.id, {bytes_of(r)}));
    };
    auto info = [&](const std::optional<WindowRecord>& w) {
        WindowInfoReply r{};
        if (!w) {
            r.status = STATUS_NOT_FOUND;
            return sent(ch.send(reply, m.header.id, {bytes_of(r)}));
        }
        r.entry = entry_of(*w);
        return sent(ch.send(reply, m.header.id, {bytes_of(r), units(w->class_name), units(w->text)}));
    };
    switch (type) {
    case Type::window_create: {
        auto q = wire::decode_window_create(m);
        if (!q) return WindowServed::broken;
        WindowReply r{};
        // The session is the connection's own; the request supplies only the thread, the strings
        // and the visible flag.
        r.hwnd = table.add(link, q->record.tid, session, std::move(q->class_name), std::move(q->text),
                           (q->record.flags & kWindowVisible) != 0);
        r.status = r.hwnd ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        return sent(ch.send(reply, m.header.id, {bytes_of(r)}));
    }
    case Type::window_update: {
        auto q = wire::decode_window_update(m);
        if (!q) return WindowServed::broken;
        const bool ok = table.update(link, q->record.hwnd, std::move(q->text), (q->record.flags & kWindowVisible) != 0);
        return status(ok ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
    }
    case Type::window_destroy: {
        auto q = wire::decode_record<WindowHandleRequest>(m);
        if (!q) return WindowServed::broken;
        return status(table.remove(link, q->hwnd) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
    }
    case Type::window_find: {
        auto q = wire::decode_window_find(m);
        if (!q) return WindowServed::broken;
        return info(table.find(session, q->class_name ? &*q->class_name : nullptr, q->text ? &*q->text : nullptr));
    }
    case Type::window_query: {
        auto q = wire::decode_record<WindowHandleRequest>(m);
        if (!q) return WindowServed::broken;
        // Unlike window_find, this looks the handle up across all sessions.
        return info(table.find(q->hwnd));
    }
    case Type::window_post: {
        auto q = wire::decode_record<WindowMessage>(m);
        if (!q) return WindowServed::broken;
        return status(table.post(q->hwnd, q->message, q->wparam, q->lparam) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
    }
    case Type::window_send: {
        auto q = wire::decode_record<WindowSendRequest>(m);
        if (!q) return WindowServed::broken;
        const WindowMessage& w = q->message;
        // 0xFFFFFFFF becomes -1, an endless wait. Other values are capped, so 0x80000000 becomes
        // 0x7FFFFFFF and does not turn negative, which would wait forever too.
        const int timeout = q->timeout_ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(q->timeout_ms, 0x7FFFFFFF));
        WindowResultReply r{};
        r.status = table.call(w.hwnd, w.message, w.wparam, w.lparam, timeout, &r.result);
        return sent(ch.send(reply, m.header.id, {bytes_of(r)}));
    }
    case Type::window_list: {
        auto q = wire::decode_record<WindowListRequest>(m);
        if (!q) return WindowServed::broken;
        std::vector<WindowRecord> all = table.list(q->session);
        // The list is in handle order, so the cut keeps the oldest windows. The count in the reply
        // is taken after it.
        if (all.size() > kMaxListedWindows) all.resize(kMaxListedWindows);
        std::vector<std::byte> tail;
        for (const WindowRecord& w : all) {
            const WindowEntry e = entry_of(w);
            for (auto part : {bytes_of(e), units(w.class_name), units(w.text)}) tail.insert(tail.end(), part.begin(), part.end());
        }
        WindowListReply r{STATUS_SUCCESS, static_cast<uint32_t>(all.size())};
        return sent(ch.send(reply, m.header.id, {bytes_of(r), tail}));
    }
    default:
        return WindowServed::broken;
    }
}

WindowTable& window_table() {
    // Never freed, so threads still running at exit can use the table.
    static auto* t = new WindowTable;
    return *t;
}

}  // namespace sim
