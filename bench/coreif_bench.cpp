// A DSP-memory write of one word through the core-interface library (user
// mode to the card model and back), beside the bare DeviceIoControl round
// trip on the same card's handle, on the in-process machine. Between the
// two, the library's own request issued bare (the register-window write,
// METHOD_OUT_DIRECT with its 268-byte input): the library's cost is the
// first less it, the request's the rest. The three alternate call by call,
// so that a change of the machine's load moves all of them; the figures
// are medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_figures.h"
#include "coreif/dcif.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "win32/device.h"

namespace {

using Clock = std::chrono::steady_clock;

DCIF_HCARD g_card = nullptr;
std::vector<double> g_library, g_same, g_bare;  // ns per call

void Capture(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO*) {
    if (event == dcifev_pnp_AddHw && !g_card) g_card = card;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

void dcif_write_beside_bare_requests(benchmark::State& state) {
    HANDLE h = g_card->Ntfy->hFile;
    DWORD word = 0x8000;
    REGISTER_WINDOW_ARGS args{};
    args.Offset = kDspImageFirst;  // the library's offset of DSP address 0x2800
    args.Count = 1;
    uint8_t request[kCoreIfRequestHead + sizeof args];
    const int32_t id = COREIF_REQ_REGISTER_WINDOW;
    uint8_t reply[kCoreIfReplyHead];
    uint16_t version = 0;
    DWORD got = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (dcif_WriteDspMem(g_card, 0, &word, 0x2800, 1) != DCIF_OK) {
            state.SkipWithError("write refused");
            break;
        }
        const auto t1 = Clock::now();
        args.Values[0] = ++word;
        std::memcpy(request, &id, sizeof id);
        std::memcpy(request + kCoreIfRequestHead, &args, sizeof args);
        if (!DeviceIoControl(h, IOCTL_COREIF_SET, request, sizeof request, reply, sizeof reply, &got, nullptr)) {
            state.SkipWithError("the register-window write failed");
            break;
        }
        const auto t2 = Clock::now();
        if (!DeviceIoControl(h, IOCTL_COREIF_GET_VERSION, nullptr, 0, &version, sizeof version, &got, nullptr)) {
            state.SkipWithError("round trip failed");
            break;
        }
        const auto t3 = Clock::now();
        g_library.push_back(Ns(t0, t1));
        g_same.push_back(Ns(t1, t2));
        g_bare.push_back(Ns(t2, t3));
        ++word;
    }
}
BENCHMARK(dcif_write_beside_bare_requests)->UseRealTime()->Iterations(100000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    testmachine::Machine machine;
    if (machine.plug(0, 0x4982, 0x02) != 0) return 1;  // a card that starts (firmware-update-only)
    DWORD version = 0;
    if (dcif_Init(&version) != DCIF_OK || dcif_RegisterCallback(Capture, nullptr, 0) != DCIF_OK || !g_card) return 1;
    Figures reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    dcif_UnregisterCallback(Capture, nullptr);
    dcif_Done();
    const double write = Median(g_library), same = Median(g_same), bare = Median(g_bare);
    if (write > 0 && bare > 0)
        std::printf("one-word DSP write through the library: %.0f ns; bare DeviceIoControl round trip: %.0f ns; "
                    "ratio %.2fx (limit 1.5x: %s)\n",
                    write, bare, write / bare, write / bare <= 1.5 ? "met" : "MISSED");
    if (write > 0 && same > 0 && bare > 0)
        std::printf("  the library's request issued bare: %.0f ns: the library adds %.0f ns (%.2fx of it), the request "
                    "itself %.0f ns over the bare round trip (%.2fx)\n",
                    same, write - same, write / same, same - bare, same / bare);
    return machine.shutdown().empty() ? 0 : 1;
}
