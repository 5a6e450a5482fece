// 64 bitmap level meters at 25 Hz, painted offscreen: each frame writes a
// new level to every meter, runs its tick and repaints the window. Printed
// as the share of one core, beside the bare reference: blitting the same 64
// meter pictures whole into an image of the window's size each frame.
#include <benchmark/benchmark.h>
#include "bench_figures.h"
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>

#include "support/ControlStrip.h"
#include "ui/application.h"

namespace {

constexpr int kMeters = 64;
constexpr double kFramesPerSecond = 25;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct PaintCounter : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
    int64_t count = 0;
};

void meters(benchmark::State& state) {
    ui::application();
    QWidget form;
    form.resize(kMeters * 12 + 8, 148);
    form.show();
    std::vector<TImgLevelMeter*> m;
    PaintCounter paints;
    for (int i = 0; i < kMeters; ++i) {
        m.push_back(uitest::SkinMeter(&form, 4 + 12 * i, 8));
        m.back()->installEventFilter(&paints);
    }
    QCoreApplication::processEvents();
    paints.count = 0;
    std::mt19937 g(3);
    std::vector<double> level(kMeters, -40);
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        for (int i = 0; i < kMeters; ++i) {
            // A signal wandering between -60 and 0 dB with transients.
            level[static_cast<size_t>(i)] = std::clamp(level[static_cast<size_t>(i)] + std::normal_distribution<double>(0, 4)(g), -60.0, 0.0);
            m[static_cast<size_t>(i)]->SetdBValue(level[static_cast<size_t>(i)]);
            m[static_cast<size_t>(i)]->OnTick();
        }
        // The meters asked for the rows they changed; the event loop paints.
        QCoreApplication::processEvents();
        cpu += threadCpuSeconds() - t0;
    }
    if (paints.count == 0) state.SkipWithError("nothing was painted");
    state.counters["paints_per_frame"] = static_cast<double>(paints.count) / static_cast<double>(state.iterations());
    state.counters["core_share_pct"] = cpu / static_cast<double>(state.iterations()) * kFramesPerSecond * 100;
}

void bare_blit(benchmark::State& state) {
    ui::application();
    QImage strip(10, 132, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::green);
    QImage target(kMeters * 12 + 8, 148, QImage::Format_ARGB32_Premultiplied);
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        QPainter p(&target);
        for (int i = 0; i < kMeters; ++i) p.drawImage(4 + 12 * i, 8, strip);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
        cpu += threadCpuSeconds() - t0;
    }
    state.counters["core_share_pct"] = cpu / static_cast<double>(state.iterations()) * kFramesPerSecond * 100;
}


}  // namespace

BENCHMARK(meters)->Name("ImgLevelMeter/64_at_25Hz")->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_blit)->Name("BareBlit/64_strips")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    auto get = [&](const std::string& name) { return summary.counter(name, "core_share_pct"); };
    std::printf("64 level meters at 25 Hz: %.2f %% of one core; bare blit of the same 64 strips: %.2f %%\n",
                get("ImgLevelMeter/64_at_25Hz"), get("BareBlit/64_strips"));
    benchmark::Shutdown();
    return 0;
}
