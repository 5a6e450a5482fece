// The tray program's start on the in-process machine: the software
// component with the service's state, cards plugged by model or
// configuration, dialogs answered by script, and the GUI thread pumped on
// the machine clock until the program shows what a case waits for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "base/text.h"
#include "controlpanel/CardIfc.h"
#include "controlpanel/TbMain.h"
#include "shared/DvSwComp.h"
#include "testmachine/machine.h"
#include "ui/application.h"
#include "ui/dialog_script.h"
#include "ui/message_loop.h"
#include "win32/devinst.h"
#include "win32/registry.h"
#include "win32/shutdown.h"
#include "win32/wait.h"

namespace cptest {

class TrayMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ui::application();
        ui::set_application_title(kAppTitle);
        win32::clear_shutdown_requests();
        SetServiceState(1);
    }
    void TearDown() override {
        program_.reset();
        EXPECT_EQ(m_.shutdown(), "");
    }

    // The software component as the service leaves it, with its "State".
    void SetServiceState(DWORD state) {
        if (!component_) {
            ASSERT_FALSE(win32::devices::install(
                             win32::devices::software_component(u"C:\\Program Files\\Dravik\\TavrinZX8m.exe"))
                             .empty());
            component_ = true;
        }
        TDvSwCompCfg cfg;
        ASSERT_TRUE(cfg.Init(DVSWCOMP_COMPONENT_ID, KEY_ALL_ACCESS));
        cfg.SetState(state);
    }
    // A card's load-only setting, read at its next start.
    static void SetCardValue(unsigned card, const char16_t* name, DWORD value) {
        const std::u16string key =
            u"SYSTEM\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\card" + base::to_u16(std::to_wstring(card));
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }

    // Steps 1 to 5 of the start.
    bool Start() {
        program_ = std::make_unique<TTrayProgram>();
        return program_->Start();
    }
    TfrmMain* Form() const { return program_ ? program_->Form() : nullptr; }

    // Runs the GUI thread's messages until pred holds (10 s of machine time).
    static bool PumpUntil(const std::function<bool()>& pred, int ms = 10000) {
        for (int t = 0; t < ms; t += 2) {
            ui::process_messages();
            if (pred()) return true;
            Sleep(2);
        }
        ui::process_messages();
        return pred();
    }
    // fn on a thread of its own while the GUI thread runs its messages (a
    // removal waits for the program's handling of it); fn's result.
    static long WhilePumping(const std::function<long()>& fn) {
        std::atomic<bool> done{false};
        long result = 0;
        std::thread t([&] {
            result = fn();
            done = true;
        });
        PumpUntil([&] { return done.load(); }, 60000);
        t.join();
        return result;
    }
    static ui::ScriptedDialogs::Match ErrorBoxMatch(std::wstring text) {
        ui::ScriptedDialogs::Match m;
        m.caption = std::wstring(kAppTitle) + L" Error";
        m.text = std::move(text);
        m.icon = ui::DialogIcon::error;
        return m;
    }
    // The names of the cards of a list, in its order.
    static std::vector<std::wstring> Names(const std::vector<TCardInst*>* list) {
        std::vector<std::wstring> out;
        if (list)
            for (TCardInst* c : *list) out.push_back(cardifc::Name(*c->CardIfc()));
        return out;
    }

    testmachine::Machine m_;
    ui::DialogScript dialogs_;
    std::unique_ptr<TTrayProgram> program_;
    bool component_ = false;
};

}  // namespace cptest
