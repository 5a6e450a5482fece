// The software-component key, the handle quotas, the session thread and
// card tracking with the start of the manager application, against the
// simulated PC's registry, sessions and real processes.
#include <gtest/gtest.h>

#include "service/sesntfy.h"
#include "service/svcFNs.h"
#include "service/sysreq.h"
#include "shared/DvSwComp.h"
#include "shared/Exception.h"
#include "support/svc_fixture.h"

namespace {

using namespace svc_test;

// --- the software-component key ---

class SwCompTest : public SvcFixture {};

TEST_F(SwCompTest, NoComponentGivesEmptyDefaults) {
    TDvSwCompCfg cfg;
    // Init reports the missing component by its result and does not throw; the getters then answer
    // with 0 or empty text.
    EXPECT_FALSE(cfg.Init(DVSWCOMP_COMPONENT_ID, KEY_READ));
    EXPECT_EQ(cfg.State(), 0u);
    EXPECT_EQ(cfg.ManagerApp(), L"");
    EXPECT_EQ(cfg.FwFileName(L"4980"), L"");
    EXPECT_EQ(cfg.FwFilePath(), L"");
    cfg.SetState(5);  // no key: nothing happens
}

TEST_F(SwCompTest, FindsTheMatchingPresentDeviceAmongOthers) {
    using win32::devices::DeviceInstall;
    // Before ours: another component, one without a driver key, and ours
    // not present; only the last present one matches.
    DeviceInstall other = win32::devices::software_component(u"C:\\other.exe");
    // The instance ids differ, so the five installs are separate devices and not one that is
    // overwritten.
    other.instance_id = u"SWD\\DRIVERENUM\\A1";
    // The first driver value holds the component id that the search compares.
    other.driver_values[0].second = u"SWC\\VEN_1591&GUID_OTHER";
    ASSERT_FALSE(win32::devices::install(other).empty());
    DeviceInstall broken = win32::devices::software_component(u"C:\\broken.exe");
    broken.instance_id = u"SWD\\DRIVERENUM\\A2";
    ASSERT_FALSE(win32::devices::install(broken).empty());
    HKEY ik;
    // The device is installed complete and then loses the value that links it to its driver key.
    // The search has to pass over it and go on.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum\\SWD\\DRIVERENUM\\A2", 0,
                            KEY_ALL_ACCESS, &ik),
              ERROR_SUCCESS);
    RegDeleteValueW(ik, u"Driver");
    RegCloseKey(ik);
    DeviceInstall absent = win32::devices::software_component(u"C:\\absent.exe");
    absent.instance_id = u"SWD\\DRIVERENUM\\A3";
    // It matches in everything but presence, so this flag alone keeps it from being chosen.
    absent.present = false;
    ASSERT_FALSE(win32::devices::install(absent).empty());
    DeviceInstall lower = win32::devices::software_component(u"C:\\lower.exe");
    lower.instance_id = u"SWD\\DRIVERENUM\\A4";
    // The same id in lower case is not accepted: the comparison respects case. Were this device
    // chosen, ManagerApp below would give C:\lower.exe.
    lower.driver_values[0].second = u"swc\\ven_1591&guid_{f54e9431-5371-4679-b641-549827230ab3}";
    ASSERT_FALSE(win32::devices::install(lower).empty());

    // The firmware values carry the prefix FW_, which FwFileName adds to the code it is given:
    // "4780" reads FW_4780. DocFileName takes "Manual" as it stands.
    DeviceInstall ours = win32::devices::software_component(
        u"C:\\Program Files\\Dravik\\TavrinZX8m.exe",
        {{u"FW_4980", u"C:\\fw\\a\\zx4980.dfw"}, {u"FW_4780", u"C:\\fw\\b\\zx4780.dfw"}, {u"Manual", u"C:\\doc\\m.pdf"}});
    ours.instance_id = u"SWD\\DRIVERENUM\\A5";
    const std::u16string key = win32::devices::install(ours);

    TDvSwCompCfg cfg;
    ASSERT_TRUE(cfg.Init(DVSWCOMP_COMPONENT_ID, KEY_ALL_ACCESS));
    EXPECT_EQ(cfg.ManagerApp(), L"C:\\Program Files\\Dravik\\TavrinZX8m.exe");
    EXPECT_EQ(cfg.FwFileName(L"4780"), L"C:\\fw\\b\\zx4780.dfw");
    // The folder comes with its closing backslash.
    EXPECT_EQ(cfg.FwFilePath(), L"C:\\fw\\a\\");  // the first listed
    EXPECT_EQ(cfg.DocFileName(L"Manual"), L"C:\\doc\\m.pdf");
    EXPECT_EQ(cfg.State(), 0u);
    cfg.SetState(0x8001);
    // Read through the registry and not through cfg, which proves that the state was written to
    // this device's key.
    EXPECT_EQ(state_of(key), 0x8001u);
    EXPECT_EQ(cfg.State(), 0x8001u);
    cfg.Destroy();
    // After Destroy the object answers like one without a component, though it wrote 0x8001 just
    // before.
    EXPECT_EQ(cfg.State(), 0u);
}

TEST_F(SwCompTest, ReadOnlyKeyRefusesTheStateWrite) {
    install_component();
    TDvSwCompCfg cfg;
    ASSERT_TRUE(cfg.Init(DVSWCOMP_COMPONENT_ID, KEY_READ));
    // Reading rights are enough for Init, so the refusal appears at the write, as an exception.
    // Without any key the same call does nothing.
    EXPECT_THROW(cfg.SetState(1), Exception);
}

// --- handle quotas ---

class QuotaTest : public SvcFixture {
protected:
    // Far below the limit for the user quota, so the value would change if that quota were
    // checked.
    static constexpr DWORD kLow = 100;
};

TEST_F(QuotaTest, RaisesLowQuotasOnceAndLeavesMarkersUntilReboot) {
    // gdi_marker says whether a marker exists before the call, the two marked fields which exist
    // after it. A result of true means that nothing had to be raised and no restart is pending.
    struct Case {
        const char* what;
        std::optional<DWORD> gdi, user;
        bool gdi_marker;
        bool result;
        std::optional<DWORD> gdi_after, user_after;
        bool gdi_marked, user_marked;
    };
    // The cases sit at the edges: a user quota of 17999 becomes 18000 while 18000 stays, a GDI
    // quota of 10000 becomes 20000, and 50000 is not lowered. In the last case both quotas are
    // high enough and the marker alone turns the result to false.
    const Case cases[] = {
        {"both missing", std::nullopt, std::nullopt, false, false, 20000, 18000, true, true},
        {"gdi 10000", 10000, 18000, false, false, 20000, 18000, true, false},
        {"user 17999", 20000, 17999, false, false, 20000, 18000, false, true},
        {"user 18000 is enough", 20000, 18000, false, true, 20000, 18000, false, false},
        {"both high", 50000, 50000, false, true, 50000, 50000, false, false},
        {"marker of an earlier raise", 20000, 18000, true, false, 20000, 18000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Booting removes the volatile markers of the case before. The quotas survive a boot, so
        // they are set afresh afterwards.
        machine::registry::current()->boot();
        set_quotas(c.gdi, c.user);
        if (c.gdi_marker) {
            HKEY k;
            const std::u16string p = std::u16string(kQuotaKey) + u"\\GdiResPatched";
            // Volatile like a real marker, so that the boot further down removes it.
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &k, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(k);
        }
        EXPECT_EQ(CheckSysResources(capture), c.result);
        EXPECT_EQ(quota(u"GDIProcessHandleQuota"), c.gdi_after);
        EXPECT_EQ(quota(u"UserProcessHandleQuota"), c.user_after);
        EXPECT_EQ(marker(u"GdiResPatched"), c.gdi_marked);
        EXPECT_EQ(marker(u"HdlResPatched"), c.user_marked);
        // A second start in the same boot still asks for the restart.
        if (!c.result) {
            // The quotas are already raised by now, so the answer comes from the marker. The call
            // also shows that a null sink is accepted.
            EXPECT_FALSE(CheckSysResources(nullptr));
        }
        // After the reboot the raised values are in effect: nothing is written.
        machine::registry::current()->boot();
        EXPECT_TRUE(CheckSysResources(nullptr));
        EXPECT_FALSE(marker(u"GdiResPatched"));
        EXPECT_FALSE(marker(u"HdlResPatched"));
        // The raised value survived the reboot that removed the marker.
        EXPECT_EQ(quota(u"GDIProcessHandleQuota"), c.gdi_after);
    }
}

TEST_F(QuotaTest, RegistryFailuresRaiseNamingTheKey) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQuotaKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const std::u16string text = u"20000";
    // A text where a number is expected. The 12 bytes are five characters and the terminator at
    // two bytes each.
    RegSetValueExW(k, u"GDIProcessHandleQuota", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 12);
    RegSetValueExW(k, u"UserProcessHandleQuota", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kLow), 4);
    RegCloseKey(k);
    try {
        CheckSysResources(capture);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), L"SYSREQ: ERROR reading \"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\".");
    }
    // The user quota is still 100 and not 18000: the exception from the GDI value ended the call
    // first.
    EXPECT_EQ(quota(u"UserProcessHandleQuota"), kLow);  // the second check did not run
    // With the whole key gone the failure lies in reaching the key and not in a value's type, and
    // it is raised as an exception too.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kQuotaKey), ERROR_SUCCESS);
    EXPECT_THROW(CheckSysResources(nullptr), Exception);
}

// --- the session thread ---

struct Recorder {
    // Calls arrive on the session thread while the test polls size(), so both take this lock.
    std::mutex m;
    std::vector<std::tuple<int, int32_t, uintptr_t>> calls;
    // Static because the module takes a plain function; the object comes back through the first
    // argument, as registered.
    static void cb(void* self, TWtsSessionChangeEv ev, int32_t session, uintptr_t ref) {
        auto* r = static_cast<Recorder*>(self);
        std::lock_guard g(r->m);
        r->calls.emplace_back(ev, session, ref);
    }
    // Leaves self alone, so a call of this one does not show in the recorder.
    static void thrower(void*, TWtsSessionChangeEv, int32_t, uintptr_t) { throw Exception(L"client failed"); }
    size_t size() {
        std::lock_guard g(m);
        return calls.size();
    }
};

class SesNtfyTest : public SvcFixture {};

TEST_F(SesNtfyTest, LifecycleDeliversLockAndUnlockToEachRegistration) {
    sesntfy_Done();  // without a thread: nothing
    EXPECT_FALSE(sesntfy_RegisterCallback({}));
    // A null sink is refused and no thread is made, unlike CheckSysResources, which takes one.
    EXPECT_FALSE(sesntfy_Init(nullptr));
    EXPECT_EQ(sesntfy_Thread(), nullptr);
    ASSERT_TRUE(sesntfy_Init(capture));
    TSesNtfyThread* t = sesntfy_Thread();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->Registered());
    // A second Init succeeds and keeps the thread. The calls are not counted: the single
    // sesntfy_Done at the end is enough to end it.
    ASSERT_TRUE(sesntfy_Init(capture));
    EXPECT_EQ(sesntfy_Thread(), t);  // no second thread

    Recorder r;
    const TSesNtfyClientInfo client{{&r, Recorder::cb}, false, 42};
    ASSERT_TRUE(sesntfy_RegisterCallback(client));
    // Registering the same client twice makes two entries, so one event calls it twice.
    ASSERT_TRUE(sesntfy_RegisterCallback(client));
    TSesNtfyClientInfo other_ref = client;
    other_ref.CbRef = 43;
    // The reference number is part of the match: 43 finds no entry registered with 42, and both
    // stay.
    EXPECT_FALSE(sesntfy_UnRegisterCallback(other_ref));
    EXPECT_EQ(t->ClientCount(), 2u);

    ASSERT_TRUE(win32::sessions::lock());
    ASSERT_TRUE(eventually([&] { return r.size() == 2; }));
    // Removes one of the two equal entries. The lock gave two calls and the unlock adds one, which
    // makes three.
    ASSERT_TRUE(sesntfy_UnRegisterCallback(client));
    ASSERT_TRUE(win32::sessions::unlock());
    ASSERT_TRUE(eventually([&] { return r.size() == 3; }));
    // The wait above ends as soon as the third call is in; this pause gives a surplus fourth one
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.calls, (std::vector<std::tuple<int, int32_t, uintptr_t>>{
                           {WTS_EV_SESSION_LOCK, 1, 42}, {WTS_EV_SESSION_LOCK, 1, 42}, {WTS_EV_SESSION_UNLOCK, 1, 42}}));
    EXPECT_TRUE(logged(L"ProcessMessages: WM_WTSSESSION_CHANGE wParam: 7 lParam: 1."));

    // The registration that is left holds a pointer to r, so the thread must end before r goes out
    // of scope.
    sesntfy_Done();
    EXPECT_EQ(sesntfy_Thread(), nullptr);
    EXPECT_FALSE(sesntfy_RegisterCallback(client));
    EXPECT_FALSE(sesntfy_UnRegisterCallback(client));
}

TEST_F(SesNtfyTest, AfterAnExceptionEndedTheLoopRegisteringAnswersFalse) {
    ASSERT_TRUE(sesntfy_Init(capture));
    TSesNtfyThread* t = sesntfy_Thread();
    Recorder r;
    const TSesNtfyClientInfo bad{{&r, Recorder::thrower}, false, 0};
    const TSesNtfyClientInfo good{{&r, Recorder::cb}, false, 0};
    // The order matters: the throwing client is called first, and its exception ends the loop
    // before the second client is reached, so the recorder stays empty.
    ASSERT_TRUE(sesntfy_RegisterCallback(bad));
    ASSERT_TRUE(sesntfy_RegisterCallback(good));
    ASSERT_TRUE(win32::sessions::lock());
    // Once the thread has ended its log text is complete, so the next check needs no polling.
    ASSERT_EQ(WaitForSingleObject(t->Handle(), 2000), WAIT_OBJECT_0);  // the loop ended, the thread too
    EXPECT_TRUE(logged(L"Thread.Execute: EXCEPTION in HandleMessages - client failed"));
    EXPECT_EQ(r.size(), 0u);
    // The thread object is still the unit's; its list is gone.
    EXPECT_EQ(sesntfy_Thread(), t);
    EXPECT_FALSE(sesntfy_RegisterCallback(good));
    EXPECT_FALSE(sesntfy_UnRegisterCallback(good));
    // Still needed after the thread has died by itself, since this call is what releases the
    // object and clears the pointer.
    sesntfy_Done();
    EXPECT_EQ(sesntfy_Thread(), nullptr);
}

TEST_F(SesNtfyTest, SynchronousClientsRunOnTheMainThreadWhenItSynchronises) {
    ASSERT_TRUE(sesntfy_Init(capture));
    Recorder r;
    // The true makes this client synchronous: its call is held back until the main thread asks for
    // it.
    ASSERT_TRUE(sesntfy_RegisterCallback({{&r, Recorder::cb}, true, 7}));
    ASSERT_TRUE(win32::sessions::lock());
    ASSERT_TRUE(eventually([&] {
        // Without this call in the loop the recorder would stay empty and the wait would run out.
        // The held-back call runs inside it, on this thread.
        sesntfy_CheckSynchronize();
        return r.size() == 1;
    }));
    EXPECT_EQ(std::get<0>(r.calls[0]), WTS_EV_SESSION_LOCK);
    EXPECT_EQ(std::get<2>(r.calls[0]), 7u);
    sesntfy_Done();
}

}  // namespace
