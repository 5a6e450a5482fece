// Replays a seed corpus through a fuzz target's entry point, so that the
// ordinary (and sanitizer) builds run every fuzz target's seeds as a test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    size_t count = 0;
    // The empty input and a few degenerate ones always run.
    const uint8_t zero[16] = {};
    LLVMFuzzerTestOneInput(zero, 0);
    LLVMFuzzerTestOneInput(zero, 1);
    LLVMFuzzerTestOneInput(zero, sizeof zero);
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path root(argv[i]);
        if (!std::filesystem::exists(root)) {
            std::fprintf(stderr, "corpus %s missing\n", argv[i]);
            return 1;
        }
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(root)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(root))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(root);
        }
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), {});
            LLVMFuzzerTestOneInput(buf.data(), buf.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
