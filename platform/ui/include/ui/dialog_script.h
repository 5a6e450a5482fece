// ScriptedDialogs for GoogleTest: an unexpected dialog, and an expected one
// that never came, fail the current test with the dialog's text.
#pragma once

#include <gtest/gtest.h>

#include "ui/dialogs.h"

namespace ui {

class DialogScript : public ScriptedDialogs {
public:
    DialogScript() : ScriptedDialogs([](const std::string& m) { ADD_FAILURE() << m; }) {}
    ~DialogScript() override {
        if (pending() != 0) ADD_FAILURE() << pending() << " expected dialog(s) never shown";
    }
};

}  // namespace ui
