// A throw-away machine root and description for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine/description.h"
#include "win32/security.h"

namespace win32_test {

class MachineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-win32-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("ZX8_MACHINE", root_.c_str(), 1);
        describe("");
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        ::unsetenv("ZX8_MACHINE");
        machine::set_description(machine::Description{});
        win32::reset_process_token();
    }
    // Boots the description from machine.ini text (the token follows it).
    void describe(const std::string& ini) {
        machine::set_description(machine::Description::parse(ini));
        win32::reset_process_token();
    }
    std::filesystem::path root_;
};

}  // namespace win32_test
