// The user connection's records (machine/hostproto.h) decoded, and the
// connection served against the machine's user session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "machine/hostchannel.h"
#include "simhost/user_session.h"
#include "win32/userhost.h"

namespace sim {

namespace wire {
struct AtomCall {
    uint32_t atom = 0;
    std::u16string name;
};
// nullopt for a record or tail that does not hold what it says.
std::optional<AtomCall> decode_atom(const hostproto::Message& m);
std::optional<win32::IconRecord> decode_icon(const hostproto::Message& m, uint32_t* message);
}  // namespace wire

// The processes' user connections and the tables of their Windows
// sessions: a connection's requests reach the session of its peer process
// (ProcessIdToSessionId, looked up at each request), simctl's presses,
// clicks, icon lists and shell restarts the console session's.
class UserService {
public:
    UserService();
    // Serves a user connection from its hello to its end.
    void serve(hostproto::Channel& channel, const hostproto::Message& hello, int peer_pid);
    UserSessions& sessions() { return sessions_; }
    // Ends every connection (the server stops).
    void stop();

private:
    struct Client;
    // The answer of one request; false when the connection breaks.
    bool answer(Client& c, const hostproto::Message& m);
    bool reply(Client& c, const hostproto::Message& m, const hostproto::UserReply& r,
               std::span<const std::byte> text, std::span<const std::byte> icons = {});
    void deliver(const WindowPost& p);

    UserSessions sessions_;
    std::mutex lock_;
    uint64_t next_owner_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Client>> clients_;
};

}  // namespace sim
