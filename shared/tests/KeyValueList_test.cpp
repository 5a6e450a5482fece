// The observable key-value list: notification rules, ownership and keys.
#include <gtest/gtest.h>

#include <QObject>

#include "shared/KeyValueList.h"

namespace {

// Keeps the sender of each notification, repeats included, so calls.size() is the number of times
// this observer was told of a change.
struct Observer : IValueObjectValueChanged {
    std::vector<TValueObject*> calls;
    // Optional hook, empty by default. It runs after the call is recorded, so a hook that changes
    // the registrations mid-round does not hide the call that triggered it.
    std::function<void(TValueObject*)> also;
    void OnValueObjectChange(TValueObject* s) override {
        calls.push_back(s);
        if (also) also(s);
    }
};

// Counts its destructions.
struct Counted : TBoolValueObj {
    // Static, so it outlives the objects it counts and carries over from test to test; a test that
    // reads it sets it to zero first.
    static inline int destroyed = 0;
    using TBoolValueObj::TBoolValueObj;
    ~Counted() override { ++destroyed; }
};

// Fails to take its initial value.
struct Refusing : TBoolValueObj {
    static inline int destroyed = 0;
    using TBoolValueObj::TBoolValueObj;
    ~Refusing() override { ++destroyed; }
    // Add hands the initial value to this override on a fully constructed object, so the throw
    // leaves an object behind that Add has to free.
    void SetFromBuffer(const void*) override { throw Exception(L"bad buffer"); }
};

TEST(KeyValueList, BooleanChangesNotifyEachObserverOnce) {
    TKeyValueList list;
    const int32_t init = 0;
    // The key is the index times 0x10000 plus the signed kind: 0x20000 - 1 = 0x1FFFF. A bitwise or
    // with the sign-extended -1 would give 0xFFFFFFFF instead.
    auto* v = list.Add<TBoolValueObj>(MakeKey(-1, 2), &init, nullptr);
    EXPECT_EQ(list.GetV(0x1FFFF), v);
    Observer a, b;
    v->RegisterCallback(&a);
    v->RegisterCallback(&b);
    v->RegisterCallback(&a);  // once only
    // Only a change of truth value notifies. Starting from false, 1 notifies, 5 and -1 are still
    // true and stay silent, the first 0 notifies, the second does not, and 7 makes the third call.
    struct Step {
        int32_t value;
        size_t calls;  // of each observer after the step
    } steps[] = {{0, 0}, {1, 1}, {5, 1}, {-1, 1}, {0, 2}, {0, 2}, {7, 3}};
    for (const Step& s : steps) {
        v->SetV(s.value);
        EXPECT_EQ(a.calls.size(), s.calls) << s.value;
        EXPECT_EQ(b.calls.size(), s.calls) << s.value;
        EXPECT_EQ(v->V(), s.value != 0);
    }
    EXPECT_EQ(a.calls.front(), v);
    v->UnRegisterCallback(&a);
    // The value is true after the 7, so this 0 is a real change: b goes from 3 to 4 calls while a
    // stays at 3.
    v->SetV(0);
    EXPECT_EQ(a.calls.size(), 3u);
    EXPECT_EQ(b.calls.size(), 4u);
}

TEST(KeyValueList, AnObserverRemovedDuringARoundIsNotCalled) {
    TKeyValueList list;
    const int32_t init = 1;
    auto* v = list.Add<TBoolValueObj>(1, &init, nullptr);
    EXPECT_TRUE(v->V());  // the initial value notified nobody
    Observer first, second;
    // Observers are called in the order they registered, so first runs before second and removes
    // it while the round is under way. A round over a plain copy of the registrations would still
    // call second.
    first.also = [&](TValueObject* s) { s->UnRegisterCallback(&second); };
    v->RegisterCallback(&first);
    v->RegisterCallback(&second);
    v->SetV(0);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
}

TEST(KeyValueList, OwnershipFreesEveryObjectExactlyOnce) {
    Counted::destroyed = 0;
    const int32_t init = 0;
    {
        TKeyValueList list;
        // Declared after the list and therefore destroyed before it: at the end of the block the
        // owner frees key 4, then the list frees keys 1 and 2. With the explicit delete of key 3
        // that makes four.
        QObject owner;
        list.Add<Counted>(1, &init, nullptr);
        list.Add<Counted>(2, &init, nullptr);
        auto* owned = list.Add<Counted>(3, &init, &owner);
        list.Add<Counted>(4, &init, &owner);
        // Freeing an object takes it out of its list.
        delete owned;
        EXPECT_EQ(list.GetV(3), nullptr);
        EXPECT_EQ(list.Count(), 3u);
        EXPECT_EQ(Counted::destroyed, 1);
        // The list frees the rest; the owner finds its child gone.
    }
    EXPECT_EQ(Counted::destroyed, 4);

    Counted::destroyed = 0;
    {
        TKeyValueList list;
        {
            // The owner dies while the list is still alive. If the entry stayed, the list's
            // destructor would free the same object again.
            QObject owner;
            list.Add<Counted>(7, &init, &owner);
        }
        // The owner freed it: the list no longer holds it.
        EXPECT_EQ(list.GetV(7), nullptr);
        EXPECT_EQ(Counted::destroyed, 1);
    }
    EXPECT_EQ(Counted::destroyed, 1);
}

TEST(KeyValueList, AFailedAddFreesTheNewObjectAndKeepsTheOldOne) {
    Refusing::destroyed = 0;
    Counted::destroyed = 0;
    TKeyValueList list;
    const int32_t init = 0;
    auto* first = list.Add<Counted>(9, &init, nullptr);
    try {
        // The second object already exists when the duplicate key is noticed, so the count of 1
        // below is that object; the one stored first must survive.
        list.Add<Counted>(9, &init, nullptr);
        ADD_FAILURE();
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), L"List does not allow duplicates ($00000009)");
    }
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(list.GetV(9), first);
    // The exception from SetFromBuffer reaches the caller, but key 10 must not stay in the list
    // pointing at a freed object.
    EXPECT_THROW(list.Add<Refusing>(10, &init, nullptr), Exception);
    EXPECT_EQ(Refusing::destroyed, 1);
    EXPECT_EQ(list.GetV(10), nullptr);
    EXPECT_EQ(list.Count(), 1u);
}

}  // namespace
