// simhost's automation relay between clients and programs, with programs
// of the test's own: one request at a time to a program, in the order the
// clients' requests came; a program that ends or does not answer in time
// ends its requests, and a late answer goes nowhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <thread>
#include <unistd.h>
#include <vector>

#include "automation.h"

namespace {

using namespace ui::automation;
using namespace std::chrono_literals;

constexpr uint64_t kWindow = 0x4711;

// A program that owns kWindow: what the relay sent it, answered by the
// test (or by its own thread, echoing a request's text as the reply's message).
struct Program {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<uint64_t, Request>> inbox;
    int in_flight = 0, most_in_flight = 0;
    std::vector<std::u16string> order;  // texts in the order they were sent
    bool closed = false;                // next() waits no more

    void close() {
        std::lock_guard g(m);
        closed = true;
        cv.notify_all();
    }

    sim::AutomationRelay::Send send() {
        return [this](uint64_t id, std::span<const uint8_t> bytes) {
            Request q;
            if (!decode(bytes, &q)) return false;
            std::lock_guard g(m);
            most_in_flight = std::max(most_in_flight, ++in_flight);
            if (q.op == Op::type) order.push_back(q.text);
            inbox.emplace_back(id, q);
            cv.notify_all();
            return true;
        };
    }
    // The next request sent, waited for.
    std::pair<uint64_t, Request> next() {
        std::unique_lock g(m);
        cv.wait_for(g, 10s, [&] { return closed || !inbox.empty(); });
        if (inbox.empty()) return {0, {}};
        auto r = inbox.front();
        inbox.pop_front();
        return r;
    }
    // Answers as a program would: the windows list names kWindow.
    void answer(sim::AutomationRelay& relay, uint64_t key, uint64_t id, const Request& q) {
        Reply r;
        if (q.op == Op::windows) r.windows.push_back(WindowEntry{kWindow, 1, 1, window_visible, u"C", u"W"});
        r.message = q.text;
        {
            std::lock_guard g(m);
            --in_flight;
        }
        relay.answered(key, id, STATUS_SUCCESS, encode(r));
    }
};

Reply call(sim::AutomationRelay& relay, const Request& q) {
    Reply r;
    EXPECT_TRUE(decode(relay.call(encode(q)), &r));
    return r;
}

Request typing(const std::u16string& text) {
    Request q;
    q.op = Op::type;
    q.window = kWindow;
    q.text = text;
    return q;
}

TEST(AutomationRelayUnit, ClientsRequestsGoOneAtATimeInTheirOrder) {
    sim::AutomationRelay relay(5000);
    Program p;
    relay.add_program(1, uint32_t(getpid()), p.send());
    std::thread serving([&] {
        for (auto [id, q] = p.next(); id; std::tie(id, q) = p.next()) p.answer(relay, 1, id, q);
    });
    constexpr int kClients = 3, kEach = 40;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                const std::u16string text = std::u16string(1, char16_t(u'a' + c)) + char16_t(u'0' + i);
                const Reply r = call(relay, typing(text));
                EXPECT_EQ(r.status, Status::ok);
                EXPECT_EQ(r.message, text);  // its own reply
            }
        });
    for (auto& t : clients) t.join();
    p.close();
    serving.join();
    EXPECT_EQ(p.most_in_flight, 1);
    ASSERT_EQ(p.order.size(), size_t(kClients * kEach));
    for (int c = 0; c < kClients; ++c) {
        int last = -1;
        for (const auto& t : p.order)
            if (t[0] == char16_t(u'a' + c)) {
                EXPECT_EQ(int(t[1] - u'0'), last + 1);
                last = t[1] - u'0';
            }
        EXPECT_EQ(last, kEach - 1);
    }
}

TEST(AutomationRelayUnit, AProgramThatEndsEndsItsRequests) {
    sim::AutomationRelay relay(-1);
    Program p;
    relay.add_program(1, uint32_t(getpid()), p.send());
    std::thread lister([&] {
        auto [id, q] = p.next();
        p.answer(relay, 1, id, q);  // the windows list that routes kWindow here
    });
    Reply first;
    std::thread a([&] { first = call(relay, typing(u"1")); });
    lister.join();
    p.next();  // in flight, never answered
    relay.remove_program(1);
    a.join();
    EXPECT_EQ(first.status, Status::not_served);
    EXPECT_EQ(first.message, u"the program ended");
    EXPECT_EQ(call(relay, typing(u"3")).status, Status::no_window);
}

TEST(AutomationRelayUnit, AnAnswerTooLateGoesNowhere) {
    sim::AutomationRelay relay(1000);
    Program p;
    relay.add_program(1, uint32_t(getpid()), p.send());
    std::thread lister([&] {
        auto [id, q] = p.next();
        p.answer(relay, 1, id, q);
    });
    Reply late;
    std::thread a([&] { late = call(relay, typing(u"slow")); });
    lister.join();
    const auto [slow_id, slow] = p.next();
    a.join();
    EXPECT_EQ(late.status, Status::not_served);
    EXPECT_EQ(late.message, u"the program did not answer in time");

    Reply next;
    std::thread b([&] { next = call(relay, typing(u"quick")); });
    const auto [quick_id, quick] = p.next();
    p.answer(relay, 1, slow_id, slow);  // the first one's answer, after its end
    p.answer(relay, 1, quick_id, quick);
    b.join();
    EXPECT_EQ(next.status, Status::ok);
    EXPECT_EQ(next.message, u"quick");
}

TEST(AutomationRelayUnit, AnswersWithoutAReplyEndTheRequest) {
    sim::AutomationRelay relay(5000);
    Program p;
    relay.add_program(1, uint32_t(getpid()), p.send());
    Reply r;
    std::thread a([&] { r = call(relay, typing(u"x")); });
    auto [list_id, list] = p.next();
    p.answer(relay, 1, list_id, list);
    const uint64_t typed = p.next().first;
    relay.answered(1, typed, STATUS_SUCCESS, std::vector<uint8_t>{0x58, 0x5A});  // no reply record
    a.join();
    EXPECT_EQ(r.status, Status::not_served);
    EXPECT_EQ(r.message, u"the program's answer holds no reply");

    std::thread b([&] { r = call(relay, typing(u"y")); });
    relay.answered(1, p.next().first, STATUS_NOT_SUPPORTED, {});
    b.join();
    EXPECT_EQ(r.message, u"the program serves no automation");
}

TEST(AutomationRelayUnit, BrokenRecordsAndUnknownWindowsAreAnsweredByTheRelay) {
    sim::AutomationRelay relay(1000);
    const std::vector<uint8_t> junk = {1, 2, 3};
    Reply r;
    ASSERT_TRUE(decode(relay.call(junk), &r));
    EXPECT_EQ(r.status, Status::bad_request);
    EXPECT_EQ(call(relay, typing(u"x")).status, Status::no_window);  // no program owns it
    Request list;
    list.op = Op::windows;
    const Reply none = call(relay, list);
    EXPECT_EQ(none.status, Status::ok);
    EXPECT_TRUE(none.windows.empty());
}

}  // namespace
