// The card DSP's cost in the card's DMA path: one second of audio at
// 48 kHz (3000 blocks of 16 frames, 64 channels each way) through a ZX8's
// default mixer as the engine builds it (every IIR slot and mixer command
// it uses), beside a bare copy of the same frames through the same
// channel count. The figure is the share of one core one card's DSP takes.
#include <benchmark/benchmark.h>
#include "bench_figures.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "instance/dsm_default_mixer.h"
#include "maps/io_maps.h"
#include "model/dsm_mixer.h"
#include "simdsp/card_dsp.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kBlocks = kRate / kBlock;
constexpr std::size_t kChannels = 64;

class card_memory final : public dsm2::dsp_memory {
public:
    explicit card_memory(simdsp::card_dsp& dsp) : dsp_(dsp) {}
    std::int32_t read_dsp_mem(dsm2::card_handle, std::uint32_t, std::uint32_t address, std::uint32_t* destination,
                              std::uint32_t count) override {
        return dsp_.read(address, destination, count) ? 0 : 1;
    }
    std::int32_t write_dsp_mem(dsm2::card_handle, std::uint32_t, const std::uint32_t* source, std::uint32_t address,
                               std::uint32_t count) override {
        return dsp_.write(address, source, count) ? 0 : 1;
    }

private:
    simdsp::card_dsp& dsp_;
};

// A ZX8 at 48 kHz (clock mode 3) with its default mixer in its DSP.
class zx8 final : public dsm2::dsm_instance_ref {
public:
    zx8() : memory_(dsp) {
        const auto size = dsm2::mixer_size_for_clock_mode(3);
        mixer_ = std::make_unique<dsm2::dsm_mixer>(*this, size->dsp_type, kRate);
        dsm2::build_default_mixer(*mixer_, size->budget);
    }
    dsm2::card_handle card() const override { return const_cast<zx8*>(this); }
    dsm2::dsp_memory& memory() const override { return const_cast<card_memory&>(memory_); }
    std::uint32_t product_code() const override { return dsm2::product_code("4780"); }
    std::uint32_t hw_flags() const override { return 0x08; }
    void notify_value_change(dsm2::dsm_control&) override {}

    simdsp::card_dsp dsp{kRate};

private:
    card_memory memory_;
    std::unique_ptr<dsm2::dsm_mixer> mixer_;
};

// One block of every channel (channel-major), a different tone on each.
struct blocks {
    blocks() : in(kChannels * kBlock * kBlocks), out(kChannels * kBlock) {
        for (std::size_t c = 0; c < kChannels; ++c)
            for (std::size_t n = 0; n < kBlock * kBlocks; ++n)
                in[(n / kBlock) * kChannels * kBlock + c * kBlock + n % kBlock] = static_cast<std::int32_t>(
                    0.25 * simdsp::card_dsp::full_scale *
                    std::sin(2 * std::numbers::pi * (100.0 + 97.0 * static_cast<double>(c)) * static_cast<double>(n) / kRate));
    }
    const std::int32_t* block(std::size_t b) const { return &in[b * kChannels * kBlock]; }
    std::vector<std::int32_t> in, out;
};

void card_dsp_default_mixer_second(benchmark::State& state) {
    zx8 card;
    blocks b;
    std::vector<const std::int32_t*> ins(kChannels);
    std::vector<std::int32_t*> outs(kChannels);
    for (std::size_t c = 0; c < kChannels; ++c) outs[c] = &b.out[c * kBlock];
    if (!card.dsp.programmed()) state.SkipWithError("the default mixer left no program");
    for (auto _ : state) {
        for (std::size_t k = 0; k < kBlocks; ++k) {
            for (std::size_t c = 0; c < kChannels; ++c) ins[c] = b.block(k) + c * kBlock;
            if (card.dsp.programmed()) card.dsp.process(ins, outs, kBlock);
        }
        benchmark::DoNotOptimize(b.out.data());
    }
}
BENCHMARK(card_dsp_default_mixer_second)->Unit(benchmark::kMillisecond);

void bare_copy_second(benchmark::State& state) {
    blocks b;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kBlocks; ++k) {
            const std::int32_t* from = b.block(k);
            for (std::size_t c = 0; c < kChannels; ++c)
                std::memcpy(&b.out[c * kBlock], from + c * kBlock, kBlock * sizeof(std::int32_t));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(b.out.data());
    }
}
BENCHMARK(bare_copy_second)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Processor time: the share of a core, whatever else the machine runs.
    const double dsp_ms = reporter.cpu_us("card_dsp_default_mixer_second") / 1000.0;
    const double copy_ms = reporter.cpu_us("bare_copy_second") / 1000.0;
    if (dsp_ms > 0 && copy_ms > 0) {
        const double share = dsp_ms / 1000.0 * 100.0;
        std::printf("card DSP, ZX8 default mixer, 1 s at 48 kHz: %.2f ms (%.2f %% of one core; target at most 5 %%: %s)\n",
                    dsp_ms, share, share <= 5.0 ? "met" : "MISSED");
        std::printf("bare copy of the same frames, %zu channels: %.3f ms (%.3f %% of one core)\n", kChannels, copy_ms,
                    copy_ms / 10.0);
    }
    return 0;
}
