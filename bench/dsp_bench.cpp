// Cost of designing and encoding biquad stages: one stage, and every EQ band
// of a full mixer (64 outputs, four bands each) re-encoded after a change of
// the sample rate. The computation is measured with a writer that only
// counts the DSP words; writing them into the card's DSP model is measured
// separately.
#include <benchmark/benchmark.h>
#include "bench_figures.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "dsp/iir_dsp_control.h"
#include "filter/iir_biquad.h"
#include "simdsp/card_dsp.h"

namespace {

using dsm2::iir_biquad;
using dsm2::iir_dsp_control;

class counting_memory final : public dsm2::dsp_memory {
public:
    std::int32_t read_dsp_mem(dsm2::card_handle, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t) override {
        return 0;
    }
    std::int32_t write_dsp_mem(dsm2::card_handle, std::uint32_t, const std::uint32_t* source, std::uint32_t,
                               std::uint32_t count) override {
        writes += count;
        benchmark::DoNotOptimize(source[0]);
        return 0;
    }
    std::uint64_t writes = 0;
};

class card_memory final : public dsm2::dsp_memory {
public:
    std::int32_t read_dsp_mem(dsm2::card_handle, std::uint32_t, std::uint32_t address, std::uint32_t* destination,
                              std::uint32_t count) override {
        return dsp.read(address, destination, count) ? 0 : 1;
    }
    std::int32_t write_dsp_mem(dsm2::card_handle, std::uint32_t, const std::uint32_t* source, std::uint32_t address,
                               std::uint32_t count) override {
        return dsp.write(address, source, count) ? 0 : 1;
    }
    simdsp::card_dsp dsp;
};

constexpr int outputs = 64;
constexpr int bands = 4;
constexpr std::uint32_t rates[2] = {48000, 96000};

// One channel per output with the default bands: low shelf, two peaks, high shelf.
struct mixer {
    explicit mixer(dsm2::dsp_memory& memory) : iir(memory, nullptr) {
        static const iir_biquad defaults[bands] = {
            {TBIQUAD_TYPE::IIR_LOWSHELVE, 3.0f, 0.7f, 90, 48000},
            {TBIQUAD_TYPE::IIR_PEAK, -4.5f, 1.2f, 2500, 48000},
            {TBIQUAD_TYPE::IIR_PEAK, 6.0f, 2.0f, 2500, 48000},
            {TBIQUAD_TYPE::IIR_HIGHSHELVE, -2.0f, 0.7f, 12000, 48000},
        };
        for (int ch = 0; ch < outputs; ++ch) {
            std::uint32_t index = 0;
            for (int b = 0; b < bands; ++b) {
                index = b == 0 ? iir.add_filter_stage(iir_dsp_control::kind_head, ch, false)
                               : iir.add_filter_stage(iir_dsp_control::kind_cascaded, index, b == bands - 1);
                stages.push_back(&iir.filter(index));
                designs.push_back(defaults[b]);
            }
        }
    }
    void set_sample_rate(std::uint32_t rate) {
        for (std::size_t i = 0; i < designs.size(); ++i) {
            iir_biquad& d = designs[i];
            d.set_sample_rate(rate);
            d.design();
            stages[i]->write_coefficients(d.a1(), d.a2(), d.b0(), d.b1(), d.b2());
        }
    }
    iir_dsp_control iir;
    std::vector<iir_dsp_control::iir_filter*> stages;
    std::vector<iir_biquad> designs;
};

void design_and_encode_stage(benchmark::State& state) {
    counting_memory memory;
    iir_dsp_control iir(memory, nullptr);
    auto& stage = iir.filter(iir.add_filter_stage(iir_dsp_control::kind_head, 0, true));
    iir_biquad design(TBIQUAD_TYPE::IIR_PEAK, 6.0f, 1.2f, 1000, 48000);
    std::size_t n = 0;
    for (auto _ : state) {
        design.set_sample_rate(rates[n++ & 1]);
        design.design();
        stage.write_coefficients(design.a1(), design.a2(), design.b0(), design.b1(), design.b2());
    }
    state.counters["dsp_writes"] = benchmark::Counter(static_cast<double>(memory.writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(design_and_encode_stage);

void mixer_rate_change_computation(benchmark::State& state) {
    counting_memory memory;
    mixer m(memory);
    memory.writes = 0;
    std::size_t n = 0;
    for (auto _ : state) m.set_sample_rate(rates[n++ & 1]);
    state.counters["stages"] = static_cast<double>(m.stages.size());
    state.counters["dsp_writes"] = benchmark::Counter(static_cast<double>(memory.writes), benchmark::Counter::kAvgIterations);
    state.counters["per_stage"] = benchmark::Counter(static_cast<double>(m.stages.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(mixer_rate_change_computation)->Unit(benchmark::kMicrosecond);

void mixer_rate_change_into_card_model(benchmark::State& state) {
    auto memory = std::make_unique<card_memory>();
    mixer m(*memory);
    std::size_t n = 0;
    for (auto _ : state) m.set_sample_rate(rates[n++ & 1]);
    state.counters["dsp_writes"] = benchmark::Counter(static_cast<double>(m.stages.size() * 5));
}
BENCHMARK(mixer_rate_change_into_card_model)->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double stage_us = reporter.cpu_us("design_and_encode_stage");
    const double mixer_us = reporter.cpu_us("mixer_rate_change_computation");
    const double card_us = reporter.cpu_us("mixer_rate_change_into_card_model");
    if (stage_us >= 0) std::printf("one stage, design and encode: %.3f us\n", stage_us);
    if (mixer_us >= 0)
        std::printf("full mixer (%d stages) re-encoded on a rate change: %.2f us of computation (limit 100 us: %s)\n",
                    outputs * bands, mixer_us, mixer_us < 100.0 ? "met" : "MISSED");
    if (card_us >= 0)
        std::printf("the same with its %d DSP writes into the card model: %.2f us\n", outputs * bands * 5,
                    card_us);
    return 0;
}
