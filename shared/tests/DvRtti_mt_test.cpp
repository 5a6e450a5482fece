// Descriptors are built once, on first use, from whichever thread comes
// first; every thread must get the same complete descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/DvRtti.h"
#include "support/StoredTest.h"

using namespace dvrtti;

namespace {

TEST(DvRttiThreads, FirstUseFromManyThreadsBuildsOneDescriptor) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<const TRttiType*> classes(kThreads), grids(kThreads);
    std::vector<size_t> props(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            const TRttiType& t = storetest::TStoredTest::StaticType();
            classes[static_cast<size_t>(i)] = &t;
            props[static_cast<size_t>(i)] = t.Properties.size() + t.IndexedProperties.size();
            grids[static_cast<size_t>(i)] = &TypeOf<std::vector<std::vector<int32_t>>>();
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(classes[static_cast<size_t>(i)], classes[0]);
        EXPECT_EQ(grids[static_cast<size_t>(i)], grids[0]);
    }
    for (size_t n : props) EXPECT_EQ(n, 31u);  // every thread saw the whole declaration
}

}  // namespace
