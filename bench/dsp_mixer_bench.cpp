// The mixer model's main road: a channel fader move with a link and a VCA
// group, from the control set to the last DSP word encoded, on the largest
// card model (64 channels, 8 sums); beside it, as its bare reference, the
// same mixer command words set and encoded straight through the DSP command
// layer. DSP writes go to a writer that only counts them. Also the build of
// a whole standard mixer for that model.
#include <benchmark/benchmark.h>
#include "bench_figures.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "model/dsm_links.h"
#include "model/dsm_mixer.h"
#include "support/mixer_fixture.h"

namespace {

using namespace dsm2;
using T = TCONTROL_TYPE;

class counting_instance final : public dsm_instance_ref, public dsp_memory {
public:
    card_handle card() const override { return nullptr; }
    dsp_memory& memory() const override { return const_cast<counting_instance&>(*this); }
    std::uint32_t product_code() const override { return dsm2::product_code("8001"); }
    std::uint32_t hw_flags() const override { return 0; }
    void notify_value_change(dsm_control& c) override { events += c.type() == T::SIGNAL_VOLUME; }
    std::int32_t read_dsp_mem(card_handle, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t) override {
        return 0;
    }
    std::int32_t write_dsp_mem(card_handle, std::uint32_t, const std::uint32_t* source, std::uint32_t,
                               std::uint32_t count) override {
        writes += count;
        benchmark::DoNotOptimize(source[0]);
        return 0;
    }
    std::uint64_t writes = 0;
    std::uint64_t events = 0;
};

struct standard_mixer {
    standard_mixer() : mixer(std::make_unique<dsm_mixer>(instance, 0, 48000)) {
        dsm2::testing::build_standard(*mixer);
    }
    counting_instance instance;
    std::unique_ptr<dsm_mixer> mixer;
};

// Channel 1's fader on Master L (linked to Master R by the pair) in one VCA
// group with channel 2's fader on Master L.
struct fader_scene : standard_mixer {
    fader_scene() {
        const auto& master_l = *mixer->sums()[0];
        fader = master_l.signals()[0]->find_control(T::SIGNAL_VOLUME);
        vca_link(*fader, *master_l.signals()[1]->find_control(T::SIGNAL_VOLUME));
        instance.writes = 0;
    }
    dsm_control* fader;
};

double words_per_move = 0;

void fader_move_with_link_and_vca(benchmark::State& state) {
    fader_scene s;
    const float positions[2] = {-6.0f, -12.0f};
    std::size_t n = 0;
    for (auto _ : state) s.fader->full_set(float_value(positions[n++ & 1]));
    words_per_move = static_cast<double>(s.instance.writes) / static_cast<double>(state.iterations());
    state.counters["dsp_writes"] = words_per_move;
    state.counters["events"] = static_cast<double>(s.instance.events) / static_cast<double>(state.iterations());
}
BENCHMARK(fader_move_with_link_and_vca)->Unit(benchmark::kMicrosecond);

// The same number of command words, each given a gain, encoded and written.
void bare_command_words(benchmark::State& state) {
    fader_scene s;
    s.fader->full_set(float_value(-6.0f));
    const std::size_t count = static_cast<std::size_t>(words_per_move > 0 ? words_per_move : 28);
    std::vector<mixer_dsp_control::mixer_code*> codes;
    for (std::size_t i = 0; i < count; ++i) codes.push_back(&s.mixer->mix().command(static_cast<std::uint32_t>(100 + i)));
    std::uint16_t g = 0x1000;
    for (auto _ : state) {
        for (auto* c : codes) {
            c->set_gain(g);
            c->encode();
            c->commit();
        }
        g ^= 0x0800;
    }
    state.counters["dsp_writes"] = static_cast<double>(count);
}
BENCHMARK(bare_command_words)->Unit(benchmark::kMicrosecond);

void full_build_largest_model(benchmark::State& state) {
    std::size_t controls = 0;
    for (auto _ : state) {
        standard_mixer m;
        controls = m.mixer->control_count();
        benchmark::DoNotOptimize(controls);
    }
    state.counters["controls"] = static_cast<double>(controls);
}
BENCHMARK(full_build_largest_model)->Unit(benchmark::kMillisecond);

// An empty mixer: the area clears and the I/O records alone.
void empty_mixer(benchmark::State& state) {
    counting_instance instance;
    for (auto _ : state) {
        dsm_mixer m(instance, 0, 48000);
        benchmark::DoNotOptimize(m.inputs().size());
    }
}
BENCHMARK(empty_mixer)->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double move_us = reporter.cpu_us("fader_move_with_link_and_vca"), bare_us = reporter.cpu_us("bare_command_words");
    const double build_us = reporter.cpu_us("full_build_largest_model"), empty_us = reporter.cpu_us("empty_mixer");
    if (move_us >= 0)
        std::printf("fader move with a link and a VCA group: %.2f us for %.0f DSP words (limit 20 us: %s); "
                    "bare reference, the same words encoded directly: %.2f us\n",
                    move_us, words_per_move, move_us < 20.0 ? "met" : "MISSED", bare_us);
    if (build_us >= 0)
        std::printf("full standard mixer of the largest model (64 channels, 8 sums): %.1f us; "
                    "bare reference, the empty mixer: %.1f us\n",
                    build_us, empty_us);
    return 0;
}
