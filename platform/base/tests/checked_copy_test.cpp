#include "base/checked_copy.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::checked_copy;

// Two pages: the first read-write, the second with the access given.
struct Pages {
    char* p;
    explicit Pages(int second) {
        p = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(p, MAP_FAILED);
        if (second == -1)
            munmap(p + 4096, 4096);
        else
            mprotect(p + 4096, 4096, second);
    }
    ~Pages() { munmap(p, 8192); }
    char* edge() { return p + 4096 - 16; }  // 16 good bytes, then the second page
};

TEST(CheckedCopy, CopiesWhatIsMappedAndFailsWithoutFaultingOnWhatIsNot) {
    struct Case {
        const char* what;
        int second;   // the second page's access, -1 unmapped
        bool to_edge;  // the destination (else the source) runs into it
        bool ok;
    };
    const Case cases[] = {
        {"both mapped", PROT_READ | PROT_WRITE, true, true},
        {"destination read-only", PROT_READ, true, false},
        {"destination unmapped", -1, true, false},
        {"destination inaccessible", PROT_NONE, true, false},
        {"source inaccessible", PROT_NONE, false, false},
        {"source unmapped", -1, false, false},
        {"source read-only", PROT_READ, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pages pages(c.second);
        char local[64];
        std::memset(local, 0x5A, sizeof local);
        if (c.to_edge) {
            EXPECT_EQ(checked_copy(pages.edge(), local, sizeof local), c.ok);
            if (c.ok) {
                EXPECT_EQ(std::memcmp(pages.edge(), local, sizeof local), 0);
            }
        } else {
            std::memset(pages.edge(), 0x33, 16);
            EXPECT_EQ(checked_copy(local, pages.edge(), sizeof local), c.ok);
            if (c.ok) {
                EXPECT_EQ(local[0], 0x33);
            }
        }
    }
    EXPECT_TRUE(checked_copy(nullptr, nullptr, 0));
    EXPECT_FALSE(checked_copy(reinterpret_cast<void*>(16), "x", 1));
}

TEST(CheckedCopy, FaultingCopiesOnManyThreadsEachEndOnlyTheirOwn) {
    Pages bad(PROT_READ);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            char mine[256], into[256];
            std::memset(mine, t, sizeof mine);
            for (int i = 0; i < 2000; ++i) {
                const bool faulting = (i + t) % 2 == 0;
                const bool ok = faulting ? checked_copy(bad.p + 4096, mine, sizeof mine)
                                         : checked_copy(into, mine, sizeof mine);
                if (ok == faulting || (!faulting && std::memcmp(into, mine, sizeof mine) != 0)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CheckedCopyDeathTest, AFaultOutsideACopyStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char a[4] = {}, b[4] = {};
    ASSERT_TRUE(checked_copy(a, b, sizeof a));
    // Killed by the signal, or, under a sanitizer, ended by its report.
    EXPECT_DEATH(
        {
            Pages bad(PROT_READ);
            checked_copy(bad.p + 4096, a, sizeof a);  // a copy's fault first
            *static_cast<volatile char*>(bad.p + 4096) = 1;
        },
        "");
}

}  // namespace
