// The driver's reference-counted list: a walk that takes and drops a
// reference on every element (the DPC's engine and timer lists), and the
// life of one element (new, insert, mark dead, release).
#include <benchmark/benchmark.h>

#include "testmachine/kernel.h"
#include "kservice/reflist.h"

namespace {

// A booted kernel on the host's real clock, as in simhost.
struct Machine {
    testmachine::Kernel kernel{testmachine::Kernel::real_time()};
};

struct Item {
    int id;
    void* key;
};

void BM_IterateWithReferences(benchmark::State& state) {
    Machine m;
    REFLIST* list = ListCreate(sizeof(Item));
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) {
        auto* p = static_cast<Item*>(ListNewElement(list));
        p->id = i;
        ListInsert(list, p);
    }
    long sum = 0;
    for (auto _ : state) {
        for (auto* p = static_cast<Item*>(ListFirstRef(list)); p;) {
            sum += p->id;
            auto* next = static_cast<Item*>(ListNextRef(list, p));
            ListRelease(list, p);
            p = next;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * n);
    while (auto* p = ListFirst(list)) {
        ListMarkDead(list, p, nullptr);
        ListRelease(list, p);
    }
    ListDelete(list);
}
BENCHMARK(BM_IterateWithReferences)->Arg(16)->Arg(256);

void BM_InsertRelease(benchmark::State& state) {
    Machine m;
    REFLIST* list = ListCreate(sizeof(Item));
    for (auto _ : state) {
        auto* p = static_cast<Item*>(ListNewElement(list));
        ListInsert(list, p);
        ListMarkDead(list, p, nullptr);
        ListRelease(list, p);
    }
    ListDelete(list);
}
BENCHMARK(BM_InsertRelease);

}  // namespace

BENCHMARK_MAIN();
