// The library bindings' failures, with small stand-ins of the two
// libraries: each box's exact text, whether the program runs on, and the
// release of what was bound, in reverse order.
#include <gtest/gtest.h>

#include "controlpanel/TbMain.h"
#include "fake_libraries.h"
#include "ui/application.h"
#include "ui/dialog_script.h"

namespace {

using Calls = std::vector<std::string>;

TEST(TrayBinding, FailuresShowTheirBoxAndEndTheProgram) {
    ui::application();
    ui::set_application_title(kAppTitle);
    struct Case {
        const char* name;
        fakelibs::Results results;
        const wchar_t* box;  // nullptr: none
        Calls released;
    };
    const Calls all = {"dsm2_UnregisterCallback", "dsm2_wrapper_done", "dcif_UnregisterCallback", "dcif_Done"};
    const Case cases[] = {
        {"bound", {}, nullptr, all},
        {"init error", {.dcif_init = 1}, L"Dravik Core Interface Initialization FAILED. \r\nCommon Error #1", {}},
        // The library that answered with another version is let go at once.
        {"version", {.dcif_version = 0x04030601}, L"Dravik Core Interface has an invalid Version 4.3.6.1", {}},
        {"registration refused", {.dcif_register = 4},
         L"Register at Dravik Core Interface Callback FAILED. \r\nCallback already registered", {"dcif_Done"}},
        // Every product passed is served, so 3 means nothing was initialised.
        {"engine answers 3", {.dsm2_init = 3},
         L"DSP API Initialization FAILED. Error: DSM2_INIT_PID_UNSUPPORTED (#3).",
         {"dcif_UnregisterCallback", "dcif_Done"}},
        {"engine init fails", {.dsm2_init = 2}, L"DSP API Initialization FAILED. Error: DSM2_INIT_FAILED (#2).",
         {"dcif_UnregisterCallback", "dcif_Done"}},
        {"engine registration fails", {.dsm2_register = 5},
         L"DSP API Callback Registration FAILED. Error: DSM2_REG_CB_ERROR (#5).",
         {"dsm2_wrapper_done", "dcif_UnregisterCallback", "dcif_Done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakelibs::results() = c.results;
        ui::DialogScript script;
        if (c.box) {
            ui::ScriptedDialogs::Match m;
            m.caption = L"Dravik Vantor I Manager Error";
            m.text = c.box;
            m.icon = ui::DialogIcon::error;
            script.expect(m, ui::DialogResult{IDOK, {}});
        }
        fakelibs::calls().clear();
        auto form = std::make_unique<TfrmMain>();
        if (c.results.dcif_version != DCIF_VERSION) {
            EXPECT_EQ(fakelibs::calls(), (Calls{"dcif_Init", "dcif_Done"}));
        }
        EXPECT_EQ(bTerminate, c.box != nullptr) << "runs on";
        if (c.results.dcif_init == 0 && c.results.dcif_version == DCIF_VERSION) {
            ASSERT_TRUE(form->lstCards);
            // Without a card the state check ends the program too.
            form->CheckStates();
            EXPECT_TRUE(bTerminate);
        } else {
            EXPECT_FALSE(form->lstCards) << "no card lists without the core interface";
        }
        fakelibs::calls().clear();
        form.reset();
        EXPECT_EQ(fakelibs::calls(), c.released);
    }
    // The engine was asked for the seven products, packed as the product
    // information holds them.
    EXPECT_EQ(fakelibs::products(), (std::vector<uint32_t>{0x34393830, 0x34393831, 0x34393832, 0x34373830,
                                                            0x34373832, 0x38333230, 0x38313130}));
}

}  // namespace
