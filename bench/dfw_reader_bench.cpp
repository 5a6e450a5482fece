// The firmware reader over the file of a 16 MiB image, beside zlib's own
// inflate and crc32 over the same records in memory (the bare reference):
// the reader should reach at least 90 % of that rate.
#include <benchmark/benchmark.h>
#include "bench_figures.h"
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "controlpanel/dcs2dfw_core.h"
#include "support/DfwWriter.h"

namespace {

constexpr size_t kImage = 16u << 20;

struct Fixture {
    std::filesystem::path path;
    dfwtest::Bytes file;
    std::vector<std::pair<size_t, size_t>> records;  // offset and length of each zlib record
    size_t unpacked_max = 0;

    Fixture() {
        // Firmware-like bytes: runs and repeats mixed with noise (about 2:1).
        std::mt19937 g(7);
        dfwtest::Bytes image(kImage);
        for (size_t i = 0; i < kImage; ++i) image[i] = (g() % 3 == 0) ? static_cast<uint8_t>(g()) : static_cast<uint8_t>(i >> 6);
        file = dfwtest::RawFirmware(image, 252, 256);
        path = std::filesystem::temp_directory_path() / ("dfw_bench_" + std::to_string(::getpid()) + ".dfw");
        dfwtest::WriteFile(path, file);
        size_t at = 12;
        bool first = true;
        while (at + 4 <= file.size()) {
            const size_t len = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | size_t{file[at + 3]} << 24;
            if (!first) records.emplace_back(at + 4, len);
            first = false;
            at += 4 + len;
        }
        unpacked_max = 256 * 256;
    }
    ~Fixture() { std::filesystem::remove(path); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void reader(benchmark::State& state) {
    Fixture& f = fixture();
    uint64_t sum = 0;
    for (auto _ : state) {
        TDfwReader r(f.path, [&](PDataBlock b) { sum += b->DataLen; });
        r.Action();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void zlib_reference(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> out(f.unpacked_max + 1024);
    uint64_t sum = 0;
    for (auto _ : state) {
        uLong crc = crc32(0, nullptr, 0);
        for (auto [at, len] : f.records) crc = crc32(crc, f.file.data() + at, static_cast<uInt>(len % 65536));
        for (auto [at, len] : f.records) {
            uLongf n = out.size();
            if (uncompress(out.data(), &n, f.file.data() + at, static_cast<uLong>(len)) != Z_OK) state.SkipWithError("inflate");
            sum += n;
        }
        benchmark::DoNotOptimize(crc);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}


}  // namespace

BENCHMARK(reader)->Name("DfwReader/16MiB_image")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_reference)->Name("ZlibInflateCrc/same_records")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    auto get = [&](const std::string& name) { return summary.real(name); };
    const double rd = get("DfwReader/16MiB_image"), ref = get("ZlibInflateCrc/same_records");
    if (rd > 0 && ref > 0)
        std::printf("reader %.1f MiB/s, zlib inflate + crc32 over the same records %.1f MiB/s: %.0f %% (at least 90 %%)\n",
                    16e3 / rd, 16e3 / ref, 100.0 * ref / rd);
    benchmark::Shutdown();
    return 0;
}
