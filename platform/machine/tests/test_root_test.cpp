// Under ctest every test has a fresh machine root of its own, and a test
// that forgets to name one (or drops ZX8_MACHINE) still cannot reach the
// user's machine below ~/.local/state.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/machine_root.h"
#include "machine/registry.h"

namespace {

namespace fs = std::filesystem;

// The user's real state folder, from the password database (not $HOME).
fs::path RealStateFolder() {
    const passwd* pw = getpwuid(getuid());
    return fs::path(pw && pw->pw_dir ? pw->pw_dir : "/nonexistent") / ".local" / "state";
}

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path p = fs::weakly_canonical(path), f = fs::weakly_canonical(folder);
    auto [fe, pe] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return fe == f.end();
}

TEST(TestRoot, EveryTestGetsAFreshRootAndTheDefaultRootStaysOutOfTheUsersState) {
    if (!std::getenv("ZX_UNDER_CTEST")) GTEST_SKIP() << "run through ctest";
    const char* given = std::getenv(base::kMachineRootEnv);
    ASSERT_TRUE(given && *given) << "ctest set no ZX8_MACHINE";
    const fs::path root = given;
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root)) << "the root is not fresh";
    EXPECT_FALSE(Inside(root, RealStateFolder())) << root;
    EXPECT_EQ(base::machine_root(), root);

    // A test that drops the variable falls back to the default root, which
    // lies in the test's own folder too; the registry lands there.
    const std::string saved = given;
    ::unsetenv(base::kMachineRootEnv);
    const fs::path fallback = base::machine_root();
    machine::registry::set_current(nullptr);
    const NTSTATUS st = machine::registry::current()->flush();
    const fs::path db = machine::registry::Store::default_path();
    machine::registry::set_current(nullptr);
    ::setenv(base::kMachineRootEnv, saved.c_str(), 1);
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_FALSE(Inside(fallback, RealStateFolder())) << fallback;
    EXPECT_TRUE(Inside(fallback, root.parent_path())) << fallback;
    EXPECT_TRUE(fs::exists(db)) << db;
    EXPECT_TRUE(Inside(db, root.parent_path())) << db;
}

}  // namespace
