// An automation click through simhost to the run of the clicked button's
// handler in another process (the program writes the monotonic clock when
// its handler runs), beside a bare host-protocol request round trip (a
// thread connection's close of no file), the two in turn and each timed;
// the medians are printed, with the click's whole round trip (its reply
// comes once the program has settled).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "machine/hostchannel.h"
#include "simhost/host.h"
#include "ui/application.h"
#include "ui/automation_remote.h"

// Handed to posix_spawn in main, so the child inherits the ZX8_MACHINE and QT_QPA_PLATFORM values
// set there before the spawn.
extern char** environ;

namespace {

using namespace hostproto;

// CLOCK_MONOTONIC is one clock for the whole system, so a stamp taken in the child can be
// subtracted from a start time taken in the parent.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The handler's last run, in a file both processes map.
std::atomic<int64_t>* map_stamp(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    // A new file is empty, and touching a mapped page beyond the end of the file raises SIGBUS, so
    // it is sized first. The second process sets the same size, which leaves the contents alone.
    if (fd < 0 || ftruncate(fd, 4096) != 0) return nullptr;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<std::atomic<int64_t>*>(p);
}

// The program: a window with one button whose handler stamps the clock.
int panel(const std::filesystem::path& stamp_file) {
    QApplication& app = ui::application();
    std::atomic<int64_t>* stamp = map_stamp(stamp_file);
    if (!stamp) return 1;
    QPushButton button("Click");
    button.setObjectName("clickMe");
    button.setWindowTitle("Bench Panel");
    QObject::connect(&button, &QPushButton::clicked, [stamp] { stamp->store(now_ns()); });
    button.show();
    // Printed only once the button is shown, since the parent looks the window up as soon as it
    // reads this. Stdout is a pipe here and so fully buffered; without the flush the parent would
    // keep waiting.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

// What main sets up and the benchmark function uses through g, as click receives nothing but its
// State.
struct Bench {
    std::filesystem::path root;
    std::atomic<int64_t>* stamp = nullptr;
    std::unique_ptr<ui::automation::RemoteDriver> driver;
    uint64_t window = 0;
    Channel process, thread;
};
Bench* g;

// Only the reply's type is compared, so a reply that reports an error still counts as a completed
// round trip.
bool bare_round_trip() {
    const CloseRequest q{0};
    Message m;
    return g->thread.send(Type::close, 7, {bytes_of(q)}) && g->thread.receive(m, 5000) == Channel::Result::ok &&
           m.type() == reply_of(Type::close);
}

// Reorders v in place and needs at least one element. With an even count it takes the upper middle
// value: {4, 1, 3, 2} gives index 2, which is 3.
double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void click(benchmark::State& state) {
    std::vector<double> handler, whole, bare;
    for (auto _ : state) {
        // Zero lies below t0, so if the handler has stored nothing by the load below, the ran < t0
        // test catches it.
        g->stamp->store(0);
        const int64_t t0 = now_ns();
        const bool clicked = g->driver->click(g->window, u"clickMe").status == ui::automation::Status::ok;
        const int64_t t1 = now_ns();
        const bool ok = bare_round_trip();
        const int64_t t2 = now_ns();
        const int64_t ran = g->stamp->load();
        if (!clicked || !ok || ran < t0) {
            state.SkipWithError(!clicked ? "click failed" : !ok ? "bare round trip failed" : "the handler did not run");
            return;
        }
        // With t0 = 1000, ran = 41000, t1 = 90000 and t2 = 110000, handler gets 40000, whole 89000
        // and bare 20000 ns.
        handler.push_back(double(ran - t0));
        whole.push_back(double(t1 - t0));
        bare.push_back(double(t2 - t1));
    }
    if (handler.empty()) return;
    state.counters["handler_ns"] = median(handler);
    state.counters["reply_ns"] = median(whole);
    state.counters["bare_ns"] = median(bare);
}

// Opens the process connection first, because the thread connection attaches with the session from
// its hello reply.
bool connect_bare(Bench& b) {
    b.process = Channel(connect_to(b.root));
    HelloRequest hq{hello_of(Role::process), uint32_t(::getpid()), 5};
    const char16_t image[] = u"bench";
    Message m;
    HelloReply hr{};
    // The span of 5 drops the terminating zero of image and matches the 5 in the request. The
    // status is read last, after record has filled hr.
    if (!b.process.send(Type::hello, 1, {bytes_of(hq), std::as_bytes(std::span(image, 5))}) ||
        b.process.receive(m, 5000) != Channel::Result::ok || !m.record(hr) || hr.status != STATUS_SUCCESS)
        return false;
    // Descriptors that came with the reply are not used here, so each is taken and closed.
    for (int fd; (fd = b.process.take_fd()) >= 0;) ::close(fd);
    b.thread = Channel(connect_to(b.root));
    AttachRequest aq{hello_of(Role::thread), uint32_t(::gettid()), 0, hr.session};
    AttachReply ar{};
    return b.thread.send(Type::attach, 1, {bytes_of(aq)}) && b.thread.receive(m, 5000) == Channel::Result::ok &&
           m.record(ar) && ar.status == STATUS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before anything else, so that the re-executed child becomes the panel and does not
    // start a host of its own.
    if (argc == 3 && std::strcmp(argv[1], "--panel") == 0) return panel(argv[2]);
    benchmark::Initialize(&argc, argv);
    Bench b;
    g = &b;
    b.root = std::filesystem::temp_directory_path() / ("zx-automation-click-" + std::to_string(getpid()));
    std::filesystem::remove_all(b.root);
    std::filesystem::create_directories(b.root);
    sim::HostOptions o;
    o.root = b.root;
    o.load_services = false;
    auto host = std::make_unique<sim::Host>(std::move(o));
    std::string error;
    if (!host->serve(&error)) {
        std::fprintf(stderr, "cannot serve: %s\n", error.c_str());
        return 1;
    }
    // The program, a child process of the machine.
    const std::string stamp_file = (b.root / "handler.stamp").string();
    b.stamp = map_stamp(stamp_file);
    ::setenv("ZX8_MACHINE", b.root.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int out[2];
    if (!b.stamp || pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", flag = "--panel", file = stamp_file;
    char* args[] = {self.data(), flag.data(), file.data(), nullptr};
    pid_t child = -1;
    const bool spawned = posix_spawn(&child, "/proc/self/exe", &fa, nullptr, args, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char line[64] = {};
    // The parent has closed its write end, so a child that exits without printing ends the read
    // with 0 instead of blocking it. Reading one byte less than the zeroed buffer keeps the text
    // terminated for strstr.
    const bool ready = spawned && ::read(out[0], line, sizeof line - 1) > 0 && std::strstr(line, "ready");
    b.driver = std::make_unique<ui::automation::RemoteDriver>(b.root);
    if (ready) b.window = b.driver->window(u"Bench Panel");
    // A window of 0 means the program was not ready or its window was not found; the bare
    // connections are then not tried.
    bool ok = b.window && connect_bare(b);
    Figures reporter;
    if (ok) {
        benchmark::RegisterBenchmark("AutomationClick", click)->UseRealTime();
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        std::fprintf(stderr, "the program or the machine did not come up\n");
    }
    benchmark::Shutdown();
    // The panel sits in its event loop with no request to quit, so it is killed, then reaped.
    // After a failed spawn child is still -1.
    if (child > 0) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ::close(out[0]);
    // The connections and the driver go before the host they talk to, and the directory goes last.
    b.process.close();
    b.thread.close();
    b.driver.reset();
    host.reset();
    std::filesystem::remove_all(b.root);
    // UseRealTime adds "/real_time" to the registered name, and the reporter stores its counters
    // under that full name. A run that was skipped yields -1, which the test below filters out.
    const std::string run = "AutomationClick/real_time";
    const double h = reporter.counter(run, "handler_ns"), w = reporter.counter(run, "reply_ns"),
                 r = reporter.counter(run, "bare_ns");
    if (h > 0 && r > 0) {
        std::printf("automation click to its handler's run: %.1f us; bare host-protocol round trip: %.1f us; ratio %.1fx\n",
                    h / 1000, r / 1000, h / r);
        std::printf("automation click to its reply (the program settled): %.1f us; bare host-protocol round trip: %.1f us\n",
                    w / 1000, r / 1000);
    }
    return ok ? 0 : 1;
}
