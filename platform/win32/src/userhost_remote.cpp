// The user host of a process served by simhost: its own user connection
// (machine/hostproto.h), one request at a time, and a reader thread that
// takes the replies and posts the host's window messages.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ntstatus.h"
#include "base/winerror.h"
#include "machine/hostchannel.h"
#include "machine/hostproto.h"
#include "win32/userhost.h"

namespace win32 {

namespace {

using namespace hostproto;

constexpr int kHelloTimeoutMs = 10000;

std::span<const std::byte> text_bytes(std::u16string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class RemoteUserHost final : public UserHost {
public:
    explicit RemoteUserHost(std::filesystem::path root) : root_(std::move(root)) {}
    ~RemoteUserHost() override {
        std::unique_lock lk(lock_);
        if (channel_) channel_->shutdown();
        lk.unlock();
        if (reader_.joinable()) reader_.join();
    }

    DWORD register_hotkey(HWND hwnd, DWORD thread, int id, UINT modifiers, UINT vk) override {
        HotkeyRequest q{reinterpret_cast<uint64_t>(hwnd), thread, id, modifiers, vk};
        return call(Type::register_hotkey, {bytes_of(q)});
    }
    DWORD unregister_hotkey(HWND hwnd, DWORD thread, int id) override {
        HotkeyRequest q{reinterpret_cast<uint64_t>(hwnd), thread, id, 0, 0};
        return call(Type::unregister_hotkey, {bytes_of(q)});
    }
    DWORD add_atom(std::u16string_view name, ATOM* atom) override { return atom_call(Type::add_atom, name, atom); }
    DWORD find_atom(std::u16string_view name, ATOM* atom) override { return atom_call(Type::find_atom, name, atom); }
    DWORD delete_atom(ATOM atom) override {
        AtomRequest q{atom, 0};
        return call(Type::delete_atom, {bytes_of(q)});
    }
    DWORD atom_name(ATOM atom, std::u16string* name) override {
        AtomRequest q{atom, 0};
        Message reply;
        const DWORD e = call(Type::atom_name, {bytes_of(q)}, &reply);
        auto tail = reply.tail(sizeof(UserReply));
        name->assign(tail.size() / 2, u'\0');
        if (!name->empty()) std::memcpy(name->data(), tail.data(), name->size() * 2);
        return e;
    }
    DWORD notify_icon(DWORD message, const IconRecord& r) override {
        IconRequest q{};
        q.hwnd = reinterpret_cast<uint64_t>(r.hwnd);
        q.icon = r.icon;
        q.message = message;
        q.id = r.id;
        q.flags = r.flags;
        q.callback_message = r.callback_message;
        q.state = r.state;
        q.state_mask = r.state_mask;
        q.timeout_or_version = r.timeout_or_version;
        q.info_flags = r.info_flags;
        q.tip_chars = static_cast<uint32_t>(r.tip.size());
        q.info_chars = static_cast<uint32_t>(r.info.size());
        q.title_chars = static_cast<uint32_t>(r.info_title.size());
        return call(Type::notify_icon, {bytes_of(q), text_bytes(r.tip), text_bytes(r.info), text_bytes(r.info_title)});
    }
    void window_destroyed(HWND hwnd) override {
        std::unique_lock lk(lock_);
        if (!channel_) return;  // nothing of the window's is registered
        lk.unlock();
        HotkeyRequest q{reinterpret_cast<uint64_t>(hwnd), 0, 0, 0, 0};
        call(Type::window_gone, {bytes_of(q)});
    }

    void sessions_ended() override { call(Type::sessions_ended, {}); }

private:
    DWORD atom_call(Type type, std::u16string_view name, ATOM* atom) {
        if (name.size() > kMaxUserChars) return ERROR_INVALID_PARAMETER;
        AtomRequest q{0, static_cast<uint32_t>(name.size())};
        Message reply;
        const DWORD e = call(type, {bytes_of(q), text_bytes(name)}, &reply);
        UserReply r{};
        *atom = !e && reply.record(r) ? static_cast<ATOM>(r.value) : 0;
        return e;
    }

    // Connects when there is no connection (lock_ held).
    bool connected(std::unique_lock<std::mutex>& lk) {
        if (channel_ && !lost_) return true;
        if (channel_) {
            // The old connection ended: its reader goes first.
            channel_->shutdown();
            lk.unlock();
            if (reader_.joinable()) reader_.join();
            lk.lock();
            channel_.reset();
        }
        const int fd = connect_to(root_);
        if (fd < 0) return false;
        auto ch = std::make_unique<Channel>(fd);
        UserHello h{hello_of(Role::user), static_cast<uint32_t>(::getpid()), 0};
        Message m;
        HelloStatus r{};
        if (!ch->send(Type::user_hello, 0, {bytes_of(h)}) || ch->receive(m, kHelloTimeoutMs) != Channel::Result::ok ||
            m.type() != reply_of(Type::user_hello) || !m.record(r) || r.status != STATUS_SUCCESS)
            return false;
        channel_ = std::move(ch);
        lost_ = false;
        reader_ = std::thread([this, c = channel_.get()] { read(c); });
        return true;
    }

    void read(Channel* c) {
        for (Message m; c->receive(m) == Channel::Result::ok;) {
            if (m.type() == uint16_t(Type::user_post)) {
                WindowPostEvent e{};
                if (!m.record(e)) continue;
                if (e.hwnd)
                    PostMessageW(reinterpret_cast<HWND>(e.hwnd), e.message, e.wparam, e.lparam);
                else
                    PostThreadMessageW(e.thread, e.message, e.wparam, e.lparam);
                continue;
            }
            std::lock_guard g(lock_);
            if (m.header.id == waiting_) reply_ = std::move(m);
            cv_.notify_all();
        }
        std::lock_guard g(lock_);
        lost_ = true;
        cv_.notify_all();
    }

    DWORD call(Type type, std::initializer_list<std::span<const std::byte>> parts, Message* out = nullptr) {
        std::lock_guard one(call_lock_);
        std::unique_lock lk(lock_);
        if (!connected(lk)) return ERROR_DEVICE_NOT_CONNECTED;
        waiting_ = ++next_id_;
        reply_.reset();
        if (!channel_->send(static_cast<uint16_t>(type), waiting_, parts)) return ERROR_DEVICE_NOT_CONNECTED;
        cv_.wait(lk, [&] { return reply_ || lost_; });
        if (!reply_) return ERROR_DEVICE_NOT_CONNECTED;
        Message m = std::move(*reply_);
        reply_.reset();
        UserReply r{};
        if (m.type() != reply_of(type) || !m.record(r)) return ERROR_DEVICE_NOT_CONNECTED;
        if (out) *out = std::move(m);
        return r.error;
    }

    const std::filesystem::path root_;
    std::mutex call_lock_;  // one request at a time
    std::mutex lock_;
    std::condition_variable cv_;
    std::unique_ptr<Channel> channel_;
    std::thread reader_;
    bool lost_ = false;
    uint64_t next_id_ = 0;
    uint64_t waiting_ = 0;
    std::optional<Message> reply_;
};

}  // namespace

std::shared_ptr<UserHost> make_remote_user_host(const std::filesystem::path& root) {
    return std::make_shared<RemoteUserHost>(root);
}

}  // namespace win32
