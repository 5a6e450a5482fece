// Paths the build places (its programs, the source tree's data folders),
// found at run time so that no compiled object carries the checkout's path.
#pragma once

#include <filesystem>
#include <string_view>

namespace base {

// The file, written by the build at the top of its tree, that holds one
// "NAME=path" line per path.
inline constexpr const char* kBuildPathsFile = "build-paths";

// The path named `name` in the build-paths file of the running program's
// folder or the nearest folder above it; nullptr when there is none.
// The text lives as long as the process.
const char* find_build_path(const char* name);

// find_build_path, or the process ends with a message naming `name` and
// the program when the path cannot be found.
const char* build_path(const char* name);

// The file `relative` in the folder build_path(dir_name) names.
std::filesystem::path build_file(const char* dir_name, std::string_view relative);

}  // namespace base
