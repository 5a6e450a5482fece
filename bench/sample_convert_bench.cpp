// The block transfer's sample converters, playback and record, for every
// host width, in samples per second beside a memcpy of the card words the
// same frames fill (the bytes the converter writes or reads on the card
// side), in one run. Target: every converter at least 50 % of memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "dma/sample_convert.h"

namespace {

// Runs of 1024 frames (64 blocks of 16 frames: a pair's two regions of
// 8 KB, in the first-level cache) and of 16384 frames (128 KB, beyond it).
constexpr int kRuns[] = {1024, 16384};

const char* const kNames[] = {"", "8bit", "16bit", "24bit", "32bit"};

struct Buffers {
    std::vector<UCHAR> host;
    std::vector<ULONG> card;
    Buffers(ULONG bytes, ULONG frames) : host(size_t(frames) * 2 * bytes), card(size_t(frames) * 2) {
        for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<UCHAR>(i * 37 + 11);
        for (size_t i = 0; i < card.size(); ++i) card[i] = static_cast<ULONG>(i * 2654435761u);
    }
};

void BM_Play(benchmark::State& state) {
    const auto bytes = static_cast<ULONG>(state.range(0));
    const auto frames = static_cast<ULONG>(state.range(1));
    const SAMPLE_CONVERTER* cv = SampleConverterFor(bytes);
    Buffers b(bytes, frames);
    const CARD_RING ring{b.card.data(), frames};
    for (auto _ : state) {
        PlayFrames(cv, b.host.data(), 2 * bytes, ring, 0, frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * frames);
}

void BM_Record(benchmark::State& state) {
    const auto bytes = static_cast<ULONG>(state.range(0));
    const auto frames = static_cast<ULONG>(state.range(1));
    const SAMPLE_CONVERTER* cv = SampleConverterFor(bytes);
    Buffers b(bytes, frames);
    const CARD_RING ring{b.card.data(), frames};
    for (auto _ : state) {
        RecordFrames(cv, ring, 0, b.host.data(), 2 * bytes, frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * frames);
}

// The bare reference: the card side's words copied as they are.
void BM_Memcpy(benchmark::State& state) {
    const auto samples = static_cast<size_t>(state.range(0)) * 2;
    std::vector<ULONG> from(samples, 0x12345678), to(samples);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size() * sizeof(ULONG));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
}

BENCHMARK(BM_Play)->ArgsProduct({{1, 2, 3, 4}, {kRuns[0], kRuns[1]}})->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Record)->ArgsProduct({{1, 2, 3, 4}, {kRuns[0], kRuns[1]}})->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy)->Arg(kRuns[0])->Arg(kRuns[1])->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    for (const int frames : kRuns) {
        const std::string run = "/" + std::to_string(frames) + "/repeats:5";
        const double samples = 2.0 * frames;
        const double bare = summary.real("BM_Memcpy" + run);  // ns per run
        if (bare <= 0) continue;
        std::printf("%d frames: memcpy of the card words %.1f Msamples/s\n", frames, samples / bare * 1e3);
        for (const char* dir : {"BM_Play", "BM_Record"})
            for (int b = 1; b <= 4; ++b) {
                const double t = summary.real(std::string(dir) + "/" + std::to_string(b) + run);
                if (t <= 0) continue;
                std::printf("  %-6s %-5s %8.1f Msamples/s, %5.1f %% of memcpy (at least 50 %%)\n", dir + 3, kNames[b],
                            samples / t * 1e3, 100.0 * bare / t);
            }
    }
    benchmark::Shutdown();
    return 0;
}
