// The engine's exports end to end on cards of the test machine, through the
// core-interface library and the driver into the cards' DSP windows:
//   - dsm2_set_control_value on a channel's fader (a signal volume) linked
//     with another channel's and in a VCA group with a third, per call,
//     beside the same number of bare one-word core-interface writes;
//   - a meter round of eight cards' instances (update_levels and every
//     level control read), as the control panel does every 40 ms, as a
//     share of one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "api/dsm2.h"
#include "kernel/pci.h"
#include "simcard/card.h"
#include "bench_figures.h"
#include "coreif/dcif.h"
#include "support/card_events.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"

namespace {

std::vector<DSM2_HANDLE> instances;
DCIF_HCARD first_card = nullptr;

std::int32_t DSM2_CALLBACK_CONV on_event(std::uint32_t, void* card, TDSM2_EVENT code, DSM2_EVINF info) {
    if (code == TDSM2_EVENT::dsm2_ev_pnp_AddHw) {
        if (instances.empty()) first_card = static_cast<DCIF_HCARD>(card);
        instances.push_back(info.instance.instance);
    }
    return 0;
}

template <typename Count, typename List, typename D>
std::vector<D> list_of(Count count, List list, DSM2_HANDLE h, DSM2_HANDLE e) {
    std::uint32_t n = 0;
    count(h, e, &n);
    std::vector<D> v(n);
    list(h, e, n, v.data());
    return v;
}

DSM2_HANDLE control_of(DSM2_HANDLE h, DSM2_HANDLE signal, TCONTROL_TYPE type) {
    for (auto& c : list_of<decltype(&dsm2_get_numof_signal_controls), decltype(&dsm2_get_signal_controls),
                           TDSM2_CONTROL_DESCRIPTOR>(dsm2_get_numof_signal_controls, dsm2_get_signal_controls, h,
                                                     signal))
        if (c.typ == type) return c.id;
    return 0;
}

struct rig {
    DSM2_HANDLE fader = 0;
    std::vector<std::pair<DSM2_HANDLE, std::vector<DSM2_HANDLE>>> meters;  // per instance
};
rig r;

void BM_SetFaderLinkedAndInVca(benchmark::State& state) {
    const DSM2_HANDLE h = instances[0];
    TVALUE v{};
    int i = 0;
    for (auto _ : state) {
        v.Ufloat = (i++ & 1) ? -10.0f : -11.0f;
        benchmark::DoNotOptimize(dsm2_set_control_value(h, r.fader, v));
    }
}
BENCHMARK(BM_SetFaderLinkedAndInVca)->Unit(benchmark::kMicrosecond);

void BM_BareOneWordWrite(benchmark::State& state) {
    DWORD word = 0x2000;
    for (auto _ : state) benchmark::DoNotOptimize(dcif_WriteDspMem(first_card, 0, &word, 0x2800 + 4 * 1000, 1));
}
BENCHMARK(BM_BareOneWordWrite)->Unit(benchmark::kMicrosecond);

void BM_MeterRoundEightCards(benchmark::State& state) {
    TVALUE v{};
    for (auto _ : state)
        for (const auto& [h, levels] : r.meters) {
            dsm2_update_levels(h);
            for (DSM2_HANDLE c : levels) benchmark::DoNotOptimize(dsm2_get_control_value(h, c, &v));
        }
}
BENCHMARK(BM_MeterRoundEightCards)->Unit(benchmark::kMicrosecond);

std::shared_ptr<simcard::Card> card_in_slot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

// Words one fader set writes, counted as the card sees them: its register
// writes beside those of one bare one-word write.
double words_per_set() {
    auto card = card_in_slot(0);
    if (!card) return 0;
    TVALUE v{};
    v.Ufloat = -20.0f;
    std::uint64_t before = card->write_count();
    dsm2_set_control_value(instances[0], r.fader, v);
    const double set = double(card->write_count() - before);
    before = card->write_count();
    DWORD word = 0x2000;
    dcif_WriteDspMem(first_card, 0, &word, 0x2800 + 4 * 1000, 1);
    const double one = double(card->write_count() - before);
    return one > 0 ? set / one : 0;
}

}  // namespace

int main(int argc, char** argv) {
    testmachine::Machine m;
    for (unsigned slot = 0; slot < 8; ++slot)
        if (m.plug(slot, 0x4982, 2) != 0) return 1;
    if (dsm2_wrapper_init(0) != 0) return 1;
    dsm2_RegisterCallback(on_event, 0);
    for (int card = 0; card < 8; ++card) RaiseCardNotification(card, NTFY_CLOCK_MODE, 3);
    for (int wait = 0; wait < 1000 && instances.size() < 8; ++wait) {
        WaitNotificationsDelivered();
        benchmark::DoNotOptimize(wait);
        struct timespec t{0, 5000000};
        nanosleep(&t, nullptr);
    }
    if (instances.size() < 8) return 1;

    const DSM2_HANDLE h = instances[0];
    auto sums = list_of<decltype(&dsm2_get_numof_signals), decltype(&dsm2_get_signals), TDSM2_SIGNAL_DESCRIPTOR>(
        dsm2_get_numof_signals, dsm2_get_signals, h, 0);
    std::uint32_t ns = 0;
    dsm2_get_numof_sums(h, &ns);
    std::vector<TDSM2_SUM_DESCRIPTOR> sd(ns);
    dsm2_get_sums(h, ns, sd.data());
    auto signals = list_of<decltype(&dsm2_get_numof_signals), decltype(&dsm2_get_signals), TDSM2_SIGNAL_DESCRIPTOR>(
        dsm2_get_numof_signals, dsm2_get_signals, h, sd[0].id);
    r.fader = control_of(h, signals[0].id, TCONTROL_TYPE::SIGNAL_VOLUME);
    dsm2_link_controls(h, r.fader, control_of(h, signals[1].id, TCONTROL_TYPE::SIGNAL_VOLUME));
    dsm2_link_vca_controls(h, r.fader, control_of(h, signals[2].id, TCONTROL_TYPE::SIGNAL_VOLUME));
    for (DSM2_HANDLE inst : instances) {
        std::vector<DSM2_HANDLE> levels;
        std::uint32_t n = 0;
        dsm2_get_numof_sums(inst, &n);
        std::vector<TDSM2_SUM_DESCRIPTOR> s(n);
        dsm2_get_sums(inst, n, s.data());
        for (auto& sum : s) {
            for (auto& c : list_of<decltype(&dsm2_get_numof_sum_controls), decltype(&dsm2_get_sum_controls),
                                   TDSM2_CONTROL_DESCRIPTOR>(dsm2_get_numof_sum_controls, dsm2_get_sum_controls, inst,
                                                             sum.id))
                if (c.typ == TCONTROL_TYPE::SUM_LEVEL) levels.push_back(c.id);
            for (auto& sig : list_of<decltype(&dsm2_get_numof_signals), decltype(&dsm2_get_signals),
                                     TDSM2_SIGNAL_DESCRIPTOR>(dsm2_get_numof_signals, dsm2_get_signals, inst, sum.id))
                if (DSM2_HANDLE c = control_of(inst, sig.id, TCONTROL_TYPE::SIGNAL_LEVEL)) levels.push_back(c);
        }
        std::uint32_t nr = 0;
        dsm2_get_numof_routings(inst, &nr);
        std::vector<TDSM2_ROUTING_DESCRIPTOR> ro(nr);
        dsm2_get_routings(inst, nr, ro.data());
        for (auto& rt : ro)
            for (auto& c : list_of<decltype(&dsm2_get_numof_routing_controls), decltype(&dsm2_get_routing_controls),
                                   TDSM2_CONTROL_DESCRIPTOR>(dsm2_get_numof_routing_controls,
                                                             dsm2_get_routing_controls, inst, rt.id))
                if (c.typ == TCONTROL_TYPE::ROUTE_LEVEL) levels.push_back(c.id);
        r.meters.emplace_back(inst, levels);
    }
    (void)sums;

    const double words = words_per_set();
    benchmark::Initialize(&argc, argv);
    Figures figures;
    benchmark::RunSpecifiedBenchmarks(&figures);
    const double set = figures.real("BM_SetFaderLinkedAndInVca");
    const double bare = figures.real("BM_BareOneWordWrite");
    const double round = figures.real("BM_MeterRoundEightCards");
    std::size_t meters = 0;
    for (auto& [_, l] : r.meters) meters += l.size();
    std::printf("fader set with a link and a VCA group: %.2f us per call; bare one-word core-interface write: %.2f us; "
                "the set reaches the card as %.1f times the register writes of one bare write (%.2f us of bare writes)\n",
                set, bare, words, words * bare);
    std::printf("meter round of 8 instances (%zu level controls): %.1f us, %.3f %% of one core at 40 ms (target < 5 %%)\n",
                meters, round, round / 40000.0 * 100.0);
    dsm2_UnregisterCallback(on_event, 0);
    dsm2_wrapper_done();
    return m.shutdown().empty() ? 0 : 1;
}
