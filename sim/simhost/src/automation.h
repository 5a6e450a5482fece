// UI automation through simhost: the relay between automation clients
// (simctl, tests: the automation connection) and the programs that own the
// windows (their process connections).
//
// A request names a window; the relay hands it to the program that owns
// that window (the machine's window table names it) and the program's
// reply back to the client. A request for the windows goes to every program
// and their lists are joined, with the windows of their sessions that the
// table holds and no program listed (those of programs without a GUI). Each program
// gets one request at a time, in the order they came from all clients; a
// program that ends, or does not answer within the time-out, ends its
// requests with Status::not_served, and the relay goes on serving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "base/ntstatus.h"
#include "ui/automation.h"

namespace hostproto {
class Channel;
struct Message;
}  // namespace hostproto

namespace sim {

class AutomationRelay {
public:
    // Sends a request record to a program (false when it cannot).
    using Send = std::function<bool(uint64_t id, std::span<const uint8_t> request)>;

    // timeout_ms: how long a program may take over a request (-1: no limit).
    explicit AutomationRelay(int timeout_ms) : timeout_ms_(timeout_ms) {}

    // A program (process pid) that can be asked, under a key of the
    // caller's choosing.
    void add_program(uint64_t key, uint32_t pid, Send send);
    // The program ended: its requests end with an error.
    void remove_program(uint64_t key);
    // A program's answer to the request id: STATUS_SUCCESS with its reply
    // record; STATUS_NOT_SUPPORTED from a program that serves no
    // automation; another status for an answer that holds no reply.
    void answered(uint64_t key, uint64_t id, NTSTATUS status, std::span<const uint8_t> reply);
    // A request record served: the reply record (made here when no program
    // answers). Blocks until the reply; call from any thread.
    std::vector<uint8_t> call(std::span<const uint8_t> request);
    // Serves an automation connection whose hello is m, to its end.
    void serve_client(hostproto::Channel& channel, const hostproto::Message& hello);
    // Ends every client connection and request: the host stops.
    void stop();

private:
    struct Pending {
        uint64_t id = 0;
        std::vector<uint8_t> request;
        bool done = false;
        std::vector<uint8_t> reply;
        std::chrono::steady_clock::time_point sent_at{};
        bool sent = false;
    };
    struct Program {
        uint32_t pid = 0;
        Send send;
        std::deque<std::shared_ptr<Pending>> queue;  // front: in flight once sent
    };
    // Queues a request for the program; nullptr when there is none.
    std::shared_ptr<Pending> enqueue(uint64_t key, std::vector<uint8_t> request);
    // Waits for its end; the reply, or a not_served one.
    std::vector<uint8_t> wait(uint64_t key, const std::shared_ptr<Pending>& p);
    // lock_ held: sends the program's front request when none is in flight;
    // a request that cannot go ends with an error, and the next is tried.
    void pump(Program& program);
    void finish(Program& program, const std::shared_ptr<Pending>& p, std::vector<uint8_t> reply);
    ui::automation::Reply windows();
    uint64_t owner(uint64_t window);

    const int timeout_ms_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::map<uint64_t, Program> programs_;
    std::map<uint64_t, uint64_t> listed_owners_;  // window -> key, from the programs' lists
    uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::set<hostproto::Channel*> clients_;
};

// The not_served reply with its message.
std::vector<uint8_t> not_served_reply(const std::u16string& why);

}  // namespace sim
