// The manager's end of a service's control channel (win32/service.h): the
// host protocol's service channel (machine/hostproto.h) on the socket pair
// the manager gave the service process. The process is outside the
// machine's trust: its hello must name the protocol's version and the
// service role, else it is refused and the channel ends; a status whose
// record breaks the rules is dropped and the rest pass in order; a message
// that breaks the framing ends the channel. One service's channel never
// affects another's.
//
//   sim::ServiceLink link(fd);
//   if (link.greet() == STATUS_SUCCESS)
//       for (SERVICE_STATUS s; link.next(&s) != sim::ServiceLink::Next::ended;) ...
//   link.control(SERVICE_CONTROL_STOP);  // any thread
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/ntstatus.h"
#include "machine/hostchannel.h"
#include "win32/service.h"

namespace sim {

class ServiceLink {
public:
    explicit ServiceLink(int fd);  // takes the socket
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // One of the seven service states.
    static bool valid(const SERVICE_STATUS& s);

    // Takes the service's hello and answers it. STATUS_SUCCESS: the channel
    // is open; STATUS_TIMEOUT: no whole hello yet (timeout_ms < 0 waits
    // for it); else the hello was refused (STATUS_REVISION_MISMATCH for
    // another version, STATUS_INVALID_PARAMETER for anything that is not
    // the service's hello) or the channel ended before one came
    // (STATUS_PIPE_BROKEN), and the channel is ended.
    NTSTATUS greet(int timeout_ms = -1);

    enum class Next { status, dropped, timeout, ended };
    // The next message of an open channel: a status (in *out), a message
    // dropped, none yet (timeout_ms 0 takes only what has arrived, < 0
    // waits), or the end of the channel (closed, its framing broken, or
    // ended here: nothing that came after a refused hello is taken).
    Next next(SERVICE_STATUS* out, int timeout_ms = -1);

    // Sends a control code (any thread); codes sent before the hello was
    // answered follow the answer. false once the channel is gone.
    bool control(DWORD code);
    // Ends both directions; a thread in next() returns ended.
    void shutdown();

private:
    bool send_control(DWORD code);  // send_lock_ held

    hostproto::Channel channel_;
    std::mutex send_lock_;
    bool open_ = false;           // send_lock_: the hello was answered
    bool ended_ = false;           // send_lock_: nothing more is sent
    std::atomic<bool> shut_{false};  // nothing more is taken
    std::vector<DWORD> queued_;   // send_lock_: codes before the answer
};

}  // namespace sim
