// REFLIST under three threads: one inserts, one marks dead and releases,
// one iterates with references and finds. Every destructor runs once,
// after the last reference, and no element marked dead before a search
// began is returned by it.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kservice/reflist.h"
#include "kservice_fixture.h"

namespace {

constexpr int kElements = 20000;

struct Item {
    int id;
    void* key;
};

std::atomic<int> g_held[kElements];        // references the searcher holds
std::atomic<int> g_destroyed[kElements];   // destructor runs
std::atomic<long> g_marked_at[kElements];  // sequence number after the element was marked dead
std::atomic<long> g_sequence{0};
std::atomic<int> g_faults{0};
int g_keys[kElements];

void DestroyItem(PVOID data) {
    const int id = static_cast<Item*>(data)->id;
    if (g_held[id].load() != 0) g_faults++;  // destroyed while referenced
    g_destroyed[id]++;
}

// The searcher got p from a search that began at sequence `began`.
void Returned(Item* p, long began) {
    g_held[p->id]++;
    const long marked = g_marked_at[p->id].load();
    if (marked != 0 && marked <= began) g_faults++;  // was dead before the search
}

void Drop(REFLIST* list, Item* p) {
    g_held[p->id]--;
    ListRelease(list, p);
}

using ReflistMtTest = KServiceTest;

TEST_F(ReflistMtTest, ThreeThreadsInsertRemoveAndIterate) {
    for (int i = 0; i < kElements; ++i) {
        g_held[i] = 0;
        g_destroyed[i] = 0;
        g_marked_at[i] = 0;
    }
    REFLIST* list = ListCreate(sizeof(Item));
    ASSERT_NE(list, nullptr);
    std::mutex queue_lock;
    std::deque<Item*> inserted;  // the creator's reference goes with the element
    std::atomic<bool> inserting{true}, removing{true};

    std::thread inserter([&] {
        for (int i = 0; i < kElements; ++i) {
            auto* p = static_cast<Item*>(ListNewElement(list));
            p->id = i;
            p->key = &g_keys[i];
            ListInsert(list, p);
            std::lock_guard g(queue_lock);
            inserted.push_back(p);
        }
        inserting = false;
    });

    std::thread remover([&] {
        for (int done = 0; done < kElements;) {
            Item* p = nullptr;
            {
                std::lock_guard g(queue_lock);
                // Keep a few alive for the searcher while the inserter runs.
                if (inserted.size() > (inserting ? 32u : 0u)) {
                    p = inserted.front();
                    inserted.pop_front();
                }
            }
            if (!p) {
                std::this_thread::yield();
                continue;
            }
            const int id = p->id;
            if (!ListMarkDead(list, p, DestroyItem)) g_faults++;
            g_marked_at[id] = ++g_sequence;
            ListRelease(list, p);
            ++done;
        }
        removing = false;
    });

    std::thread searcher([&] {
        long rounds = 0;
        while (removing || rounds < 10) {
            ++rounds;
            long began = g_sequence.load();
            std::vector<Item*> held;
            for (auto* p = static_cast<Item*>(ListFirstRef(list)); p;) {
                Returned(p, began);
                held.push_back(p);
                began = g_sequence.load();
                p = static_cast<Item*>(ListNextRef(list, p));
                if (held.size() % 2) std::this_thread::yield();
                // Hold a few at once so that releases race with removals.
                if (held.size() > 3) {
                    Drop(list, held.front());
                    held.erase(held.begin());
                }
            }
            for (Item* p : held) Drop(list, p);
            const int target = static_cast<int>(rounds % kElements);
            began = g_sequence.load();
            if (auto* f = static_cast<Item*>(ListFindByField(list, offsetof(Item, key), &g_keys[target]))) {
                Returned(f, began);
                if (f->id != target) g_faults++;
                Drop(list, f);
            }
        }
    });

    inserter.join();
    remover.join();
    searcher.join();
    EXPECT_EQ(g_faults.load(), 0);
    for (int i = 0; i < kElements; ++i) ASSERT_EQ(g_destroyed[i].load(), 1) << "element " << i;
    EXPECT_EQ(ListFirstRef(list), nullptr);
    EXPECT_TRUE(ListDelete(list));
}

}  // namespace
