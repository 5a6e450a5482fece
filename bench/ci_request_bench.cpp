// The request channel as the firmware uploader and the clock status window
// poll it: CiGet (the firmware status, unlocked) and CiTransactLocked (a
// TDM output's state), each beside the bare DeviceIoControl round trip that
// carries the same bytes on the same card handle. One run covers the
// in-process machine and a simhost serving a card.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

constexpr int kRepetitions = 9;
DCIF_HCARD g_card = nullptr;

void Capture(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO*) {
    if (event == dcifev_pnp_AddHw && !g_card) g_card = card;
}

void ci_get(benchmark::State& state) {
    COREIF_FW_STATUS status{};
    for (auto _ : state) {
        if (CiGet(g_card, COREIF_REQ_FW_STATUS, &status, sizeof status, false) != COREIF_RES_OK) {
            state.SkipWithError("request refused");
            break;
        }
        benchmark::DoNotOptimize(status);
    }
}

void bare_get(benchmark::State& state) {
    const HANDLE h = cardifc::FileHandle(*g_card);
    int32_t id = COREIF_REQ_FW_STATUS;
    uint8_t reply[kCoreIfReplyHead + sizeof(COREIF_FW_STATUS)];
    DWORD got = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(h, IOCTL_COREIF_GET_UNLOCKED, &id, sizeof id, reply, sizeof reply, &got, nullptr)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void ci_transact_locked(benchmark::State& state) {
    COREIF_TDM_ARGS args{};
    for (auto _ : state) {
        if (CiTransactLocked(g_card, COREIF_REQ_TDM_STATE, &args, sizeof args) != COREIF_RES_OK) {
            state.SkipWithError("request refused");
            break;
        }
        benchmark::DoNotOptimize(args);
    }
}

void bare_transact(benchmark::State& state) {
    const HANDLE h = cardifc::FileHandle(*g_card);
    struct {
        int32_t id = COREIF_REQ_TDM_STATE;
        COREIF_TDM_ARGS args{};
    } request;
    uint8_t reply[kCoreIfReplyHead + sizeof(COREIF_TDM_ARGS)];
    DWORD got = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(h, IOCTL_COREIF_SET, &request, sizeof request, reply, sizeof reply, &got, nullptr)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

// Repeated, ours and the bare one in turn, and compared by their medians:
// the machine is shared.
void Register(const std::string& where) {
    auto add = [&](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark((std::string(name) + "/" + where).c_str(), fn)
            ->UseRealTime()
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    };
    add("CiGet", ci_get);
    add("BareGet", bare_get);
    add("CiTransactLocked", ci_transact_locked);
    add("BareTransact", bare_transact);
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

void Print(const Figures& r, const char* what, const std::string& ours, const std::string& bare,
           const std::string& where) {
    const std::string run = "/" + where + "/repeats:" + std::to_string(kRepetitions);
    const double a = r.real(ours + run), b = r.real(bare + run);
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
        Print(reporter, "CiGet of the firmware status", "CiGet", "BareGet", where);
        Print(reporter, "CiTransactLocked of a TDM state", "CiTransactLocked", "BareTransact", where);
    }
    return ok ? 0 : 1;
}
