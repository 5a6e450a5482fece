/*
 * Carries requests from client connections to the programs and their replies back, through one
 * queue per program under a single lock and condition variable. serve_client hands each request to
 * call, which finds the owner, enqueues the request and blocks in wait. pump sends the front of a
 * queue; answered, which must come from another thread than the waiting one, finishes it and pumps
 * the next. An ending program, a time-out and stop complete requests with a not_served reply
 * instead, so that waiters do not hang.
 */
#include "automation.h"

#include <utility>

#include "base/ntstatus.h"
#include "machine/hostchannel.h"
#include "machine/hostproto.h"
#include "win32/psapi.h"
#include "windows.h"

namespace sim {

using namespace hostproto;
namespace ua = ui::automation;

std::vector<uint8_t> not_served_reply(const std::u16string& why) {
    ua::Reply r;
    r.status = ua::Status::not_served;
    r.message = why;
    return ua::encode(r);
}

namespace {

std::vector<uint8_t> failure(ua::Status status, const std::u16string& why) {
    ua::Reply r;
    r.status = status;
    r.message = why;
    return ua::encode(r);
}

std::span<const uint8_t> as_u8(std::span<const std::byte> b) {
    return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

}  // namespace

void AutomationRelay::add_program(uint64_t key, uint32_t pid, Send send) {
    std::lock_guard g(lock_);
    if (stopping_) return;
    programs_[key] = Program{pid, std::move(send), {}};
}

void AutomationRelay::remove_program(uint64_t key) {
    std::lock_guard g(lock_);
    auto it = programs_.find(key);
    if (it == programs_.end()) return;
    // Waiters share ownership of their requests, so these outlive the queue erased below and can
    // still be read for the reply.
    for (auto& p : it->second.queue) {
        p->done = true;
        p->reply = not_served_reply(u"the program ended");
    }
    programs_.erase(it);
    // Without this, owner would go on naming a key that has no program.
    std::erase_if(listed_owners_, [key](const auto& e) { return e.second == key; });
    cv_.notify_all();
}

void AutomationRelay::answered(uint64_t key, uint64_t id, NTSTATUS status, std::span<const uint8_t> reply) {
    std::lock_guard g(lock_);
    auto it = programs_.find(key);
    if (it == programs_.end()) return;
    Program& program = it->second;
    // Only the request in flight is answered; a late answer to one that
    // timed out goes nowhere.
    if (program.queue.empty() || program.queue.front()->id != id || !program.queue.front()->sent) return;
    std::vector<uint8_t> r;
    ua::Reply checked;
    // Decoding only checks the record; the client receives the program's own bytes, not a new
    // encoding of them.
    if (status == STATUS_SUCCESS && ua::decode(reply, &checked))
        r.assign(reply.begin(), reply.end());
    else
        r = not_served_reply(status == STATUS_NOT_SUPPORTED ? u"the program serves no automation"
                                                            : u"the program's answer holds no reply");
    // The order matters: pump does nothing while the front request is marked sent, so the answered
    // one must leave the queue first.
    finish(program, program.queue.front(), std::move(r));
    pump(program);
}

void AutomationRelay::finish(Program& program, const std::shared_ptr<Pending>& p, std::vector<uint8_t> reply) {
    // p may refer to an element of the queue itself, as when answered passes the front, so the
    // request is filled in before the erase moves the elements.
    p->done = true;
    p->reply = std::move(reply);
    std::erase(program.queue, p);
    // Waiters of all programs share cv_, so waking just one could pick a thread whose request is
    // not the finished one.
    cv_.notify_all();
}

void AutomationRelay::pump(Program& program) {
    while (!program.queue.empty() && !program.queue.front()->sent) {
        const auto p = program.queue.front();
        p->sent = true;
        p->sent_at = std::chrono::steady_clock::now();
        // send runs with lock_ held and so must not call back into the relay, whose mutex is not
        // recursive. On failure the request is finished at once and the loop tries the next.
        if (program.send(p->id, p->request)) return;
        finish(program, p, not_served_reply(u"the program cannot be reached"));
    }
}

std::shared_ptr<AutomationRelay::Pending> AutomationRelay::enqueue(uint64_t key, std::vector<uint8_t> request) {
    std::lock_guard g(lock_);
    auto it = programs_.find(key);
    if (stopping_ || it == programs_.end()) return nullptr;
    auto p = std::make_shared<Pending>();
    p->id = next_id_++;
    p->request = std::move(request);
    it->second.queue.push_back(p);
    // Goes out at once when nothing is ahead of it; otherwise the pump after an earlier request's
    // end sends it.
    pump(it->second);
    return p;
}

std::vector<uint8_t> AutomationRelay::wait(uint64_t key, const std::shared_ptr<Pending>& p) {
    std::unique_lock lk(lock_);
    for (;;) {
        // The reply is moved out, so a request can have one waiter only.
        if (p->done) return std::move(p->reply);
        if (stopping_) return not_served_reply(u"simhost stops");
        // The time-out counts from sending, not from queueing: with 5000 ms, a request held up 4 s
        // behind another still has its full 5 s. finish wakes this thread and the pump after it
        // runs under the same lock, so the next pass sees sent and sets the deadline.
        if (!p->sent || timeout_ms_ < 0) {
            cv_.wait(lk);
            continue;
        }
        const auto deadline = p->sent_at + std::chrono::milliseconds(timeout_ms_);
        // An answer can arrive just as the time runs out, hence the second look at done. Finishing
        // the request here frees the program's queue for the next one.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !p->done) {
            auto it = programs_.find(key);
            if (it != programs_.end()) {
                finish(it->second, p, not_served_reply(u"the program did not answer in time"));
                pump(it->second);
            } else {
                p->done = true;
                p->reply = not_served_reply(u"the program ended");
            }
        }
    }
}

ua::Reply AutomationRelay::windows() {
    ua::Request q;
    q.op = ua::Op::windows;
    const std::vector<uint8_t> bytes = ua::encode(q);
    std::vector<std::pair<uint64_t, std::shared_ptr<Pending>>> asked;
    std::set<uint32_t> sessions;
    {
        // Only the keys are gathered under the lock, since enqueue takes it again for itself.
        std::lock_guard g(lock_);
        for (auto& [key, program] : programs_) {
            asked.emplace_back(key, nullptr);
            DWORD session = 0;
            if (ProcessIdToSessionId(program.pid, &session)) sessions.insert(session);
        }
    }
    // All programs are asked before the first wait, so they prepare their lists side by side and
    // not one after another.
    for (auto& [key, p] : asked) p = enqueue(key, bytes);
    ua::Reply all;
    std::set<uint64_t> listed;
    for (auto& [key, p] : asked) {
        if (!p) continue;
        ua::Reply r;
        if (!ua::decode(wait(key, p), &r) || r.status != ua::Status::ok) continue;
        std::lock_guard g(lock_);
        for (ua::WindowEntry& e : r.windows) {
            // The program may have ended since it replied; recording its key then would bring back
            // an owner that remove_program has cleared.
            if (programs_.count(key)) listed_owners_[e.handle] = key;
            listed.insert(e.handle);
            all.windows.push_back(std::move(e));
        }
    }
    for (uint32_t session : sessions)
        for (const WindowRecord& w : window_table().list(session)) {
            // A program's own entry takes precedence, and the table only fills in the handles that
            // none listed.
            if (listed.count(w.hwnd)) continue;
            ua::WindowEntry e;
            e.handle = w.hwnd;
            e.process = w.owner.pid;
            e.thread = w.owner.thread;
            e.flags = w.visible ? ua::window_visible : 0u;
            e.class_name = w.class_name;
            e.caption = w.text;
            all.windows.push_back(std::move(e));
        }
    return all;
}

uint64_t AutomationRelay::owner(uint64_t window) {
    const auto table_owner = window_table().owner(window);
    std::lock_guard g(lock_);
    if (table_owner) {
        // The live connection of the owner process (the newest, should it
        // have made another).
        uint64_t key = 0;
        // The map runs in rising key order, so the last match is the highest key, which is the
        // newest connection as long as the caller hands out growing keys.
        for (const auto& [k, program] : programs_)
            if (program.pid == table_owner->pid) key = k;
        if (key) return key;
    }
    auto it = listed_owners_.find(window);
    return it == listed_owners_.end() ? 0 : it->second;
}

std::vector<uint8_t> AutomationRelay::call(std::span<const uint8_t> request) {
    ua::Request req;
    if (!ua::decode(request, &req)) return failure(ua::Status::bad_request, u"not a request record");
    if (req.op == ua::Op::windows) return ua::encode(windows());
    uint64_t key = owner(req.window);
    // The joined list is thrown away here; what counts is that windows fills listed_owners_ on its
    // way. It is tried once, so an unknown handle costs one round of questions.
    if (!key) {
        windows();  // the owners as the programs name them now
        key = owner(req.window);
    }
    if (!key) return failure(ua::Status::no_window, u"no such window");
    auto p = enqueue(key, std::vector<uint8_t>(request.begin(), request.end()));
    if (!p) return not_served_reply(u"the program ended");
    return wait(key, p);
}

void AutomationRelay::serve_client(Channel& channel, const Message& hello) {
    {
        // Checking stopping_ and registering under one lock leaves no gap: either stop finds this
        // channel and shuts it down, or the connection is refused here.
        std::lock_guard g(lock_);
        if (stopping_) return;
        clients_.insert(&channel);
    }
    const HelloStatus ok{STATUS_SUCCESS, kVersion};
    bool open = channel.send(reply_of(Type::automation_hello), hello.header.id, {bytes_of(ok)});
    Message m;
    while (open && channel.receive(m) == Channel::Result::ok && m.type() == uint16_t(Type::automation_request)) {
        AutomationRecord q{};
        const auto tail = m.tail(sizeof q);
        // The byte count in the record must match what follows it exactly. A bad record is
        // answered with an error and the connection stays open.
        if (!m.record(q) || q.status != STATUS_SUCCESS || tail.size() != q.bytes) {
            const AutomationRecord bad{STATUS_INVALID_PARAMETER, 0};
            open = channel.send(reply_of(Type::automation_request), m.header.id, {bytes_of(bad)});
            continue;
        }
        const std::vector<uint8_t> reply = call(as_u8(tail));
        const AutomationRecord r{STATUS_SUCCESS, static_cast<uint32_t>(reply.size())};
        open = channel.send(reply_of(Type::automation_request), m.header.id,
                            {bytes_of(r), std::as_bytes(std::span(reply))});
    }
    // clients_ holds bare pointers, so the channel must be out of it before the caller can destroy
    // it; stop would otherwise use it afterwards.
    std::lock_guard g(lock_);
    clients_.erase(&channel);
}

void AutomationRelay::stop() {
    std::lock_guard g(lock_);
    stopping_ = true;
    // Shutting the channel down ends a receive that serve_client is blocked in.
    for (Channel* c : clients_) c->shutdown();
    for (auto& [key, program] : programs_)
        for (auto& p : program.queue) {
            p->done = true;
            p->reply = not_served_reply(u"simhost stops");
        }
    programs_.clear();
    cv_.notify_all();
}

}  // namespace sim
