// The background service on a running simhost with two cards, as a new
// user gets it: the driver package as the build lays it out is installed
// with pnputil (what scripts/run.sh does on a new machine folder), which
// copies the service program to the machine's drive; at the next boot the
// machine starts the real tavrinzx8s, which writes its outcome into each
// card's software component, tracks the cards through the core-interface
// library and starts the manager program in the console session (a
// stand-in over the control panel the package copies: the real one asks
// its reboot question on the state this machine gets, and ends). simctl then logs the
// user off and on, plugs and pulls cards; stopping the machine stops the
// service cleanly.
//
// Every wait is bounded; whatever happens, the machine and every program
// started from the machine's drives are ended when the test ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/registry.h"
#include "win32/devinst.h"
#include "win32/folders.h"
#include "win32/handle.h"
#include "win32/process.h"
#include "win32/psapi.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/setupapi.h"
#include "win32/testing.h"
#include "win32/wts.h"
#include "base/build_paths.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char16_t kQuotaKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr char16_t kManagerApp[] = u"C:\\Program Files\\Dravik\\TavrinZX8m.exe";

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, char** env = environ) {
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for a child up to the limit; the exit code, or nothing when it
// still runs.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// A tool run to its end (killed after 20 s).
int run_tool(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    if (pid < 0) return -1;
    if (auto r = reap(pid, 20s)) return *r;
    kill(pid, SIGKILL);
    reap(pid, 5s);
    return -1;
}

// A tool's output (stdout and stderr) when it ends with code 0, else nothing.
std::optional<std::string> tool_output(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = spawn(args, fds[1]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid < 0) return std::nullopt;
    const auto r = reap(pid, 20s);
    if (!r) {
        kill(pid, SIGKILL);
        reap(pid, 5s);
    }
    return r && *r == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// This process's environment without a display or a Qt platform: what a
// user's shell on a host without a screen passes to scripts/run.sh.
class HeadlessEnv {
public:
    HeadlessEnv() {
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("QT_QPA_PLATFORM=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))
                continue;
            vars_.emplace_back(v);
        }
        for (auto& v : vars_) ptrs_.push_back(v.data());
        ptrs_.push_back(nullptr);
    }
    char** get() { return ptrs_.data(); }

private:
    std::vector<std::string> vars_;
    std::vector<char*> ptrs_;
};

// The processes whose image lies below dir (the copies on the machine's drives).
std::vector<pid_t> images_below(const std::filesystem::path& dir) {
    std::vector<pid_t> r;
    DIR* d = opendir("/proc");
    if (!d) return r;
    const std::string prefix = dir.string() + "/";
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
        if (!ec && exe.string().rfind(prefix, 0) == 0) r.push_back(pid);
    }
    closedir(d);
    return r;
}

// A simhost of the test's machine; its output on a pipe.
class Machine {
public:
    explicit Machine(const std::filesystem::path& drives, char** env = environ) : drives_(drives) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = spawn({base::build_path("SIMHOST_PATH")}, fds[1], env);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Machine() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap(pid_, 5s);
        }
        // The service and the programs it started: never left behind.
        for (pid_t p : images_below(drives_)) kill(p, SIGKILL);
        if (out_ >= 0) close(out_);
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 20s) {
        const auto end = Clock::now() + limit;
        char buf[4096];
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // SIGTERM and the exit code; nothing when simhost did not end within the limit.
    std::optional<int> stop(std::chrono::milliseconds limit = 30s) {
        if (pid_ <= 0) return std::nullopt;
        kill(pid_, SIGTERM);
        auto r = reap(pid_, limit);
        if (r) pid_ = -1;
        wait_for("\x01", 200ms);  // what it printed while stopping
        return r;
    }
    const std::string& output() const { return output_; }

private:
    std::filesystem::path drives_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

struct Listed {
    DWORD pid;
    DWORD session;
    std::u16string image;
};

std::vector<Listed> listed() {
    std::vector<Listed> r;
    DWORD ids[256];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return r;
    for (DWORD i = 0; i < bytes / 4; ++i) {
        Listed l{ids[i], 0, {}};
        if (!ProcessIdToSessionId(ids[i], &l.session)) continue;
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (!h) continue;
        WCHAR buf[260];
        const DWORD n = GetModuleFileNameExW(h, nullptr, buf, 260);
        l.image.assign(buf, n);
        CloseHandle(h);
        r.push_back(l);
    }
    return r;
}

std::vector<Listed> managers() {
    std::vector<Listed> r;
    for (const Listed& l : listed())
        if (base::iequals(std::u16string_view(l.image), std::u16string_view(kManagerApp))) r.push_back(l);
    return r;
}

// "State" of the present software components (one per card the package bound).
std::vector<DWORD> component_states() {
    std::vector<DWORD> r;
    const GUID cls = win32::devices::software_component_class();
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return r;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        HKEY k = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (k == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) continue;
        DWORD v = 0, size = 4, type = 0;
        if (RegQueryValueExW(k, u"State", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
            type == REG_DWORD)
            r.push_back(v);
        RegCloseKey(k);
    }
    SetupDiDestroyDeviceInfoList(set);
    return r;
}

// The present software components bound to the component package.
size_t component_count() {
    size_t n = 0;
    const GUID cls = win32::devices::software_component_class();
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return n;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        HKEY k = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (k == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) continue;
        DWORD size = 0, type = 0;
        if (RegQueryValueExW(k, u"ManagerApp", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) ++n;
        RegCloseKey(k);
    }
    SetupDiDestroyDeviceInfoList(set);
    return n;
}

// The listed processes, for a failure's message.
std::string running() {
    std::string r;
    for (const Listed& l : listed())
        r += std::to_string(l.pid) + " session " + std::to_string(l.session) + " " + base::to_utf8(l.image) + "\n";
    return r;
}

template <class P>
bool within(std::chrono::milliseconds limit, P pred) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

void end_managers() {
    for (const Listed& l : managers()) kill(static_cast<pid_t>(l.pid), SIGKILL);
}

class ServiceMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine of its own for every case, also when run by hand: never
        // the user's default machine nor another checkout's.
        std::string dir = (std::filesystem::temp_directory_path() / "zx-service-machine.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        own_ = dir;
        root_ = own_ / "machine";
        std::filesystem::create_directories(root_);
        // The variable as this process sees it and as it hands it to the
        // programs it starts.
        setenv("ZX8_MACHINE", root_.c_str(), 1);
        ASSERT_TRUE(SetEnvironmentVariableW(u"ZX8_MACHINE", base::to_u16(root_.string()).c_str()));
        ASSERT_EQ(base::machine_root(), root_);
        drives_ = root_ / "drive_c";
        std::ofstream(root_ / "machine.ini") << "[user]\nname = Anna\n\n[card]\nslot = 0\nmodel = 4982\nrevision = 0x02\n"
                                                 "\n[card]\nslot = 1\nmodel = 4780\n";
    }
    void TearDown() override {
        machine::registry::set_current(nullptr);
        std::error_code ec;
        if (!own_.empty()) std::filesystem::remove_all(own_, ec);
    }

    void copy(const char* from, std::u16string_view to) {
        const std::filesystem::path p = win32::host_path(to);
        ASSERT_FALSE(p.empty());
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(p.string().rfind(drives_.string(), 0), 0u) << p;
    }

    // The first two boots of a new machine: the package installed, then the
    // handle quotas raised (which asks for a restart) once the components
    // stand (every card's, when components is given). The next boot starts
    // the real control panel with nothing to ask.
    void InstallAndRaiseQuotas(size_t components = 0) {
        for (int boot = 0; boot < 2; ++boot) {
            Machine m(drives_);
            ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
            if (boot == 0)
                for (const char* inf : {"tavrinzx8.inf", "tavrinzx8_ext.inf"})
                    ASSERT_EQ(run_tool({base::build_path("PNPUTIL_PATH"), "/add-driver",
                                        base::build_file("PACKAGE_DIR", inf).string(), "/install"}),
                              0);
            else
                ASSERT_TRUE(within(20s, [&] {
                    const size_t n = component_states().size();
                    return components ? n == components : n != 0;
                }));
            ASSERT_EQ(m.stop(), 0) << m.output();
        }
    }

    std::filesystem::path own_, root_, drives_;
};

TEST_F(ServiceMachineTest, BootsTheInstalledServiceWhichFollowsCardsAndSessions) {
    {
        // First boot: install the driver package while the machine runs.
        Machine m(drives_);
        ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
        // The base and the extension INF, as setup adds them: the extension
        // brings the software component's INF along.
        for (const char* inf : {"tavrinzx8.inf", "tavrinzx8_ext.inf"})
            ASSERT_EQ(run_tool({base::build_path("PNPUTIL_PATH"), "/add-driver",
                                base::build_file("PACKAGE_DIR", inf).string(), "/install"}),
                      0)
                << inf;
        ASSERT_EQ(m.stop(), 0) << m.output();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(win32::host_path(kManagerApp)));
    copy(base::build_path("SVC_TEST_PROGRAM"), kManagerApp);
    // The package copied its programs where its INF names them.
    EXPECT_TRUE(std::filesystem::is_regular_file(drives_ / "Windows" / "System32" / "tavrinzx8s.exe"));
    EXPECT_TRUE(std::filesystem::is_regular_file(drives_ / "Windows" / "System32" / "DVASIO11-64.dll"));
    machine::registry::set_current(machine::registry::Store::open_file(root_ / "registry.db"));
    // The first boot laid down Windows' handle quotas: both low.
    for (const char16_t* name : {u"GDIProcessHandleQuota", u"UserProcessHandleQuota"}) {
        DWORD quota = 0, size = 4;
        EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kQuotaKey, name, RRF_RT_REG_DWORD, nullptr, &quota, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(quota, 10000u);
    }

    Machine m(drives_);
    ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
    EXPECT_EQ(m.output().find("did not start"), std::string::npos) << m.output();
    // The service runs in session 0 and writes its outcome into each card's
    // component: done, the quotas raised (a restart is needed).
    ASSERT_TRUE(within(20s, [] { return component_states() == std::vector<DWORD>{0x8001u, 0x8001u}; }))
        << component_states().size() << " states, the first " << std::hex
        << (component_states().empty() ? 0 : component_states()[0]);
    DWORD gdi = 0, size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kQuotaKey, u"GDIProcessHandleQuota", RRF_RT_REG_DWORD, nullptr, &gdi,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(gdi, 20000u);
    bool service_in_session_0 = false;
    for (const Listed& l : listed())
        if (base::iequals(std::u16string_view(l.image), std::u16string_view(u"C:\\Windows\\System32\\tavrinzx8s.exe")))
            service_in_session_0 = l.session == 0;
    EXPECT_TRUE(service_in_session_0);

    // The cards were reported: the manager program runs in the console
    // session, in its own folder, with the session's environment (nothing
    // of the service's control channel).
    ASSERT_TRUE(within(10s, [] { return managers().size() == 1; })) << running() << m.output();
    EXPECT_EQ(managers()[0].session, 1u);
    {
        const std::string proc = "/proc/" + std::to_string(managers()[0].pid);
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd", ec), win32::host_path(kManagerApp).parent_path());
        std::ifstream env(proc + "/environ", std::ios::binary);
        const std::string vars((std::istreambuf_iterator<char>(env)), {});
        EXPECT_FALSE(vars.empty());
        EXPECT_EQ(vars.find("ZX_SERVICE_"), std::string::npos);
    }

    // Logoff ends the session's programs; at the logon the next console
    // session gets the program.
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logoff"}), 0);
    EXPECT_TRUE(managers().empty()) << running();
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logon"}), 0);
    ASSERT_TRUE(within(10s, [] { return managers().size() == 1; })) << running();
    EXPECT_EQ(managers()[0].session, 2u);

    // A card plugged while the program is not running: the service sees it
    // and starts the program again.
    end_managers();
    ASSERT_TRUE(within(5s, [] { return managers().empty(); }));
    // It gets its software component as at first install.
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "plug", "2", "4982:02"}), 0);
    ASSERT_TRUE(within(10s, [] { return managers().size() == 1; }));
    EXPECT_EQ(managers()[0].session, 2u);
    EXPECT_TRUE(within(5s, [] { return component_count() == 3u; })) << component_count();

    // Every card pulled: a new logon finds no supported card and starts nothing.
    for (const char* slot : {"2", "1", "0"})
        ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "pull", slot}), 0) << slot;
    // Their component devices go as the host handles each removal.
    EXPECT_TRUE(within(5s, [] { return component_count() == 0u; })) << component_count();
    end_managers();
    ASSERT_TRUE(within(5s, [] { return managers().empty(); }));
    std::this_thread::sleep_for(500ms);  // the removals reach the service
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logoff"}), 0);
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logon"}), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(managers().empty());

    // Stopping the machine stops the service within its grace time.
    const auto before = Clock::now();
    ASSERT_EQ(m.stop(), 0) << m.output();
    EXPECT_LT(Clock::now() - before, 9s);
    EXPECT_TRUE(images_below(drives_ / "Windows").empty());
}

// The real control panel as a new user meets it, from the third boot on
// (the second raised the handle quotas, which asks for a restart): the
// service starts it in the console session; it runs with its cards, takes
// a card plugged later, survives a card pulled out, and ends with its last
// card.
TEST_F(ServiceMachineTest, TheControlPanelRunsWithItsCardsAndEndsWithTheLast) {
    std::ofstream(root_ / "machine.ini") << "[user]\nname = Anna\n\n[card]\nslot = 0\nmodel = 4780\n"
                                             "\n[card]\nslot = 1\nmodel = 4980\n";
    InstallAndRaiseQuotas(2);
    if (HasFatalFailure()) return;
    Machine m(drives_);
    ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
    machine::registry::set_current(machine::registry::Store::open_file(root_ / "registry.db"));
    // Nothing asks for a restart now: the program has no question to ask.
    ASSERT_TRUE(within(20s, [] {
        const auto states = component_states();
        return states.size() == 2 && (states[0] & 0x8001) != 0x8001 && (states[1] & 0x8001) != 0x8001;
    })) << std::hex << (component_states().empty() ? 0 : component_states()[0]);
    ASSERT_TRUE(within(20s, [] { return managers().size() == 1; })) << running() << m.output();
    EXPECT_EQ(managers()[0].session, 1u);
    const DWORD pid = managers()[0].pid;
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(managers().size(), 1u) << "the control panel ended with its cards present\n" << m.output();
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "plug", "2", "4982:FC"}), 0);
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "pull", "0"}), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(managers().size(), 1u) << m.output();
    EXPECT_EQ(managers()[0].pid, pid);
    for (const char* slot : {"1", "2"}) ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "pull", slot}), 0) << slot;
    // At once in the optimised build; under AddressSanitizer the program
    // now and then needs about 30 s to end.
    EXPECT_TRUE(within(60s, [] { return managers().empty(); })) << running();
    ASSERT_EQ(m.stop(), 0) << m.output();
}

// A second start of the control panel (the user starts it by hand while
// the service's copy runs) closes the first through its hidden window,
// waits until it is gone and runs on with the card alone; the logoff then
// ends it with its session.
TEST_F(ServiceMachineTest, ASecondControlPanelClosesTheFirstAndRunsOn) {
    std::ofstream(root_ / "machine.ini") << "[user]\nname = Anna\n\n[card]\nslot = 0\nmodel = 4780\n";
    InstallAndRaiseQuotas();
    if (HasFatalFailure()) return;
    Machine m(drives_);
    ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
    machine::registry::set_current(machine::registry::Store::open_file(root_ / "registry.db"));
    ASSERT_TRUE(within(20s, [] { return managers().size() == 1; })) << running() << m.output();
    const DWORD first = managers()[0].pid;
    // Its main window stands (a second start finds only a window).
    const std::string window = "pid " + std::to_string(first) + " \"TfrmMain\"";
    ASSERT_TRUE(within(60s, [&] { return tool_output({base::build_path("SIMCTL_PATH"), "windows"}).value_or("").find(window) != std::string::npos; }))
        << tool_output({base::build_path("SIMCTL_PATH"), "windows"}).value_or("") << m.output();
    ASSERT_EQ(managers().size(), 1u) << m.output();

    // Started as the user starts it: in the console session, with the
    // user's token (the test takes it as the service would).
    win32::testing::run_as_system();
    struct Untake {
        ~Untake() { win32::reset_process_token(); }
    } untake;
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    std::u16string line = u"\"" + std::u16string(kManagerApp) + u"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessAsUserW(token, kManagerApp, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &si, &pi));
    CloseHandle(token);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const pid_t second = static_cast<pid_t>(pi.dwProcessId);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0 || reap(pid, 0ms)) return;
            kill(pid, SIGKILL);
            reap(pid, 5s);
        }
    } reaper{second};
    const auto only_second = [&] {
        const auto now = managers();
        return now.size() == 1 && now[0].pid == static_cast<DWORD>(second);
    };
    // The first's window goes at once; under AddressSanitizer its process
    // may take about 30 s more to end.
    ASSERT_TRUE(within(60s, only_second)) << "first " << first << ", second " << second << "\n"
                                          << running() << m.output();
    EXPECT_EQ(managers()[0].session, 1u);
    // It runs on (a start that found no card or lost the race would end).
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(only_second()) << running() << m.output();
    EXPECT_FALSE(reap(second, 0ms)) << "the second start ended";

    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logoff"}), 0);
    EXPECT_TRUE(reap(second, 10s).has_value()) << running();
    EXPECT_TRUE(managers().empty()) << running();
    ASSERT_EQ(m.stop(), 0) << m.output();
}

// The machine scripts/run.sh makes, from a shell without a display: a fresh
// root with its default cards (a Tavrin ZX8, and a Tavrin 8 DIDI of an
// unknown revision, which runs for a firmware update only), the package
// installed, one boot for the service's first run (its restart question
// stands for the restart), then the machine as run.sh serves it: the service
// leaves the control panel running in the console session with its icon,
// again after a logoff and logon, and stopping the machine ends it.
TEST_F(ServiceMachineTest, OnRunShsMachineTheControlPanelRunsWithItsIcon) {
    std::filesystem::remove(root_ / "machine.ini");
    HeadlessEnv env;
    {
        Machine m(drives_, env.get());
        ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
        for (const char* inf : {"tavrinzx8.inf", "tavrinzx8_ext.inf"})
            ASSERT_EQ(run_tool({base::build_path("PNPUTIL_PATH"), "/add-driver", base::build_file("PACKAGE_DIR", inf).string(), "/install"}), 0);
        ASSERT_EQ(m.stop(), 0) << m.output();
    }
    // A window of the control panel (its restart question), not the service's.
    const auto program_window = [] {
        std::istringstream lines(tool_output({base::build_path("SIMCTL_PATH"), "windows"}).value_or(""));
        for (std::string l; std::getline(lines, l);)
            if (l.starts_with("0x") && l.find("\"TfrmSesNtfy\"") == std::string::npos) return true;
        return false;
    };
    {
        Machine m(drives_, env.get());
        ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
        ASSERT_TRUE(within(60s, program_window)) << tool_output({base::build_path("SIMCTL_PATH"), "windows"}).value_or("") << m.output();
        ASSERT_EQ(m.stop(), 0) << m.output();
    }
    machine::registry::set_current(machine::registry::Store::open_file(root_ / "registry.db"));
    const auto icon = [] {
        return tool_output({base::build_path("SIMCTL_PATH"), "icons"}).value_or("").find("tip \"Einstellungen für Dravik Vantor I\"") !=
               std::string::npos;
    };
    // Each start of the program first asks to update the DIDI's firmware
    // (its revision is unknown); declined, the program runs on.
    const auto decline_update = [] {
        return tool_output({base::build_path("SIMCTL_PATH"), "click", "Error", "No"}).has_value();
    };
    Machine m(drives_, env.get());
    ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
    ASSERT_TRUE(within(60s, decline_update)) << tool_output({base::build_path("SIMCTL_PATH"), "windows"}).value_or("") << m.output();
    ASSERT_TRUE(within(60s, icon)) << tool_output({base::build_path("SIMCTL_PATH"), "icons"}).value_or("") << running() << m.output();
    ASSERT_EQ(managers().size(), 1u) << running();
    EXPECT_EQ(managers()[0].session, 1u);

    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logoff"}), 0);
    EXPECT_FALSE(icon());
    ASSERT_EQ(run_tool({base::build_path("SIMCTL_PATH"), "logon"}), 0);
    ASSERT_TRUE(within(60s, decline_update)) << tool_output({base::build_path("SIMCTL_PATH"), "windows"}).value_or("") << m.output();
    ASSERT_TRUE(within(60s, icon)) << tool_output({base::build_path("SIMCTL_PATH"), "icons"}).value_or("") << running() << m.output();
    ASSERT_EQ(managers().size(), 1u) << running();
    EXPECT_EQ(managers()[0].session, 2u);

    ASSERT_EQ(m.stop(), 0) << m.output();
    EXPECT_TRUE(images_below(drives_).empty()) << "left running after the machine stopped:\n" << running();
}

// A card whose start failed (no interrupt in its interrupt test): the
// service starts the control panel for it, and the program tells the user
// with the box for the driver's code, read back through UI automation.
TEST_F(ServiceMachineTest, TheControlPanelReportsACardWhoseStartFailed) {
    std::ofstream(root_ / "machine.ini") << "[user]\nname = Anna\n\n[card]\nslot = 0\nmodel = 4780\ninterrupts = off\n";
    InstallAndRaiseQuotas();
    Machine m(drives_);
    ASSERT_TRUE(m.wait_for("simhost: serving")) << m.output();
    machine::registry::set_current(machine::registry::Store::open_file(root_ / "registry.db"));
    ASSERT_TRUE(within(30s, [] { return managers().size() == 1; })) << running() << m.output();
    const std::string caption = "Dravik Vantor I Initialisierungsfehler";
    ASSERT_TRUE(within(30s, [&] {
        const auto windows = tool_output({base::build_path("SIMCTL_PATH"), "windows"});
        return windows && windows->find("\"" + caption + "\"") != std::string::npos;
    })) << m.output();
    const auto tree = tool_output({base::build_path("SIMCTL_PATH"), "tree", caption});
    ASSERT_TRUE(tree) << m.output();
    // The box's text exactly: the prefix with the card's name, the code's
    // text, CR LF and the last line.
    const std::string text =
        "Die Hardware von  \"Tavrin ZX8\"  konnte nicht initialisiert werden. \r\nDer Interrupt Request der Hardware "
        "bleibt unerkannt.\r\nKeine Audiofunktionen auf diesem Ger\u00e4t verf\u00fcgbar.";
    EXPECT_NE(tree->find("QLabel qt_msgbox_label \"" + text + "\""), std::string::npos) << *tree;
    // The program runs on with its failed card.
    EXPECT_EQ(managers().size(), 1u);
    end_managers();
    ASSERT_EQ(m.stop(), 0) << m.output();
}

}  // namespace
