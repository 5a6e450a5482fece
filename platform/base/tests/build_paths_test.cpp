#include "base/build_paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(BuildPaths, TheBuildsFileNamesTheCheckoutAndAnUnknownNameIsNone) {
    const char* source = base::find_build_path("ZX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(fs::exists(fs::path(source) / "platform/base/include/base/build_paths.h")) << source;
    EXPECT_EQ(base::build_path("ZX_SOURCE_DIR"), source);
    EXPECT_EQ(base::find_build_path("ZX_NO_SUCH_PATH"), nullptr);
    EXPECT_EXIT(base::build_path("ZX_NO_SUCH_PATH"), testing::ExitedWithCode(2), "names no path for ZX_NO_SUCH_PATH");
}

// Run by the case below in a copy of this program: what the lookups give.
TEST(BuildPaths, DISABLED_Print) {
    for (const char* name : {"ZX_A", "ZX_B", "ZX_C"}) {
        const char* p = base::find_build_path(name);
        std::printf("%s=[%s]\n", name, p ? p : "none");
    }
    std::fflush(stdout);
    base::build_path("ZX_C");
}

// A copy of this program run in `dir`: its output and exit code.
std::pair<std::string, int> RunCopy(const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file("/proc/self/exe", dir / "copy", fs::copy_options::overwrite_existing);
    const std::string cmd =
        (dir / "copy").string() + " --gtest_filter=BuildPaths.DISABLED_Print --gtest_also_run_disabled_tests 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {"", -1};
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The nearest file above the program holds; a malformed line is skipped;
// with no file, a required path ends the program naming what is missing.
TEST(BuildPaths, TheNearestFileAboveTheProgramHoldsThePaths) {
    const fs::path top = fs::temp_directory_path() / ("zx-build-paths-" + std::to_string(getpid()));
    fs::remove_all(top);
    fs::create_directories(top / "a" / "b");
    std::ofstream(top / base::kBuildPathsFile) << "ZX_A=/far\nZX_C=/c\n";
    std::ofstream(top / "a" / base::kBuildPathsFile) << "ZX_A=/near/x=y\nmalformed\n=/nameless\nZX_B=\n";

    auto [out, code] = RunCopy(top / "a" / "b");
    EXPECT_NE(out.find("ZX_A=[/near/x=y]\nZX_B=[]\nZX_C=[none]\n"), std::string::npos) << out;
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("a/build-paths names no path for ZX_C"), std::string::npos) << out;

    fs::remove(top / "a" / base::kBuildPathsFile);
    fs::remove(top / base::kBuildPathsFile);
    std::tie(out, code) = RunCopy(top / "a" / "b");
    EXPECT_NE(out.find("ZX_A=[none]\n"), std::string::npos) << out;
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("no \"build-paths\" file in its folder or above it, so no path for ZX_C"), std::string::npos)
        << out;
    fs::remove_all(top);
}

}  // namespace
