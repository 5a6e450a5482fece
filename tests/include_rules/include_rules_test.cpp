#include "include_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/build_paths.h"

namespace fs = std::filesystem;

namespace {

std::string listing(const std::vector<layout::IncludeViolation>& vs) {
    std::string s;
    for (const auto& v : vs) s += layout::describe(v) + "\n";
    return s;
}

TEST(IncludeRules, NoDeliverableIncludesAPosixOrStandInHeader) {
    const auto found = layout::find_include_violations(base::build_path("ZX_SOURCE_DIR"));
    EXPECT_TRUE(found.empty()) << listing(found);
}

// A tiny source tree: the three umbrellas, a few stand-in headers, and one
// deliverable source whose includes are the case's.
class FakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("include-rules-" + std::to_string(std::random_device{}()));
        write("platform/win32/include/windows.h", "#pragma once\n#include \"win32/registry.h\"\n");
        write("platform/win32/include/win32/registry.h", "#include \"machine/registry_defs.h\"\n");
        write("platform/kernel/include/wdm.h", "#include \"kernel/ke.h\"\n#include \"base/types.h\"\n");
        write("platform/kernel/include/kernel/ke.h", "");
        write("platform/kernel/include/kernel/pool_control.h", "");
        write("platform/base/include/base/types.h", "");
        write("platform/base/include/base/machine_root.h", "");
        write("platform/portcls/include/portcls.h", "#include <wdm.h>\n");
        write("platform/machine/include/machine/registry_defs.h", "");
        write("platform/asiosdk/include/asiosdk/asio.h", "");
        write("platform/asiosdk/include/asiosdk/registration.h", "");
        write("platform/ui/include/ui/dialogs.h", "");
        write("sim/testmachine/include/testmachine/machine.h", "");
        write("service/src/own.h", "");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }

    fs::path root_;
};

TEST_F(FakeTree, EachIncludeIsJudged) {
    struct Case {
        const char* include;
        const char* reason;  // nullptr: allowed
    };
    const Case cases[] = {
        {"#include <windows.h>", nullptr},
        {"#include <wdm.h>", nullptr},
        {"#include <portcls.h>", nullptr},
        {"#include \"win32/registry.h\"", nullptr},  // named by an umbrella
        {"#include \"base/types.h\"", nullptr},
        {"#include \"asiosdk/asio.h\"", nullptr},
        {"#include \"ui/dialogs.h\"", nullptr},
        {"#include \"own.h\"", nullptr},
        {"#include <vector>", nullptr},
        {"#include <QWidget>", nullptr},
        {"#include <zlib.h>", nullptr},
        {"#include <unistd.h>", "POSIX header"},
        {"#include <sys/stat.h>", "POSIX header"},
        {"  #  include <pthread.h>", "POSIX header"},
        {"#include <fcntl.h>", "POSIX header"},
        {"#include <dlfcn.h>", "POSIX header"},
        {"#include \"machine/registry_defs.h\"", "stand-in header"},  // reached only through a member
        {"#include \"kernel/pool_control.h\"", "stand-in header"},
        {"#include \"base/machine_root.h\"", "stand-in header"},
        {"#include \"asiosdk/registration.h\"", "stand-in header"},
        {"#include \"testmachine/machine.h\"", "stand-in header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include);
        write("service/src/planted.cpp", std::string("// a source\n") + c.include + "\n");
        const auto found = layout::find_include_violations(root_);
        if (!c.reason) {
            EXPECT_TRUE(found.empty()) << listing(found);
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << listing(found);
        EXPECT_EQ(found[0].file, "service/src/planted.cpp");
        EXPECT_EQ(found[0].line, 2);
        EXPECT_EQ(found[0].reason, c.reason);
    }
}

TEST_F(FakeTree, EveryDeliverableIsCheckedButNotItsTests) {
    for (const std::string& d : layout::kDeliverables) write(d + "/src/a.cpp", "#include <unistd.h>\n");
    write("driver/tests/t.cpp", "#include <unistd.h>\n#include \"testmachine/machine.h\"\n");
    write("asio/src/tests/t.cpp", "#include <unistd.h>\n");
    write("sim/card/src/c.cpp", "#include <unistd.h>\n");
    const auto found = layout::find_include_violations(root_);
    ASSERT_EQ(found.size(), layout::kDeliverables.size()) << listing(found);
    for (const auto& v : found) EXPECT_TRUE(v.file.ends_with("/src/a.cpp")) << layout::describe(v);
}

}  // namespace
