// The card context's shared objects under several threads: the request
// chain while cards come and go, and the worker while jobs are queued.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "core/card_context.h"
#include "requests/request_chain.h"
#include "kernel/ex.h"
#include "kernel/keboot.h"
#include "kservice/pooltags.h"
#include "worker/worker.h"
#include "kernel/pool_control.h"
#include "testmachine/kernel.h"

namespace {

class CardContextMtTest : public ::testing::Test {
protected:
    void SetUp() override { kernel_.emplace(); }
    void TearDown() override {
        for (ULONG tag : kDriverPoolTags)
            EXPECT_EQ(kernel::pool::live_count(tag), 0u) << "pool tag " << kernel::pool::tag_name(tag);
        const kernel::ShutdownReport r = kernel_->shutdown();
        EXPECT_FALSE(r.crash) << (r.crash ? r.crash->text() : "");
        EXPECT_EQ(r.leak_report, "");
        EXPECT_EQ(r.threads_running, 0u);
    }
    std::optional<testmachine::Kernel> kernel_;
};

std::atomic<int> g_Served;

LONG Serve(CARD_CONTEXT*, ULONG code, PVOID, ULONG, PVOID, ULONG, PULONG information, BOOLEAN* handled) {
    *handled = TRUE;
    *information = code & 0xFF;
    g_Served.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Dispatches of the codes served without the device mutex run while cards
// register and unregister their handlers: every dispatch finds a live node
// or none, and nothing is freed under it.
TEST_F(CardContextMtTest, DispatchWhileHandlersComeAndGo) {
    ASSERT_EQ(CreateRequestBuckets(), STATUS_SUCCESS);
    g_Served = 0;
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    auto dispatcher = [&](ULONG code) {
        while (!done.load()) {
            ULONG info = 0;
            const LONG r = DispatchRequest(nullptr, code, nullptr, 0, nullptr, 0, &info);
            if (!(r == 1 && info == 0) && !(r == 0 && info == (code & 0xFF))) unexpected.fetch_add(1);
        }
    };
    std::thread a(dispatcher, 0xC211E062u), b(dispatcher, 0xC211E066u);
    std::thread cards([&] {
        for (int i = 0; i < 2000; ++i) {
            COREIF_HANDLER_NODE* n1 = RegisterRequestHandler(0xC211E062, Serve);
            COREIF_HANDLER_NODE* n2 = RegisterRequestHandler(0xC211E066, Serve);
            UnregisterRequestHandler(n1);
            UnregisterRequestHandler(n2);
        }
        done = true;
    });
    cards.join();
    a.join();
    b.join();
    EXPECT_EQ(unexpected.load(), 0);
    ULONG info = 5;
    EXPECT_EQ(DispatchRequest(nullptr, 0xC211E062, nullptr, 0, nullptr, 0, &info), 1);
    FreeRequestBuckets();
}

std::atomic<int> g_Runs;
KEVENT g_FinalRan;
std::atomic<bool> g_CountStillQueued;

void CountRun(WORKER_JOB* job) {
    EXPECT_NE(job->Context, nullptr);
    g_Runs.fetch_add(1);
}

// Queued last: every job queued before it has run by now.
void Final(WORKER_JOB* job) {
    REFLIST* jobs = job->Context->Worker->Jobs;
    auto* pending = static_cast<WORKER_JOB*>(
        ListFindByField(jobs, offsetof(WORKER_JOB, Routine), reinterpret_cast<PVOID>(&CountRun)));
    g_CountStillQueued = pending != nullptr;
    if (pending) ListRelease(jobs, pending);
    KeSetEvent(&g_FinalRan, 0, FALSE);
}

// Jobs queued from two threads while the worker takes them: each queued
// routine runs at most once per queueing and the worker stops cleanly.
TEST_F(CardContextMtTest, WorkerTakesJobsQueuedFromSeveralThreads) {
    auto* context = static_cast<CARD_CONTEXT*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CARD_CONTEXT), TAG_UNI1));
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(CreateWorker(context), 1);
    g_Runs = 0;
    std::atomic<int> queued{0};
    auto producer = [&] {
        for (int i = 0; i < 500; ++i)
            if (QueueJob(context, CountRun)) queued.fetch_add(1);
    };
    std::thread p1(producer), p2(producer);
    p1.join();
    p2.join();
    KeInitializeEvent(&g_FinalRan, NotificationEvent, FALSE);
    ASSERT_EQ(QueueJob(context, Final), 1);
    KeWaitForSingleObject(&g_FinalRan, Executive, KernelMode, FALSE, nullptr);
    EXPECT_FALSE(g_CountStillQueued.load());
    EXPECT_EQ(queued.load(), 1000);  // a job already waiting counts as queued
    EXPECT_GE(g_Runs.load(), 1);
    EXPECT_LE(g_Runs.load(), 1000);
    StopWorker(context);
    EXPECT_EQ(context->Worker, nullptr);
    ExFreePoolWithTag(context, TAG_UNI1);
}

}  // namespace
