/*
 * Serves the connections of user processes: hotkeys, atoms, notification icons, and key presses
 * and icon clicks made by request. Each connection gets an owner number, under which the sessions
 * file its hotkeys and icons; its requests are then read and answered one at a time until reading
 * or answering fails. Posts go the other way, from a session through deliver to the client with
 * that owner number. One lock guards the client map, and a send lock per client keeps replies and
 * posts from mixing on its channel.
 */
#include "user_requests.h"

#include <cstring>

#include "atoms.h"
#include "base/ntstatus.h"
#include "base/winerror.h"
#include "hotkeys.h"
#include "notify_area.h"
#include "win32/psapi.h"

namespace sim {

using namespace hostproto;

namespace wire {

namespace {
// The offset is in bytes and the length in UTF-16 units. Nothing is checked here: the callers
// compare the tail's size first. Copying also avoids reading char16_t from an unaligned address.
std::u16string units(std::span<const std::byte> bytes, size_t offset, size_t chars) {
    std::u16string s(chars, u'\0');
    if (chars) std::memcpy(s.data(), bytes.data() + offset, chars * 2);
    return s;
}
}  // namespace

std::optional<AtomCall> decode_atom(const Message& m) {
    AtomRequest q{};
    if (!m.record(q) || q.chars > kMaxUserChars) return std::nullopt;
    auto tail = m.tail(sizeof q);
    // The size must match exactly: 3 chars need a tail of 6 bytes, and a longer tail is refused
    // like a shorter one.
    if (tail.size() != size_t{q.chars} * 2) return std::nullopt;
    return AtomCall{q.atom, units(tail, 0, q.chars)};
}

// The message number is written only when the decoding succeeds.
std::optional<win32::IconRecord> decode_icon(const Message& m, uint32_t* message) {
    IconRequest q{};
    if (!m.record(q) || q.tip_chars > kMaxUserChars || q.info_chars > kMaxUserChars || q.title_chars > kMaxUserChars)
        return std::nullopt;
    auto tail = m.tail(sizeof q);
    if (tail.size() != (size_t{q.tip_chars} + q.info_chars + q.title_chars) * 2) return std::nullopt;
    win32::IconRecord r;
    r.hwnd = reinterpret_cast<HWND>(q.hwnd);
    r.id = q.id;
    r.flags = q.flags;
    r.callback_message = q.callback_message;
    r.icon = q.icon;
    r.state = q.state;
    r.state_mask = q.state_mask;
    r.timeout_or_version = q.timeout_or_version;
    r.info_flags = q.info_flags;
    r.tip = units(tail, 0, q.tip_chars);
    // The tail holds tip, info and title in this order with nothing between them. With 4 tip and 3
    // info units, info starts at byte 8 and the title at byte 14.
    r.info = units(tail, size_t{q.tip_chars} * 2, q.info_chars);
    r.info_title = units(tail, (size_t{q.tip_chars} + q.info_chars) * 2, q.title_chars);
    *message = q.message;
    return r;
}

}  // namespace wire

// One connection. The channel is borrowed from the caller of serve, and sends on it are made with
// send_lock held.
struct UserService::Client {
    uint64_t owner = 0;
    int pid = 0;
    Channel* channel = nullptr;
    std::mutex send_lock;
};

UserService::UserService() : sessions_([this](const WindowPost& p) { deliver(p); }) {}

// Looks the client up under lock_ but sends under its send_lock alone, so a slow peer does not
// block the map. A post whose owner is not in the map is dropped.
void UserService::deliver(const WindowPost& p) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard g(lock_);
        auto it = clients_.find(p.owner);
        if (it != clients_.end()) c = it->second;
    }
    if (!c) return;
    WindowPostEvent e{p.hwnd, p.wparam, p.lparam, p.thread, p.message};
    std::lock_guard g(c->send_lock);
    c->channel->send(static_cast<uint16_t>(Type::user_post), 0, {bytes_of(e)});
}

void UserService::serve(Channel& channel, const Message& hello, int peer_pid) {
    auto c = std::make_shared<Client>();
    c->pid = peer_pid;
    c->channel = &channel;
    UserHello h{};
    HelloStatus r{STATUS_SUCCESS, kVersion};
    if (!hello.record(h) || hello.body.size() != sizeof h) r.status = STATUS_INVALID_PARAMETER;
    {
        std::lock_guard g(lock_);
        c->owner = next_owner_++;
        // A refused hello uses up an owner number but never enters the map, so no post can reach
        // it.
        if (!r.status) clients_[c->owner] = c;
    }
    {
        // The client is in the map by now and may get posts, so even the hello's reply needs the
        // send lock.
        std::lock_guard g(c->send_lock);
        if (!channel.send(reply_of(Type::user_hello), hello.header.id, {bytes_of(r)}) || r.status) return;
    }
    for (Message m; channel.receive(m) == Channel::Result::ok;)
        if (!answer(*c, m)) break;
    {
        std::lock_guard g(lock_);
        clients_.erase(c->owner);
    }
    sessions_.owner_ended(c->owner);
    std::lock_guard g(c->send_lock);  // no post is on its way
}

// A malformed record only puts an error into the reply and the connection goes on. False comes
// from an unknown type or a failed send, and ends it.
bool UserService::answer(Client& c, const Message& m) {
    UserReply r{0, 0};
    std::u16string text;                 // atom_name's
    std::vector<std::byte> icons;        // list_icons'
    auto bad = [&] { r.error = ERROR_INVALID_PARAMETER; };
    // The caller's session, or (simctl's requests) the console's.
    auto own = [&] {
        // A process whose session cannot be found is served from session 0.
        DWORD s = 0;
        if (!ProcessIdToSessionId(static_cast<DWORD>(c.pid), &s)) s = 0;
        return sessions_.of(s);
    };
    std::shared_ptr<UserSession> console;
    // Finds the console session once for the requests that need it, so their cases below can use
    // the pointer without a check.
    switch (static_cast<Type>(m.type())) {
    case Type::press_keys:
    case Type::list_icons:
    case Type::click_icon:
    case Type::restart_shell:
        console = sessions_.console();
        if (console) break;
        r.error = ERROR_NOT_READY;  // no console session
        return reply(c, m, r, {});
    default:
        break;
    }
    switch (static_cast<Type>(m.type())) {
    case Type::register_hotkey:
    case Type::unregister_hotkey:
    case Type::window_gone: {
        HotkeyRequest q{};
        if (!m.record(q) || m.body.size() != sizeof q) {
            bad();
            break;
        }
        // These three types share one record. The hotkey calls go to the caller's own session,
        // while window_gone reaches all sessions.
        if (m.type() == uint16_t(Type::register_hotkey))
            r.error = own()->hotkeys().add({c.owner, q.hwnd, q.thread, q.id, q.modifiers, q.vk});
        else if (m.type() == uint16_t(Type::unregister_hotkey))
            r.error = own()->hotkeys().remove(c.owner, q.hwnd, q.thread, q.id);
        else
            sessions_.window_gone(c.owner, q.hwnd);
        break;
    }
    case Type::add_atom:
    case Type::find_atom:
    case Type::delete_atom:
    case Type::atom_name: {
        auto q = wire::decode_atom(m);
        if (!q) {
            bad();
            break;
        }
        WORD atom = 0;
        AtomTable& atoms = own()->atoms();
        // The range check comes before the cast to WORD: 0x1C000 would otherwise be cut to 0xC000
        // and hit another atom.
        if (m.type() == uint16_t(Type::add_atom))
            r.error = atoms.add(q->name, &atom);
        else if (m.type() == uint16_t(Type::find_atom))
            r.error = atoms.find(q->name, &atom);
        else if (m.type() == uint16_t(Type::delete_atom))
            r.error = q->atom > 0xFFFF ? ERROR_INVALID_HANDLE : atoms.remove(static_cast<WORD>(q->atom));
        else
            r.error = q->atom > 0xFFFF ? ERROR_INVALID_HANDLE : atoms.name(static_cast<WORD>(q->atom), &text);
        r.value = atom;
        break;
    }
    case Type::notify_icon: {
        uint32_t message = 0;
        auto q = wire::decode_icon(m, &message);
        if (!q) {
            bad();
            break;
        }
        r.error = own()->notify_area().apply(c.owner, message, *q);
        break;
    }
    case Type::press_keys: {
        PressRequest q{};
        if (!m.record(q) || m.body.size() != sizeof q) {
            bad();
            break;
        }
        // The value tells whether a hotkey took the press; a press that none took is not an error.
        r.value = console->press(q.modifiers, q.vk) ? 1 : 0;
        break;
    }
    case Type::list_icons: {
        // Copied first, so lock_ is not held while the icons are read. An icon whose owner is not
        // in the map is listed with pid 0.
        std::unordered_map<uint64_t, int> pids;
        {
            std::lock_guard g(lock_);
            for (auto& [owner, client] : clients_) pids[owner] = client->pid;
        }
        for (const TrayIcon& i : console->icons()) {
            IconEntry e{i.hwnd,
                        static_cast<uint32_t>(pids.count(i.owner) ? pids[i.owner] : 0),
                        i.id,
                        i.callback_message,
                        i.version,
                        i.balloons,
                        i.balloon.flags,
                        i.balloon.timeout,
                        static_cast<uint32_t>(i.tip.size()),
                        static_cast<uint32_t>(i.balloon.title.size()),
                        static_cast<uint32_t>(i.balloon.text.size())};
            auto put = [&](std::span<const std::byte> b) { icons.insert(icons.end(), b.begin(), b.end()); };
            put(bytes_of(e));
            // The strings follow their entry in the order of its last three sizes, which count
            // UTF-16 units: a tip of 3, an empty title and a text of 2 take 10 bytes.
            for (const std::u16string* s : {&i.tip, &i.balloon.title, &i.balloon.text})
                put(std::as_bytes(std::span(s->data(), s->size())));
        }
        break;
    }
    case Type::click_icon: {
        ClickRequest q{};
        if (!m.record(q) || m.body.size() != sizeof q) {
            bad();
            break;
        }
        size_t index = q.index;
        // With pid 0 the index is used as given. Otherwise the first icon of a client with that
        // pid is taken, and the list's size stands for "none found", which also keeps the loop
        // going. lock_ must be free again before the click, because its posts go through deliver,
        // which takes it.
        if (q.pid) {
            std::lock_guard g(lock_);
            const auto all = console->icons();
            index = all.size();
            for (size_t k = 0; k < all.size() && index == all.size(); ++k) {
                auto it = clients_.find(all[k].owner);
                if (it != clients_.end() && it->second->pid == static_cast<int>(q.pid)) index = k;
            }
        }
        r.error = console->click(index, q.right != 0);
        break;
    }
    case Type::restart_shell: {
        RestartRequest q{};
        if (!m.record(q) || m.body.size() != sizeof q) {
            bad();
            break;
        }
        console->restart_shell(q.ms);
        break;
    }
    case Type::sessions_ended:
        if (!m.body.empty()) {
            bad();
            break;
        }
        sessions_.drop_ended();
        break;
    default:
        return false;  // not a request of this connection: it ends
    }
    return reply(c, m, r, std::as_bytes(std::span(text.data(), text.size())), icons);
}

bool UserService::reply(Client& c, const Message& m, const UserReply& r, std::span<const std::byte> text,
                        std::span<const std::byte> icons) {
    std::lock_guard g(c.send_lock);
    return c.channel->send(reply_of(static_cast<Type>(m.type())), m.header.id, {bytes_of(r), text, icons});
}

// Only shuts the channels down; each serve takes its own client out of the map when its receive
// loop ends.
void UserService::stop() {
    std::lock_guard g(lock_);
    for (auto& [owner, c] : clients_) c->channel->shutdown();
}

}  // namespace sim
