// simhost's service to other processes: the host protocol
// (machine/hostproto.h) on the machine's socket. Every message a client
// sends arrives at one dispatch, a switch over the protocol's message list:
// a connection's hello opens it in its role (process, thread, store, plug),
// and after it only the requests of that role are served.
//
// Each client process has one session (its process connection) and one
// worker per client thread (that thread's connection): a worker runs the
// thread's requests one after another, in the client process's context, on
// a kernel thread of its own that stands for the client thread. One
// client's requests, stalls or crash never hold up another's: a broken
// record or a connection that closes ends only that client, whose session
// is then run down as Windows runs down a process that dies: its requests
// are cancelled, its handles closed (CLEANUP, then CLOSE), its views
// unmapped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "machine/hostchannel.h"
#include "user_requests.h"

namespace sim {

class Session;

class Server {
public:
    explicit Server(std::filesystem::path root);
    ~Server();

    bool start(std::string* error);
    // Stops accepting and runs every client down; returns when they are gone.
    void stop();
    size_t sessions() const;
    // The user's session the processes share (hotkeys, atoms, icons).
    UserService& users() { return users_; }

    // Limits against a client that floods the host with connections.
    static constexpr size_t kMaxSessions = 64;
    static constexpr size_t kMaxThreadsPerSession = 256;
    // Bytes of messages still arriving that all connections together may hold.
    static constexpr size_t kFrameBudget = size_t{96} << 20;

    // The machine description's time-outs (-1: none; also while a debugger
    // is attached).
    int callback_timeout_ms() const { return callback_timeout_ms_; }
    int send_timeout_ms() const { return send_timeout_ms_; }
    size_t buffered_bytes() const { return budget_.used(); }

private:
    friend class Session;
    struct Connection;
    enum class Served;
    void accept_loop();
    void serve(int fd);
    // Every message of a connection: the hello that opens it (served until
    // the connection ends) or a request of its role.
    Served dispatch(Connection& c, const hostproto::Message& m);
    // The refusal of a hello (or a first message that is none): its reply
    // with the status; the connection ends.
    Served refuse(Connection& c, const hostproto::Message& m, NTSTATUS status);
    void open_process(Connection& c, const hostproto::Message& hello);
    void open_thread(Connection& c, const hostproto::Message& attach);
    // A started session becomes attachable by its token.
    void publish(const std::shared_ptr<Session>& s);
    void session_ended(const Session* s);
    // The live (not ending) session of the client process pid; nullptr for none.
    std::shared_ptr<Session> session_of(int pid);
    // Room for a new session: the sessions of clients that are gone, then
    // idle ones, end when the limit is reached. Called with lock_ held.
    bool room_for_session();

    const std::filesystem::path root_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    int callback_timeout_ms_ = -1;
    int send_timeout_ms_ = -1;
    hostproto::MemoryBudget budget_{kFrameBudget};
    UserService users_;

    mutable std::mutex lock_;
    std::condition_variable idle_cv_;
    std::map<uint64_t, std::weak_ptr<Session>> sessions_;  // started sessions by token
    size_t starting_ = 0;                                  // hellos being handled
    size_t connections_ = 0;                               // threads serving a connection
};

}  // namespace sim
