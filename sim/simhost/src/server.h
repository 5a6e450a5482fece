// simhost's service to other processes: the host protocol
// (machine/hostproto.h) on the machine's socket.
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

    // Limits against a client that floods the host with connections.
    static constexpr size_t kMaxSessions = 64;
    static constexpr size_t kMaxThreadsPerSession = 256;

private:
    friend class Session;
    void accept_loop();
    void serve(int fd);
    void session_ended(const Session* s);

    const std::filesystem::path root_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex lock_;
    std::condition_variable idle_cv_;
    std::map<int, std::weak_ptr<Session>> by_pid_;  // live sessions by the client's pid
    size_t connections_ = 0;                        // threads serving a connection
};

}  // namespace sim
