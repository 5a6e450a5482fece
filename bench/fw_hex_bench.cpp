// The firmware upload's Intel HEX record handler over the records of a
// 4 MiB image (the flash job not included), beside a memcpy of the same
// record text: the handler should reach at least 1/20 of memcpy's rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "firmware/fw_upload.h"

namespace {

constexpr size_t kImage = 4u << 20;

std::string Record(unsigned type, unsigned offset, const uint8_t* data, size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
    std::string r = text;
    unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        r += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return r + text;
}

struct Fixture {
    std::vector<std::string> records;
    std::string text;  // every record back to back
    std::vector<uint8_t> image;
    Fixture() {
        std::mt19937 g(11);
        image.resize(kImage);
        for (auto& b : image) b = static_cast<uint8_t>(g());
        for (size_t at = 0; at < kImage; at += 32) {
            if (at % 0x10000 == 0) {
                const uint8_t upper[2] = {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16)};
                records.push_back(Record(4, 0, upper, 2));
            }
            records.push_back(Record(0, at & 0xFFFF, image.data() + at, 32));
        }
        records.push_back(Record(1, 0, nullptr, 0));
        for (const auto& r : records) text += r;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void hex_handler(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<UCHAR> buffer(16u << 20, 0xFF);
    FW_UPLOAD up{};
    up.Image = buffer.data();
    up.ImageSize = static_cast<ULONG>(buffer.size());
    up.FileType = FW_FILE_HEX;
    for (auto _ : state) {
        up.Received = up.HexUpper = up.HexNext = 0;
        for (const auto& r : f.records)
            if (FwHexRecord(&up, reinterpret_cast<const UCHAR*>(r.data()), static_cast<ULONG>(r.size())) != 0)
                state.SkipWithError("record refused");
        benchmark::DoNotOptimize(buffer.data());
    }
    if (up.Received != kImage || std::memcmp(buffer.data(), f.image.data(), kImage) != 0)
        state.SkipWithError("the image differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void memcpy_reference(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> out(f.text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), f.text.data(), f.text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

}  // namespace

BENCHMARK(hex_handler)->Name("HexRecordHandler/4MiB_image")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_reference)->Name("Memcpy/same_text")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    const double hex = summary.real("HexRecordHandler/4MiB_image"), ref = summary.real("Memcpy/same_text");
    const double mib = static_cast<double>(fixture().text.size()) / (1u << 20);
    if (hex > 0 && ref > 0)
        std::printf("HEX handler %.1f MiB/s of record text, memcpy of the same text %.1f MiB/s: 1/%.1f (at least 1/20)\n",
                    mib * 1e3 / hex, mib * 1e3 / ref, hex / ref);
    benchmark::Shutdown();
    return 0;
}
