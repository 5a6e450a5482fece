// The request channel as the firmware uploader and the clock status window
// poll it: CiGet (the firmware status, unlocked) and CiTransactLocked (a
// TDM output's state), each beside the bare DeviceIoControl round trip that
// carries the same bytes on the same card handle, the two in turn and each
// call timed (the medians are printed). One run covers the in-process
// machine and a simhost serving a card.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "controlpanel/CardIfc.h"
#include "controlpanel/dvdrvifc.h"
#include "coreif/dcif.h"
#include "machine/registry.h"
#include "support/simhost_process.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/device_transport.h"

namespace {

DCIF_HCARD g_card = nullptr;

void Capture(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO*) {
    if (event == dcifev_pnp_AddHw && !g_card) g_card = card;
}

// Ours and the bare round trip in turn, each call timed: under a shared
// machine's load both see the same moments, and their medians are compared.
template <class Ours, class Bare>
void paired(benchmark::State& state, Ours ours, Bare bare) {
    using clock = std::chrono::steady_clock;
    std::vector<double> a, b;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const bool okOurs = ours();
        const auto t1 = clock::now();
        const bool okBare = bare();
        const auto t2 = clock::now();
        if (!okOurs || !okBare) {
            state.SkipWithError(okOurs ? "bare round trip failed" : "request refused");
            return;
        }
        a.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    if (a.empty()) return;
    state.counters["ours_ns"] = median(a);
    state.counters["bare_ns"] = median(b);
}

// The same bytes as a request function sends and asks for, in one
// DeviceIoControl: the id, argBytes of arguments, a reply of replyData.
struct Bare {
    DWORD code;
    uint32_t argBytes, replyData;
    uint8_t request[64] = {};
    uint8_t reply[kCoreIfReplyHead + 64] = {};
    Bare(DWORD c, int32_t id, uint32_t args, uint32_t data) : code(c), argBytes(args), replyData(data) {
        std::memcpy(request, &id, sizeof id);
    }
    bool operator()() {
        DWORD got = 0;
        const bool ok = DeviceIoControl(cardifc::FileHandle(*g_card), code, request, kCoreIfRequestHead + argBytes, reply,
                                        kCoreIfReplyHead + replyData, &got, nullptr);
        benchmark::DoNotOptimize(reply);
        return ok;
    }
};

void ci_get(benchmark::State& state) {
    COREIF_FW_STATUS status{};
    paired(
        state,
        [&] {
            const bool ok = CiGet(g_card, COREIF_REQ_FW_STATUS, &status, sizeof status, false) == COREIF_RES_OK;
            benchmark::DoNotOptimize(status);
            return ok;
        },
        Bare(IOCTL_COREIF_GET_UNLOCKED, COREIF_REQ_FW_STATUS, 0, sizeof(COREIF_FW_STATUS)));
}

void ci_transact_locked(benchmark::State& state) {
    COREIF_TDM_ARGS args{};
    paired(
        state,
        [&] {
            const bool ok = CiTransactLocked(g_card, COREIF_REQ_TDM_STATE, &args, sizeof args) == COREIF_RES_OK;
            benchmark::DoNotOptimize(args);
            return ok;
        },
        Bare(IOCTL_COREIF_SET, COREIF_REQ_TDM_STATE, sizeof(COREIF_TDM_ARGS), sizeof(COREIF_TDM_ARGS)));
}

void Register(const std::string& where) {
    benchmark::RegisterBenchmark(("CiGet/" + where).c_str(), ci_get)->UseRealTime();
    benchmark::RegisterBenchmark(("CiTransactLocked/" + where).c_str(), ci_transact_locked)->UseRealTime();
}

// Runs the benchmarks of one machine on the library's first card.
bool Run(Figures& reporter, const std::string& where) {
    g_card = nullptr;
    DWORD version = 0;
    if (dcif_Init(&version) != DCIF_OK || dcif_RegisterCallback(Capture, nullptr, 0) != DCIF_OK || !g_card) {
        std::fprintf(stderr, "%s: no card object\n", where.c_str());
        dcif_Done();
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "/" + where + "(/|$)");
    dcif_UnregisterCallback(Capture, nullptr);
    dcif_Done();
    return true;
}

void Print(const Figures& r, const char* what, const std::string& name, const std::string& where) {
    const std::string run = name + "/" + where + "/real_time";
    const double a = r.counter(run, "ours_ns"), b = r.counter(run, "bare_ns");
    if (a > 0 && b > 0)
        std::printf("%s, %s: %.0f ns; bare DeviceIoControl round trip: %.0f ns; ratio %.2fx (limit 1.1x: %s)\n", what,
                    where.c_str(), a, b, a / b, a / b <= 1.1 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Register("in_process");
    Register("simhost");
    Figures reporter;
    bool ok = true;
    {
        testmachine::Machine machine;
        if (machine.plug(0, 0x4982, 0x02) != 0) return 1;  // a card that starts (firmware-update-only)
        ok = Run(reporter, "in_process") && ok;
        ok = machine.shutdown().empty() && ok;
    }
    {
        const auto root = std::filesystem::temp_directory_path() / ("zx-ci-request-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        ::setenv("ZX8_MACHINE", root.c_str(), 1);
        Simhost host(root, {"--card", "0:4982:02"});
        if (!host.wait_for("simhost: serving " + root.string())) {
            std::fprintf(stderr, "simhost did not start:\n%s\n", host.output().c_str());
            return 1;
        }
        machine::registry::set_current(machine::registry::Store::open_file(root / "registry.db"));
        win32::set_device_transport(win32::make_remote_transport(root));
        ok = Run(reporter, "simhost") && ok;
        win32::set_device_transport(nullptr);
        host.stop();
        std::filesystem::remove_all(root);
    }
    benchmark::Shutdown();
    for (const std::string where : {"in_process", "simhost"}) {
        Print(reporter, "CiGet of the firmware status", "CiGet", where);
        Print(reporter, "CiTransactLocked of a TDM state", "CiTransactLocked", where);
    }
    return ok ? 0 : 1;
}
