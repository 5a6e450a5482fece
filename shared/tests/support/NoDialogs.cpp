// No test of this binary may wait on a real dialog: every dialog that a
// test did not script fails it.
#include <gtest/gtest.h>

#include <memory>

#include "ui/dialogs.h"

namespace {

class NoDialogs : public ::testing::Environment {
public:
    void SetUp() override {
        script_ = std::make_unique<ui::ScriptedDialogs>([](const std::string& m) { ADD_FAILURE() << m; });
    }
    void TearDown() override { script_.reset(); }

private:
    std::unique_ptr<ui::ScriptedDialogs> script_;
};

[[maybe_unused]] ::testing::Environment* const kNoDialogs = ::testing::AddGlobalTestEnvironment(new NoDialogs);

}  // namespace
