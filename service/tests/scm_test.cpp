// The service control manager runs the real service program: start at
// boot as a process with its control channel, pause, continue and stop
// through the framework's request loop, status reported back.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "machine/hostchannel.h"
#include "simhost/services.h"
#include "support/svc_fixture.h"
#include "base/build_paths.h"

namespace {

using namespace svc_test;

class ScmTest : public SvcFixture {};

TEST_F(ScmTest, AutomaticServiceRunsAsAProcessAndStopsOnRequest) {
    // The service process shares the machine's registry file.
    machine::registry::set_current(machine::registry::Store::open_file(root_ / "registry.db"));
    win32::sessions::boot();
    set_quotas(30000, 30000);
    const std::u16string key = install_component();
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\tavrinzx8svc", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_AUTO_START;
    const std::u16string image = base::to_u16(base::build_path("SVC_SERVICE_PROGRAM"));
    RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(k, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4);
    RegSetValueExW(k, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>((image.size() + 1) * 2));
    RegCloseKey(k);

    sim::ServiceManager scm;
    const auto started = scm.start_automatic();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].started) << started[0].error;
    ASSERT_TRUE(scm.wait_state(u"tavrinzx8svc", SERVICE_RUNNING, std::chrono::seconds(20)));
    const DWORD pid = scm.process_id(u"TAVRINZX8SVC");
    ASSERT_NE(pid, 0u);
    DWORD session = 9;
    ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
    EXPECT_EQ(session, 0u);
    // Its outcome: the core-interface library connected (no card is
    // present), the start-up done.
    ASSERT_TRUE(eventually([&] { return state_of(key) == 0x00008000u; })) << std::hex << state_of(key).value_or(0);

    std::string error;
    EXPECT_FALSE(scm.start(u"tavrinzx8svc", &error));
    EXPECT_EQ(error, "already running");
    ASSERT_TRUE(scm.control(u"tavrinzx8svc", SERVICE_CONTROL_PAUSE));
    ASSERT_TRUE(scm.wait_state(u"tavrinzx8svc", SERVICE_PAUSED, std::chrono::seconds(10)));
    ASSERT_TRUE(scm.control(u"tavrinzx8svc", SERVICE_CONTROL_CONTINUE));
    ASSERT_TRUE(scm.wait_state(u"tavrinzx8svc", SERVICE_RUNNING, std::chrono::seconds(10)));
    ASSERT_TRUE(scm.control(u"tavrinzx8svc", SERVICE_CONTROL_STOP));
    ASSERT_TRUE(scm.wait_state(u"tavrinzx8svc", SERVICE_STOPPED, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return scm.process_id(u"tavrinzx8svc") == 0; }));
    EXPECT_TRUE(eventually([] { return listed().empty(); }));  // the process ended
    EXPECT_FALSE(scm.control(u"tavrinzx8svc", SERVICE_CONTROL_STOP));
    EXPECT_FALSE(scm.start(u"nosuch", &error));
    EXPECT_EQ(error, "no such service");
}

}  // namespace

namespace {

using namespace svc_test;

// A message as printf escapes.
std::string escaped(const std::vector<std::byte>& message) {
    std::string r;
    char b[8];
    for (std::byte c : message) {
        std::snprintf(b, sizeof b, "\\%03o", unsigned(c));
        r += b;
    }
    return r;
}

// The service's hello, as the dispatcher says it.
std::string hello() {
    const hostproto::Hello h = hostproto::hello_of(hostproto::Role::service);
    return escaped(hostproto::encode(uint16_t(hostproto::Type::service_hello), 1, {hostproto::bytes_of(h)}));
}

// A status message: type 0x10, the state, the controls it accepts, nothing
// else.
std::string record(int state, int accepted = 0) {
    const SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, DWORD(state), DWORD(accepted), 0, 0, 0, 0};
    return escaped(hostproto::encode(uint16_t(hostproto::Type::service_status), 0, {hostproto::bytes_of(s)}));
}

// Shell lines: the manager's answer to the hello (read and dropped), and
// the code of the next control message (its record after the header).
const char* kAnswer = "head -c 24 <&$fd >/dev/null\n";
const char* kControlCode = "head -c 24 <&$fd | tail -c 8 | head -c 4";

// A service that reports running with the controls it accepts, writes the
// first control code it gets (decimal) to its file and stops.
void script_service(const std::filesystem::path& root, const std::u16string& name, int accepted) {
    const auto script = root / (base::to_utf8(name) + ".sh");
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nfd=$ZX_SERVICE_CONTROL_FD\n"
          << "printf '" << hello() << "' >&$fd\n" << kAnswer
          << "printf '" << record(SERVICE_RUNNING, accepted) << "' >&$fd\n"
          << kControlCode << " | od -An -tu4 | tr -d ' ' > " << (root / (base::to_utf8(name) + ".code")).string() << "\n"
          << "printf '" << record(SERVICE_STOPPED) << "' >&$fd\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (u"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD type = SERVICE_WIN32_OWN_PROCESS;
    const std::u16string image = base::to_u16(script.string());
    RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(k, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>((image.size() + 1) * 2));
    RegCloseKey(k);
}

class ScmChannelTest : public SvcFixture {};

TEST_F(ScmChannelTest, RecordsNamingNoStateAreDroppedAndTheServiceGoesOn) {
    // A service that reports nonsense first, then waits for a control code
    // and reports running.
    const auto script = root_ / "bad_service.sh";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nfd=$ZX_SERVICE_CONTROL_FD\n"
          << "printf '" << hello() << "' >&$fd\n" << kAnswer
          << "printf '" << record(0) << record(99) << "' >&$fd\n"
          << kControlCode << " >/dev/null\n"
          << "printf '" << record(SERVICE_RUNNING) << "' >&$fd\n"
          << "sleep 30\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\badsvc", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD type = SERVICE_WIN32_OWN_PROCESS;
    const std::u16string image = base::to_u16(script.string());
    RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(k, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>((image.size() + 1) * 2));
    RegCloseKey(k);

    sim::ServiceManager scm;
    std::string error;
    ASSERT_TRUE(scm.start(u"badsvc", &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(scm.status(u"badsvc"));
    EXPECT_EQ(scm.status(u"badsvc")->dwCurrentState, DWORD(SERVICE_START_PENDING));
    ASSERT_TRUE(scm.control(u"badsvc", SERVICE_CONTROL_INTERROGATE));
    EXPECT_TRUE(scm.wait_state(u"badsvc", SERVICE_RUNNING, std::chrono::seconds(10)));
    // It never takes the stop: killed after the grace time.
    const pid_t pid = static_cast<pid_t>(scm.process_id(u"badsvc"));
    ASSERT_GT(pid, 0);
    scm.stop_all(std::chrono::milliseconds(200));
    EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

// The machine's shutdown: SHUTDOWN to a service that accepts it, STOP to
// one that does not; both end by themselves.
TEST_F(ScmChannelTest, MachineShutdownSendsShutdownWhereItIsAccepted) {
    script_service(root_, u"takesshutdown", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    script_service(root_, u"stoponly", SERVICE_ACCEPT_STOP);
    sim::ServiceManager scm;
    std::string error;
    for (const char16_t* name : {u"takesshutdown", u"stoponly"}) {
        ASSERT_TRUE(scm.start(name, &error)) << error;
        ASSERT_TRUE(scm.wait_state(name, SERVICE_RUNNING, std::chrono::seconds(10)));
    }
    scm.shut_down(std::chrono::seconds(10));
    auto code = [&](const char* name) {
        std::ifstream f(root_ / (std::string(name) + ".code"));
        std::string text;
        std::getline(f, text);
        return text;
    };
    EXPECT_EQ(code("takesshutdown"), std::to_string(SERVICE_CONTROL_SHUTDOWN));
    EXPECT_EQ(code("stoponly"), std::to_string(SERVICE_CONTROL_STOP));
}

}  // namespace
