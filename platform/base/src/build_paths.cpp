#include "base/build_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace base {
namespace {

struct BuildPaths {
    std::filesystem::path file;  // empty when no folder above the program has one
    std::map<std::string, std::string, std::less<>> paths;
};

BuildPaths load() {
    BuildPaths b;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return b;
    for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const auto candidate = dir / kBuildPathsFile;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            b.file = candidate;
            break;
        }
        if (dir == dir.root_path()) break;
    }
    if (b.file.empty()) return b;
    std::ifstream in(b.file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        b.paths.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return b;
}

const BuildPaths& build_paths() {
    static const BuildPaths* b = new BuildPaths(load());  // outlives static destructors
    return *b;
}

}  // namespace

const char* find_build_path(const char* name) {
    const auto& paths = build_paths().paths;
    const auto it = paths.find(std::string_view(name));
    return it == paths.end() ? nullptr : it->second.c_str();
}

const char* build_path(const char* name) {
    if (const char* p = find_build_path(name)) return p;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto& file = build_paths().file;
    if (file.empty())
        std::fprintf(stderr, "%s: no \"%s\" file in its folder or above it, so no path for %s\n", exe.c_str(),
                     kBuildPathsFile, name);
    else
        std::fprintf(stderr, "%s: %s names no path for %s\n", exe.c_str(), file.c_str(), name);
    std::exit(2);
}

std::filesystem::path build_file(const char* dir_name, std::string_view relative) {
    return std::filesystem::path(build_path(dir_name)) / relative;
}

}  // namespace base
