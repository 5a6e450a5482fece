// The service module: start-up on virtual time, its "State" outcomes, the
// stop path, and pause and continue, run on the framework's service thread.
#include <gtest/gtest.h>

#include "service/DvAudioService.h"
#include "service/svcFNs.h"
#include "support/svc_fixture.h"

namespace {

using namespace svc_test;

// The notification unit with one step failing.
TSesNtfyPort ThreadNotStarted() {
    TSesNtfyPort p;
    p.Init = [](TLogProc) { return false; };
    return p;
}
TSesNtfyPort RegistrationRefused() {
    TSesNtfyPort p;
    p.RegisterCallback = [](const TSesNtfyClientInfo&) { return false; };
    return p;
}

class ModuleTest : public SvcFixture {
protected:
    // Runs the module's service thread; statuses are recorded.
    void start(TDvAudioService& s) {
        thread_ = std::thread([&] {
            s.Run([this](const SERVICE_STATUS& st) {
                std::lock_guard g(m_);
                states_.push_back(st.dwCurrentState);
            });
            done_ = true;
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool running(TDvAudioService& s) { return s.RunState() == rsRunning && s.Status() == SERVICE_RUNNING; }
    std::vector<DWORD> states() {
        std::lock_guard g(m_);
        return states_;
    }
    void TearDown() override {
        join();
        SvcFixture::TearDown();
    }

    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::vector<DWORD> states_;
};

TEST_F(ModuleTest, KeyAtTenSecondsLowGdiQuotaOneCardThenStop) {
    VirtualTime vt;
    set_quotas(10000, 18000);
    core_.present = {{0x10, card("ZX8 4980", product("4980"))}};
    TDvAudioService s;
    EXPECT_EQ(s.Name, L"tavrinzx8svc");
    start(s);
    std::u16string key;
    VirtualTime::run(10000, 100, [&](int t) {
        if (t == 10000 - 100) key = install_component();
    });
    // The start-up ends on the next retry.
    for (int i = 0; i < 50 && !running(s); ++i) VirtualTime::run(100);
    ASSERT_TRUE(eventually([&] { return running(s); }));
    ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));

    int retries = -1;
    {
        std::lock_guard g(log_lock());
        for (const auto& l : log_lines())
            if (l.rfind(L"Init: GetConfig SUCCESS. Retries ", 0) == 0) retries = std::stoi(l.substr(33));
    }
    EXPECT_GE(retries, 18);
    EXPECT_LE(retries, 21);
    EXPECT_EQ(state_of(key), 0x8001u);
    EXPECT_EQ(quota(u"GDIProcessHandleQuota"), 20000u);
    EXPECT_TRUE(marker(u"GdiResPatched"));
    EXPECT_EQ(quota(u"UserProcessHandleQuota"), 18000u);
    EXPECT_FALSE(marker(u"HdlResPatched"));
    EXPECT_EQ(svcManagerApp(), base::to_wide(app_.string()));
    const auto procs = listed();
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs[0].session, WTSGetActiveConsoleSessionId());
    EXPECT_EQ(procs[0].image, base::to_u16(app_.string()));
    EXPECT_EQ(SupportedCardCount(), 1);

    // Pause and continue change the run state only.
    s.Controller(SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(eventually([&] { return s.RunState() == rsPaused && s.Status() == SERVICE_PAUSED; }));
    core_.raise(0x11, dcifev_pnp_AddHw, card("ZX8 4780", product("4780")));
    EXPECT_EQ(SupportedCardCount(), 2);
    s.Controller(SERVICE_CONTROL_CONTINUE);
    ASSERT_TRUE(eventually([&] { return running(s); }));

    s.Controller(SERVICE_CONTROL_STOP);
    join();
    EXPECT_EQ(s.RunState(), rsStopped);
    EXPECT_EQ(states().back(), SERVICE_STOPPED);
    EXPECT_EQ(core_.unregistrations.load(), 1);
    EXPECT_EQ(core_.dones.load(), 1);
    EXPECT_EQ(sesntfy_Thread(), nullptr);
    EXPECT_EQ(SupportedCardCount(), 0);
    EXPECT_EQ(s.Config(), nullptr);
    // Nobody listens any more: a new logon starts nothing.
    end_listed();
    ASSERT_TRUE(win32::sessions::logoff());
    ASSERT_TRUE(win32::sessions::logon());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(listed().empty());
}

TEST_F(ModuleTest, StartUpOutcomes) {
    struct Case {
        const char* what;
        int init_result;
        int register_result;
        bool gdi_as_text;
        bool key_present;
        std::optional<DWORD> state;  // nullopt: the service ends without writing
        std::optional<TSesNtfyPort> sesntfy = std::nullopt;
    };
    const Case cases[] = {
        {"all steps succeed", DCIF_OK, DCIF_OK, false, true, 0x8000},
        {"library init error", -5, DCIF_OK, false, true, 0x80010000},
        {"library refuses the callback", DCIF_OK, -3, false, true, 0x80010000},
        {"exception in the quota check", DCIF_OK, DCIF_OK, true, true, 0x80080000},
        {"the key never appears", DCIF_OK, DCIF_OK, false, false, std::nullopt},
        {"session thread not started", DCIF_OK, DCIF_OK, false, true, 0x80020000, ThreadNotStarted()},
        {"session registration refused", DCIF_OK, DCIF_OK, false, true, 0x80040000, RegistrationRefused()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualTime vt;
        machine::registry::set_current(machine::registry::Store::open_memory());
        win32::sessions::boot();
        set_quotas(30000, 30000);
        if (c.gdi_as_text) {
            HKEY k;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQuotaKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
            const std::u16string text = u"30000";
            RegSetValueExW(k, u"GDIProcessHandleQuota", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 12);
            RegCloseKey(k);
        }
        svcSetSesNtfyPort(c.sesntfy ? &*c.sesntfy : nullptr);
        core_.init_result = c.init_result;
        core_.register_result = c.register_result;
        core_.present = {{0x20, card("ZX8 8110", product("8110"))}};
        // Without the key: a component that is not present, whose "State" must stay.
        const std::u16string key = install_component(c.key_present);
        if (!c.key_present) {
            const DWORD v = 0x1234;
            HKEY k;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
            RegSetValueExW(k, u"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
            RegCloseKey(k);
        }
        {
            TDvAudioService s;
            states_.clear();
            done_ = false;
            start(s);
            if (c.state) {
                VirtualTime::run(200);
                ASSERT_TRUE(eventually([&] { return running(s); }));
                EXPECT_EQ(state_of(key), c.state);
                // The session thread runs whatever the core interface did;
                // an exception ends the start-up before it.
                const bool thread_started = !c.gdi_as_text && !(c.sesntfy && c.sesntfy->Init != sesntfy_Init);
                EXPECT_EQ(sesntfy_Thread() != nullptr, thread_started);
                // A new logon starts the program only when the card is
                // tracked and the session handler registered.
                const bool tracked = c.init_result == DCIF_OK && c.register_result == DCIF_OK && !c.gdi_as_text;
                EXPECT_EQ(SupportedCardCount(), tracked ? 1 : 0);
                const bool starts = tracked && !c.sesntfy;
                end_listed();
                ASSERT_TRUE(win32::sessions::logoff());
                ASSERT_TRUE(win32::sessions::logon());
                for (int i = 0; i < 50 && listed().empty(); ++i) VirtualTime::run(20, 10);
                EXPECT_EQ(listed().size(), starts ? 1u : 0u);
                s.Controller(SERVICE_CONTROL_SHUTDOWN);
                join();
                EXPECT_EQ(s.RunState(), rsShutDown);
            } else {
                VirtualTime::run(29000, 500);
                EXPECT_EQ(s.Status(), SERVICE_RUNNING);  // still retrying
                // A loaded machine lags behind virtual time: advance until the service ends.
                for (int i = 0; i < 3000 && !done_; ++i) VirtualTime::run(100);
                join();
                EXPECT_TRUE(logged(L"ServiceExecute: Init FAILED."));
                EXPECT_EQ(state_of(key), 0x1234u);
                EXPECT_FALSE(s.Controller(SERVICE_CONTROL_STOP));  // the service is gone
            }
            EXPECT_EQ(states().back(), SERVICE_STOPPED);
        }
        EXPECT_EQ(sesntfy_Thread(), nullptr);
        svcSetSesNtfyPort(nullptr);
        end_listed();
    }
}

}  // namespace
