// A PostMessageW from one program to a window of another through simhost,
// to the run of the window's handler, beside a bare host-protocol request
// round trip (a window query, answered by simhost alone) in the same run.
// The handler tells this process it ran on a pipe.
//   Post/latency: one post, then the wait for its handler's signal.
//   Post/stream:  a batch of posts, the last one's handler signalled; the
//                 figure is per message (the target: at most 1.5x the
//                 round trip).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_figures.h"
#include "iotest_support.h"
#include "win32/message.h"

// Handed to posix_spawn so that the owner runs with this process's environment.
extern char** environ;

namespace {

constexpr char16_t kClass[] = u"ZxBenchPostTarget";
// In the range Windows reserves for an application's own messages, so it cannot collide with a
// system message.
constexpr UINT kBench = WM_APP + 7;
constexpr int kBatch = 64;
constexpr int kSignalFd = 3;  // the owner's end of the pipe

// ---- the owner program (this binary with --owner ROOT)

LRESULT owner_procedure(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // A nonzero wParam asks for one byte on the pipe. Posts with wParam 0 are handled silently,
    // which keeps the pipe write out of most of a batch.
    if (msg == kBench) {
        if (w) {
            const char one = 1;
            if (::write(kSignalFd, &one, 1) != 1) PostQuitMessage(1);
        }
        return 0;
    }
    // Quitting makes GetMessageW return 0, which ends the loop in run_owner and with it the
    // process.
    if (msg == WM_CLOSE) {
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

int run_owner(const char* root) {
    iotest::use_remote_machine(root);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = owner_procedure;
    wc.lpszClassName = kClass;
    if (!RegisterClassExW(&wc)) return 2;
    // Created without WS_VISIBLE and with no size: it exists only to be found by its class name
    // and to receive posts.
    if (!CreateWindowExW(0, kClass, u"bench", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 3;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return 0;
}

// ---- this process: simhost, the owner, and the poster

struct Setup {
    std::filesystem::path root;
    std::unique_ptr<iotest::SimhostProcess> host;
    pid_t owner = -1;
    int signal = -1;  // our end of the pipe
    HWND target = nullptr;

    // The order matters: the host must be up before this process attaches to its root and before
    // the owner, given the same root, is spawned. An early return leaves target null, so ok() is
    // false and every benchmark skips with an error.
    Setup() {
        root = iotest::make_root("window-post-bench");
        host = std::make_unique<iotest::SimhostProcess>(root);
        if (!host->ok()) return;
        iotest::use_remote_machine(root);
        int p[2];
        // Close-on-exec keeps both original descriptors out of the owner. The dup2 action below
        // gives it just the write end, as kSignalFd, because the duplicate does not inherit the
        // flag.
        if (pipe2(p, O_CLOEXEC) != 0) return;
        signal = p[0];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], kSignalFd);
        std::string self = "/proc/self/exe", flag = "--owner", r = root.string();
        char* argv[] = {self.data(), flag.data(), r.data(), nullptr};
        // posix_spawn returns an error number rather than setting errno; with owner at -1 the
        // search loop below does not run.
        if (posix_spawn(&owner, self.c_str(), &fa, nullptr, argv, environ) != 0) owner = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // The owner registers its class and window in its own time, so the window is polled for:
        // 1000 tries 10 ms apart, about 10 s at most.
        for (int i = 0; i < 1000 && owner > 0 && !target; ++i) {
            target = FindWindowW(kClass, nullptr);
            if (!target) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Setup() {
        // Posted while the host still runs, since the message travels through it; the owner then
        // leaves its loop by itself.
        if (target) PostMessageW(target, WM_CLOSE, 0, 0);
        if (owner > 0) {
            int status;
            for (int i = 0; i < 200 && waitpid(owner, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(owner, SIGKILL);
            waitpid(owner, &status, 0);
        }
        if (signal >= 0) ::close(signal);
        // Host and root go last, after the owner has been reaped and this process has been pointed
        // away from the root.
        iotest::use_remote_machine({});
        if (host) host->stop();
        iotest::remove_root(root);
    }
    bool ok() const { return target != nullptr; }
    // Blocks until the handler's byte arrives. The parent closed its copy of the write end, so if
    // the owner dies read returns 0 and this gives false instead of hanging.
    bool wait_signal() const {
        char c;
        return ::read(signal, &c, 1) == 1;
    }
};

// Benchmark functions receive only their State, so main passes the setup through this pointer,
// valid only while the benchmarks run.
Setup* g_setup = nullptr;

void post_latency(benchmark::State& state) {
    if (!g_setup->ok()) return state.SkipWithError("the owner's window was not found");
    for (auto _ : state) {
        // One message is in flight at a time, so the time includes waking the owner, its handler's
        // pipe write and waking this process again.
        if (!PostMessageW(g_setup->target, kBench, 1, 0) || !g_setup->wait_signal())
            return state.SkipWithError("the post did not arrive");
    }
}

void post_stream(benchmark::State& state) {
    if (!g_setup->ok()) return state.SkipWithError("the owner's window was not found");
    for (auto _ : state) {
        // wParam is 1 only for i == 64, the last post. Messages posted by one thread to a window
        // are retrieved in order, so its signal means the 63 before it were handled; the handler
        // ignores lParam.
        for (int i = 1; i <= kBatch; ++i)
            if (!PostMessageW(g_setup->target, kBench, i == kBatch, i)) return state.SkipWithError("the post failed");
        if (!g_setup->wait_signal()) return state.SkipWithError("the posts did not arrive");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void request_round_trip(benchmark::State& state) {
    if (!g_setup->ok()) return state.SkipWithError("the owner's window was not found");
    for (auto _ : state)
        if (!IsWindow(g_setup->target)) return state.SkipWithError("the query failed");
}

}  // namespace

BENCHMARK(request_round_trip)->Name("HostRequest/round_trip")->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(post_latency)->Name("PostMessage/latency")->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(post_stream)->Name("PostMessage/stream")->UseRealTime()->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments: the spawned copy of this binary
    // becomes the owner and never runs a benchmark.
    if (argc == 3 && std::strcmp(argv[1], "--owner") == 0) return run_owner(argv[2]);
    benchmark::Initialize(&argc, argv);
    Figures summary;
    {
        // The inner block ends the setup, and so the owner and the host, before the figures are
        // worked out.
        Setup setup;
        g_setup = &setup;
        benchmark::RunSpecifiedBenchmarks(&summary);
        g_setup = nullptr;
    }
    const double bare = summary.real("HostRequest/round_trip");
    const double latency = summary.real("PostMessage/latency");
    // One iteration posts a whole batch, so its time is divided by 64: 128000 ns an iteration
    // would be 2000 ns, printed as 2.00 us, a message.
    const double stream = summary.real("PostMessage/stream") / kBatch;
    // Skips the report when a figure is missing, which also keeps the ratios from dividing by
    // zero. The 1.5x target is only printed and does not affect the exit status.
    if (bare > 0 && latency > 0 && stream > 0) {
        std::printf("cross-process PostMessageW to its handler, streamed: %.2f us per message, bare host-protocol "
                    "request round trip %.2f us: %.2fx (at most 1.5x)\n",
                    stream / 1000, bare / 1000, stream / bare);
        std::printf("cross-process PostMessageW to its handler, one at a time: %.2f us, bare round trip %.2f us: %.2fx\n",
                    latency / 1000, bare / 1000, latency / bare);
    }
    benchmark::Shutdown();
    return 0;
}
