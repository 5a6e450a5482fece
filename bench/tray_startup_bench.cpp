// The tray program's start with eight cards, from its start to its icon
// with every card published (and its end), beside the two libraries' own
// initialisation and registration with the same cards, until the engine
// has announced every instance (and their release), in one run on the
// in-process machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "api/dsm2.h"
#include "bench_figures.h"
#include "controlpanel/TbMain.h"
#include "coreif/dcif.h"
#include "shared/DvSwComp.h"
#include "testmachine/machine.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/message_loop.h"
#include "win32/devinst.h"
#include "win32/wait.h"

namespace {

// Sizes the table of models plugged in main and is the count both benchmarks wait for, so the two
// measure the same set of cards.
constexpr size_t kCards = 8;
std::atomic<int> g_instances{0};
std::atomic<int> g_dialogs{0};

void IgnoreCard(void*, DCIF_HCARD, DWORD, const DCIF_CARD_INFO*) {}
int32_t DSM2_CALLBACK_CONV CountInstance(uint32_t, void*, TDSM2_EVENT event, DSM2_EVINF) {
    // Only hardware additions count; other events pass through without touching the counter that
    // libraries_only polls.
    if (event == TDSM2_EVENT::dsm2_ev_pnp_AddHw) ++g_instances;
    return 0;
}

void tray_startup(benchmark::State& state) {
    for (auto _ : state) {
        TTrayProgram program;
        if (!program.Start()) {
            state.SkipWithError("the program ended at its start");
            break;
        }
        // No message loop runs here, so the wait pumps the messages itself while it polls the
        // form's list; Sleep(0) yields between polls.
        while (program.Form()->lstActiveCards->size() < kCards) {
            ui::process_messages();
            Sleep(0);
        }
        // The exit is inside the timed loop too, so the figure covers start and end, as the other
        // benchmark's covers binding and release.
        program.Form()->ExitClick();
        program.End();
    }
}
BENCHMARK(tray_startup)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void libraries_only(benchmark::State& state) {
    for (auto _ : state) {
        // Reset before the callback is registered: the eight left from the previous iteration
        // would otherwise end the wait at once.
        g_instances = 0;
        DWORD version = 0;
        // The count 7 passed below is this array's length and has to change with it.
        const uint32_t products[] = {0x34393830, 0x34393831, 0x34393832, 0x34373830, 0x34373832, 0x38333230, 0x38313130};
        // The checks short-circuit, so each call runs only if the one before it succeeded.
        if (dcif_Init(&version) != DCIF_OK || dcif_RegisterCallback(IgnoreCard, nullptr, 0) != DCIF_OK ||
            dsm2_wrapper_init_multifiltered(products, 7) != 0 || dsm2_RegisterCallback(CountInstance, 1) != 0) {
            state.SkipWithError("binding failed");
            break;
        }
        while (g_instances.load() < int(kCards)) Sleep(0);
        // Released in the reverse order of the binding: each callback goes before its library is
        // closed, and dsm2 before dcif.
        dsm2_UnregisterCallback(CountInstance, 1);
        dsm2_wrapper_done();
        dcif_UnregisterCallback(IgnoreCard, nullptr);
        dcif_Done();
    }
}
BENCHMARK(libraries_only)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

class CountDialogs : public ui::DialogService {
public:
    // Answers at once with IDNO, so no dialog can hold up a timed start; the count is printed with
    // the result.
    ui::DialogResult show(const ui::DialogRequest&) override {
        ++g_dialogs;
        return {IDNO, {}};
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The final 0 keeps a value already set in the environment. It must precede the application
    // object, which picks its platform when created.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // the form is never shown
    ui::application();
    ui::set_application_title(kAppTitle);
    CountDialogs dialogs;
    ui::set_dialog_service(&dialogs);
    testmachine::Machine machine;
    if (win32::devices::install(win32::devices::software_component(u"C:\\Program Files\\Dravik\\TavrinZX8m.exe"))
            .empty())
        return 1;
    {
        TDvSwCompCfg cfg;
        if (!cfg.Init(DVSWCOMP_COMPONENT_ID, KEY_ALL_ACCESS)) return 1;
        cfg.SetState(1);
    }
    // Eight cards of six models: 0x4780 and 0x4980 appear twice. The index is the slot, so slot 3
    // gets 0x4782.
    const uint16_t models[kCards] = {0x4780, 0x4980, 0x4981, 0x4782, 0x8320, 0x8110, 0x4780, 0x4980};
    for (unsigned slot = 0; slot < kCards; ++slot)
        if (machine.plug(slot, models[slot]) != 0) return 1;
    Figures reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    ui::set_dialog_service(nullptr);
    // The library appends the iteration count and time kind to the names, so these strings must
    // follow any change to Iterations(10) or UseRealTime above.
    const double tray = reporter.real("tray_startup/iterations:10/real_time"),
                 bare = reporter.real("libraries_only/iterations:10/real_time");
    if (tray > 0 && bare > 0)
        std::printf("tray program start with %zu cards: %.2f ms; the libraries' own binding: %.2f ms; ratio %.2fx "
                    "(limit 1.5x: %s); dialogs shown: %d\n",
                    kCards, tray, bare, tray / bare, tray / bare <= 1.5 ? "met" : "MISSED", g_dialogs.load());
    // The exit status reflects the machine's shutdown, not the ratio: a printed MISSED still
    // returns 0 if the shutdown reports nothing.
    return machine.shutdown().empty() ? 0 : 1;
}
