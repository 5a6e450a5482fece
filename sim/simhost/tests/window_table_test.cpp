// The machine's window table: handles, owners and sessions, searches, and
// messages handed to the owner's process connection in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "windows.h"

namespace {

using namespace hostproto;
using sim::WindowTable;

// What a process connection would carry: every message the table sent.
struct Outbox {
    // Guards both fields below, because one thread can poll the box while a message is being put
    // into it.
    std::mutex m;
    std::vector<std::vector<std::byte>> sent;
    // Set by a test to make the outlet refuse every further message, as a closed connection would.
    bool gone = false;
    // The callback holds a pointer to this box, so the box must stay in place while the table may
    // still send. Its false return is how the table learns that a message was not taken.
    WindowTable::Outlet outlet() {
        return [this](std::vector<std::byte> msg) {
            std::lock_guard g(m);
            if (gone) return false;
            sent.push_back(std::move(msg));
            return true;
        };
    }
    // The header and record of message i.
    std::pair<Header, WindowMessage> at(size_t i) {
        // The vector's at throws for a message that never came, so a missing one fails the test
        // instead of reading stray memory. The copies avoid relying on the alignment of the raw
        // bytes.
        std::lock_guard g(m);
        Header h{};
        WindowMessage w{};
        std::memcpy(&h, sent.at(i).data(), sizeof h);
        std::memcpy(&w, sent.at(i).data() + sizeof h, sizeof w);
        return {h, w};
    }
    size_t size() {
        std::lock_guard g(m);
        return sent.size();
    }
};

TEST(WindowTable, HandlesOwnersAndSessions) {
    WindowTable t;
    Outbox a, b;
    const uint64_t la = t.attach(100, a.outlet());
    const uint64_t lb = t.attach(200, b.outlet());
    const uint64_t w1 = t.add(la, 11, 1, u"Tray", u"first", false);
    const uint64_t w2 = t.add(lb, 21, 1, u"Panel", u"second", true);
    const uint64_t w3 = t.add(lb, 22, 2, u"Other", u"elsewhere", true);
    ASSERT_NE(w1, 0u);
    EXPECT_NE(w1, w2);
    EXPECT_NE(w2, w3);

    auto o = t.owner(w2);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->pid, 200u);
    EXPECT_EQ(o->thread, 21u);
    EXPECT_EQ(o->session, 1u);

    auto s1 = t.list(1);
    ASSERT_EQ(s1.size(), 2u);
    EXPECT_EQ(s1[0].hwnd, w1);  // oldest first
    EXPECT_EQ(s1[1].hwnd, w2);
    EXPECT_EQ(t.list(2).size(), 1u);
    EXPECT_TRUE(t.list(3).empty());
    EXPECT_EQ(t.add(999, 1, 1, u"x", u"", false), 0u) << "no such link";
}

// The session 2 window is added last, so a search that ignored sessions would return it instead of
// the expected one.
TEST(WindowTable, FindMatchesWithoutCaseNewestFirstInTheSession) {
    WindowTable t;
    Outbox a;
    const uint64_t l = t.attach(1, a.outlet());
    const uint64_t older = t.add(l, 1, 1, u"Relay", u"One", false);
    const uint64_t newer = t.add(l, 1, 1, u"relay", u"Two", false);
    t.add(l, 1, 2, u"Relay", u"One", false);  // another session
    const std::u16string cls = u"RELAY", one = u"one", none = u"three";
    EXPECT_EQ(t.find(1, &cls, nullptr)->hwnd, newer);
    EXPECT_EQ(t.find(1, &cls, &one)->hwnd, older);
    // A null class or text places no condition on that part; here the text alone picks the older
    // window.
    EXPECT_EQ(t.find(1, nullptr, &one)->hwnd, older);
    EXPECT_FALSE(t.find(1, &cls, &none));
    EXPECT_FALSE(t.find(3, nullptr, nullptr));
}

TEST(WindowTable, OnlyTheOwnerChangesOrRemovesAndDetachRemovesAll) {
    WindowTable t;
    Outbox a, b;
    const uint64_t la = t.attach(1, a.outlet());
    const uint64_t lb = t.attach(2, b.outlet());
    const uint64_t w = t.add(la, 1, 1, u"C", u"old", false);
    const uint64_t keep = t.add(lb, 1, 1, u"C", u"kept", false);
    // A live link that does not own the window is refused; the text check further down would show
    // "stolen" had this gone through.
    EXPECT_FALSE(t.update(lb, w, u"stolen", true));
    EXPECT_FALSE(t.remove(lb, w));
    EXPECT_TRUE(t.update(la, w, u"new", true));
    EXPECT_EQ(t.find(w)->text, u"new");
    EXPECT_TRUE(t.find(w)->visible);
    // A second window on the same link makes the detach remove more than one.
    t.add(la, 1, 1, u"C", u"second", false);
    t.detach(la);
    EXPECT_FALSE(t.find(w));
    auto left = t.list(1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].hwnd, keep);
    EXPECT_TRUE(t.remove(lb, keep));
    EXPECT_FALSE(t.remove(lb, keep));
}

TEST(WindowTable, PostHandsNumbersToTheOwnerInOrder) {
    WindowTable t;
    Outbox a;
    const uint64_t w = t.add(t.attach(1, a.outlet()), 1, 1, u"C", u"", false);
    // The complement sets the high bits, for example all 64 of them for i = 0, so a value narrowed
    // on the way would be noticed.
    for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(t.post(w, 0x400, i, ~i));
    ASSERT_EQ(a.size(), 100u);
    for (uint64_t i = 0; i < 100; ++i) {
        auto [h, m] = a.at(i);
        EXPECT_EQ(h.type, uint16_t(Type::window_message));
        EXPECT_EQ(h.size, sizeof(Header) + sizeof(WindowMessage));
        EXPECT_EQ(m.hwnd, w);
        EXPECT_EQ(m.message, 0x400u);
        EXPECT_EQ(m.wparam, i);
        EXPECT_EQ(m.lparam, ~i);
    }
    EXPECT_FALSE(t.post(w + 4, 0x400, 0, 0)) << "no such window";
    // The window itself still exists here, so the failure below comes from the outlet's refusal
    // alone.
    a.gone = true;
    EXPECT_FALSE(t.post(w, 0x400, 0, 0)) << "owner's connection gone";
}

TEST(WindowTable, CallWaitsForTheOwnersAnswer) {
    WindowTable t;
    Outbox a, b;
    const uint64_t la = t.attach(1, a.outlet());
    const uint64_t lb = t.attach(2, b.outlet());
    const uint64_t w = t.add(la, 1, 1, u"C", u"", false);
    // The answer has to come from a second thread, since the main one is held inside call until it
    // arrives.
    std::thread owner([&] {
        while (a.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto [h, m] = a.at(0);
        EXPECT_EQ(h.type, uint16_t(Type::window_call));
        // Had this answer counted, the caller would see 666 instead of 21 * 2 = 42.
        t.answered(lb, h.id, STATUS_SUCCESS, 666);  // not the owner: ignored
        t.answered(la, h.id, STATUS_SUCCESS, static_cast<int64_t>(m.wparam * 2));
    });
    int64_t result = 0;
    EXPECT_EQ(t.call(w, 0x11, 21, 0, 5000, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 42);
    owner.join();

    // The owner thread has ended, so nobody answers and the call runs out its 20 ms.
    EXPECT_EQ(t.call(w, 0x11, 0, 0, 20, &result), STATUS_TIMEOUT);
    EXPECT_EQ(t.call(w + 4, 0x11, 0, 0, 20, &result), STATUS_INVALID_HANDLE);
}

TEST(WindowTable, ACallEndsWhenTheOwnerGoes) {
    WindowTable t;
    Outbox a;
    const uint64_t la = t.attach(1, a.outlet());
    const uint64_t w = t.add(la, 1, 1, u"C", u"", false);
    // Waiting for the message first makes the detach hit a call already under way, not one yet to
    // look up its window.
    std::thread killer([&] {
        while (a.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t.detach(la);
    });
    // Starts at 1 so that the 0 expected afterwards proves the failed call wrote it.
    int64_t result = 1;
    EXPECT_EQ(t.call(w, 0x11, 0, 0, -1, &result), STATUS_INVALID_HANDLE);
    EXPECT_EQ(result, 0);
    killer.join();
}

}  // namespace
