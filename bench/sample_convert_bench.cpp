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

// A DMA buffer of 64 blocks of 16 frames (a pair's two regions: 8 KB).
constexpr ULONG kFrames = 1024;
constexpr ULONG kSamples = 2 * kFrames;

const char* const kNames[] = {"", "8bit", "16bit", "24bit", "32bit"};

struct Buffers {
    std::vector<UCHAR> host;
    std::vector<ULONG> card;
    explicit Buffers(ULONG bytes) : host(size_t(kSamples) * bytes), card(kSamples) {
        for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<UCHAR>(i * 37 + 11);
        for (size_t i = 0; i < card.size(); ++i) card[i] = static_cast<ULONG>(i * 2654435761u);
    }
};

void BM_Play(benchmark::State& state) {
    const auto bytes = static_cast<ULONG>(state.range(0));
    const SAMPLE_CONVERTER* cv = SampleConverterFor(bytes);
    Buffers b(bytes);
    const CARD_RING ring{b.card.data(), kFrames};
    for (auto _ : state) {
        PlayFrames(cv, b.host.data(), 2 * bytes, ring, 0, kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_Record(benchmark::State& state) {
    const auto bytes = static_cast<ULONG>(state.range(0));
    const SAMPLE_CONVERTER* cv = SampleConverterFor(bytes);
    Buffers b(bytes);
    const CARD_RING ring{b.card.data(), kFrames};
    for (auto _ : state) {
        RecordFrames(cv, ring, 0, b.host.data(), 2 * bytes, kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

// The bare reference: the card side's words copied as they are.
void BM_Memcpy(benchmark::State& state) {
    std::vector<ULONG> from(kSamples, 0x12345678), to(kSamples);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size() * sizeof(ULONG));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_Play)->DenseRange(1, 4)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Record)->DenseRange(1, 4)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    const double bare = summary.real("BM_Memcpy/repeats:5");  // ns per kSamples
    if (bare > 0) {
        std::printf("memcpy of %u card words: %.1f Msamples/s\n", kSamples, kSamples / bare * 1e3);
        for (const char* dir : {"BM_Play", "BM_Record"})
            for (int b = 1; b <= 4; ++b) {
                const double t = summary.real(std::string(dir) + "/" + std::to_string(b) + "/repeats:5");
                if (t <= 0) continue;
                std::printf("%-6s %-5s %8.1f Msamples/s, %5.1f %% of memcpy (at least 50 %%)\n", dir + 3, kNames[b],
                            kSamples / t * 1e3, 100.0 * bare / t);
            }
    }
    benchmark::Shutdown();
    return 0;
}
