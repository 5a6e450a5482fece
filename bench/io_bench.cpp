// The device I/O path: the round trip of a small DeviceIoControl and the
// completion of a pended read, with the machine in this process and in
// simhost, against a bare Unix-socket ping-pong between two processes with
// messages of the same size, measured in the same run. The cross-process
// request path should cost at most twice the bare ping-pong.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "bench_figures.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iotest_driver.h"
#include "iotest_support.h"
#include "machine/hostproto.h"
#include "simhost/host.h"
#include "win32/synch.h"
#include "win32/wait.h"
#include "base/build_paths.h"

namespace {

using namespace iotest;

constexpr DWORD kPayload = 16;  // bytes of input and of output
// The messages a cross-process request makes (header, record, the input;
// header, record, the output).
constexpr size_t kRequestBytes = sizeof(hostproto::Header) + sizeof(hostproto::IoctlRequest) + kPayload;
constexpr size_t kReplyBytes = sizeof(hostproto::Header) + sizeof(hostproto::IoReply) + kPayload;

// ---- the machine, in this process or in simhost

enum class Where { in_process, simhost };

struct Machine {
    std::filesystem::path root;
    std::unique_ptr<sim::Host> host;
    std::unique_ptr<SimhostProcess> remote;
    HANDLE sync = INVALID_HANDLE_VALUE, overlapped = INVALID_HANDLE_VALUE;

    explicit Machine(Where where) {
        if (where == Where::in_process) {
            root = make_root("bench-local");
            sim::register_builtin_driver(u"iotest", DriverEntry);
            sim::HostOptions o;
            o.root = root;
            host = std::make_unique<sim::Host>(std::move(o));
            host->attach_win32();
        } else {
            root = make_root("bench-remote", base::build_path("IOTEST_MODULE"));
            remote = std::make_unique<SimhostProcess>(root);
            use_remote_machine(root);
        }
        sync = CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        overlapped = CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~Machine() {
        CloseHandle(sync);
        CloseHandle(overlapped);
        if (host) host->shutdown();
        if (remote) {
            use_remote_machine({});
            remote->stop();
        }
        remove_root(root);
    }
    bool ok() const { return sync != INVALID_HANDLE_VALUE && overlapped != INVALID_HANDLE_VALUE; }
};

void ioctl_round_trip(benchmark::State& state, Where where) {
    Machine m(where);
    if (!m.ok()) {
        state.SkipWithError("the test device did not open");
        return;
    }
    char in[kPayload] = "0123456789abcde", out[kPayload];
    for (auto _ : state) {
        DWORD n = 0;
        if (!DeviceIoControl(m.sync, IOCTL_IOTEST_ECHO, in, kPayload, out, kPayload, &n, nullptr) || n != kPayload) {
            state.SkipWithError("the request failed");
            break;
        }
    }
}

// A read pended on the overlapped handle, completed by the driver's DPC
// (asked for with a request on the other handle), waited for on its event.
void pended_read(benchmark::State& state, Where where) {
    Machine m(where);
    if (!m.ok()) {
        state.SkipWithError("the test device did not open");
        return;
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint8_t buf[kPayload];
    IoTestComplete one{1, 0x5A};
    for (auto _ : state) {
        DWORD n = 0;
        if (ReadFile(m.overlapped, buf, sizeof buf, &n, &ov) || GetLastError() != ERROR_IO_PENDING ||
            !DeviceIoControl(m.sync, IOCTL_IOTEST_COMPLETE_READS, &one, sizeof one, nullptr, 0, &n, nullptr) ||
            WaitForSingleObject(ov.hEvent, 10000) != WAIT_OBJECT_0 ||
            !GetOverlappedResult(m.overlapped, &ov, &n, FALSE)) {
            state.SkipWithError("the read did not complete");
            break;
        }
    }
    CloseHandle(ov.hEvent);
}

// Two processes trading messages of the request's and the reply's size.
void socket_ping_pong(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        ::close(sv[0]);
        char buf[kRequestBytes];
        for (;;) {
            size_t got = 0;
            while (got < kRequestBytes) {
                ssize_t r = ::read(sv[1], buf + got, kRequestBytes - got);
                if (r <= 0) _exit(0);
                got += size_t(r);
            }
            if (::write(sv[1], buf, kReplyBytes) != ssize_t(kReplyBytes)) _exit(0);
        }
    }
    ::close(sv[1]);
    char msg[kRequestBytes] = {}, reply[kReplyBytes];
    for (auto _ : state) {
        if (::write(sv[0], msg, kRequestBytes) != ssize_t(kRequestBytes)) break;
        size_t got = 0;
        while (got < kReplyBytes) {
            ssize_t r = ::read(sv[0], reply + got, kReplyBytes - got);
            if (r <= 0) break;
            got += size_t(r);
        }
    }
    ::close(sv[0]);
    int status;
    waitpid(child, &status, 0);
}

}  // namespace

// Per-iteration real time of each benchmark, for the summary.

BENCHMARK_CAPTURE(ioctl_round_trip, in_process, Where::in_process)
    ->Name("DeviceIoControl/in_process")
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(ioctl_round_trip, simhost, Where::simhost)
    ->Name("DeviceIoControl/simhost")
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(socket_ping_pong)->Name("SocketPingPong/same_size")->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(pended_read, in_process, Where::in_process)
    ->Name("PendedRead/in_process")
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(pended_read, simhost, Where::simhost)
    ->Name("PendedRead/simhost")
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    auto get = [&](const std::string& name) { return summary.real(name); };
    const double remote = get("DeviceIoControl/simhost"), bare = get("SocketPingPong/same_size");
    if (remote > 0 && bare > 0)
        std::printf("cross-process DeviceIoControl round trip %.2f us, bare socket ping-pong (%zu/%zu bytes) %.2f us: "
                    "%.2fx (at most 2x)\n",
                    remote / 1000, kRequestBytes, kReplyBytes, bare / 1000, remote / bare);
    benchmark::Shutdown();
    return 0;
}
