// Registry store speed: reads of an unchanged small value (through the store
// and through RegQueryValueExW) and durable single-value writes, on a
// database file as the machine uses it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "machine/registry.h"
#include "win32/registry.h"

namespace {

using namespace machine::registry;

// A fresh database in a temporary folder, current for the process.
class Db {
public:
    Db() {
        char tmpl[] = "/tmp/zxregbench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        store = Store::open_file(dir_ / "registry.db");
        set_current(store);
        CreateOptions o;
        o.create_intermediate = true;
        store->create(store->root(), u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\bench\\Parameters", o, &key,
                      nullptr);
        ULONG v = 500;
        store->set_value(key, u"IRQ_TIMERINTERVAL", REG_DWORD, &v, sizeof v);
    }
    ~Db() {
        set_current(nullptr);
        store.reset();
        std::filesystem::remove_all(dir_);
    }
    std::shared_ptr<Store> store;
    KeyId key = 0;

private:
    std::filesystem::path dir_;
};

void BM_StoreReadSmallValue(benchmark::State& state) {
    Db db;
    Value v;
    for (auto _ : state) {
        if (db.store->query_value(db.key, u"IRQ_TIMERINTERVAL", &v) != STATUS_SUCCESS) state.SkipWithError("read");
        benchmark::DoNotOptimize(v.data.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreReadSmallValue)->UseRealTime();

void BM_RegQueryValueExSmallValue(benchmark::State& state) {
    Db db;
    HKEY k;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\bench\\Parameters", 0, KEY_READ, &k);
    for (auto _ : state) {
        DWORD value = 0, size = sizeof value, type = 0;
        if (RegQueryValueExW(k, u"IRQ_TIMERINTERVAL", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            state.SkipWithError("read");
        benchmark::DoNotOptimize(value);
    }
    RegCloseKey(k);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegQueryValueExSmallValue)->UseRealTime();

void BM_StoreDurableWrite(benchmark::State& state) {
    Db db;
    ULONG v = 0;
    for (auto _ : state) {
        ++v;
        if (db.store->set_value(db.key, u"Counter", REG_DWORD, &v, sizeof v) != STATUS_SUCCESS)
            state.SkipWithError("write");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreDurableWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
