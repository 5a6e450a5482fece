// A DSP-memory write of one word through the core-interface library (user
// mode to the card model and back), beside the bare DeviceIoControl round
// trip on the same card's handle, in one run on the in-process machine.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_figures.h"
#include "coreif/dcif.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "win32/device.h"

namespace {

DCIF_HCARD g_card = nullptr;

void Capture(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO*) {
    if (event == dcifev_pnp_AddHw && !g_card) g_card = card;
}

void dcif_write_one_word(benchmark::State& state) {
    DWORD word = 0x8000;
    for (auto _ : state) {
        if (dcif_WriteDspMem(g_card, 0, &word, 0x2800, 1) != DCIF_OK) {
            state.SkipWithError("write refused");
            break;
        }
        ++word;
    }
}
BENCHMARK(dcif_write_one_word)->UseRealTime();

void bare_device_io_control(benchmark::State& state) {
    HANDLE h = g_card->Ntfy->hFile;
    uint16_t version = 0;
    DWORD got = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(h, IOCTL_COREIF_GET_VERSION, nullptr, 0, &version, sizeof version, &got, nullptr)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
BENCHMARK(bare_device_io_control)->UseRealTime();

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
    const double write = reporter.real("dcif_write_one_word"), bare = reporter.real("bare_device_io_control");
    if (write > 0 && bare > 0)
        std::printf("one-word DSP write through the library: %.0f ns; bare DeviceIoControl round trip: %.0f ns; "
                    "ratio %.2fx (limit 1.5x: %s)\n",
                    write, bare, write / bare, write / bare <= 1.5 ? "met" : "MISSED");
    return machine.shutdown().empty() ? 0 : 1;
}
