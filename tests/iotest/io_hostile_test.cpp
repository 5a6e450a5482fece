// simhost under hostile and unlucky clients: each client is a program in a
// child process of its own (raw protocol or Win32 calls); the test checks
// what simhost and the well-behaved clients see meanwhile and afterwards.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sanitizers.h"
#include "iotest_simhost.h"
#include "machine/hostchannel.h"
#include "simhost/service_channel.h"
#include "win32/device_transport.h"
#include "win32/synch.h"
#include "base/build_paths.h"

namespace {

using namespace iotest;
using namespace hostproto;
using namespace std::chrono_literals;

HANDLE open_device() {
    return CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool echo_works(HANDLE h) {
    char out[4] = {};
    DWORD n = 0;
    return DeviceIoControl(h, IOCTL_IOTEST_ECHO, const_cast<char*>("ping"), 4, out, 4, &n, nullptr) && n == 4 &&
           std::string(out, 4) == "ping";
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// ---- raw clients

bool hello(Channel& process, const std::filesystem::path& root, uint64_t* session, uint32_t version = kVersion) {
    process = Channel(connect_to(root));
    HelloRequest q{{version, Role::process}, uint32_t(getpid()), 0};
    Message m;
    HelloReply r{};
    if (!process.send(Type::hello, 1, {bytes_of(q)}) || process.receive(m, 5000) != Channel::Result::ok ||
        !m.record(r))
        return false;
    if (int fd = process.take_fd(); fd >= 0) ::close(fd);
    *session = r.session;
    return r.status == STATUS_SUCCESS;
}

NTSTATUS attach(Channel& thread, const std::filesystem::path& root, uint64_t session) {
    thread = Channel(connect_to(root));
    AttachRequest q{hello_of(Role::thread), uint32_t(gettid()), 0, session};
    Message m;
    AttachReply r{};
    if (!thread.send(Type::attach, 1, {bytes_of(q)}) || thread.receive(m, 5000) != Channel::Result::ok || !m.record(r))
        return STATUS_DEVICE_NOT_CONNECTED;
    return r.status;
}

uint64_t create(Channel& thread) {
    std::u16string p = u"\\??\\IoTest";
    CreateRequest q{GENERIC_READ, 0, kOpenExisting, 0, uint32_t(p.size()), 0};
    Message m;
    CreateReply r{};
    if (!thread.send(Type::create, 2, {bytes_of(q), std::as_bytes(std::span(p.data(), p.size()))}) ||
        thread.receive(m, 5000) != Channel::Result::ok || !m.record(r) || r.status)
        return 0;
    return r.file;
}

NTSTATUS close_file(Channel& thread, uint64_t file) {
    CloseRequest q{file};
    Message m;
    StatusReply r{};
    if (!thread.send(Type::close, 9, {bytes_of(q)}) || thread.receive(m, 5000) != Channel::Result::ok || !m.record(r))
        return STATUS_DEVICE_NOT_CONNECTED;
    return r.status;
}

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// ThreadSanitizer's shadow memory grows a process's resident size with its
// own (simhost is built the same way as this test).
#if defined(ZX_TSAN)
constexpr size_t kResidentFactor = 3;
#else
constexpr size_t kResidentFactor = 1;
#endif

size_t resident_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
    return 0;
}

// The client programs; each runs in a child process of its own.
void client(const std::string& which, const std::filesystem::path& root) {
    if (which == "first-calls") {
        // Every thread makes the process's first device call at once.
        use_remote_machine(root);
        constexpr int kThreads = 16;
        std::barrier start(kThreads);
        std::atomic<int> opened{0};
        std::vector<DWORD> errors(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                HANDLE h = open_device();
                if (h != INVALID_HANDLE_VALUE && echo_works(h)) ++opened;
                else errors[i] = GetLastError();
                CloseHandle(h);
            });
        for (auto& t : threads) t.join();
        std::string e;
        for (DWORD x : errors)
            if (x) e += " " + std::to_string(x);
        say("opened=" + std::to_string(opened.load()) + " errors:" + e);
    } else if (which == "attach-race") {
        // Attaches race hellos, good and refused ones: an attach names no
        // session it was not told of.
        for (int i = 0; i < 300; ++i) {
            Channel process, thread;
            uint64_t session = 0;
            std::thread racer([&] { attach(thread, root, uint64_t(i)); });
            hello(process, root, &session, i % 2 ? kVersion : kVersion + 1);
            racer.join();
        }
        say("done");
    } else if (which == "reopen") {
        // Threads reopen the device while the process's session is lost
        // again and again (its transport replaced): a new session each
        // time, joined by every thread.
        std::atomic<bool> stop{false};
        std::atomic<int> opens{0}, refused{0};
        use_remote_machine(root);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                while (!stop) {
                    HANDLE h = open_device();
                    if (h == INVALID_HANDLE_VALUE) {
                        if (GetLastError() == 2404) ++refused;
                        continue;
                    }
                    ++opens;
                    echo_works(h);
                    CloseHandle(h);
                }
            });
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(20ms);
            win32::set_device_transport(win32::make_remote_transport(root));
        }
        stop = true;
        for (auto& t : threads) t.join();
        say("opened=" + std::to_string(opens.load() > 0) + " refused=" + std::to_string(refused.load()));
    } else if (which == "slow-writeback") {
        // Answers the write-back of its locked bytes 3 s late.
        Channel process, thread;
        uint64_t session = 0;
        if (!hello(process, root, &session) || attach(thread, root, session)) return say("setup");
        const uint64_t f = create(thread);
        if (!f) return say("create");
        static uint8_t bytes[3] = {1, 2, 3};
        IoTestLock l{reinterpret_cast<uint64_t>(bytes), sizeof bytes, 0};
        IoctlRequest q{f, 0, 0x1000, 0, IOCTL_IOTEST_LOCK, sizeof l, 0, 0, sizeof l, 0, 0};
        thread.send(Type::ioctl, 5, {bytes_of(q), bytes_of(l)});
        Message m;
        while (thread.receive(m, 20000) == Channel::Result::ok) {
            if (m.type() == uint16_t(Type::mem_read)) {
                MemReadRequest r{};
                m.record(r);
                MemReadReply a{STATUS_SUCCESS, r.length};
                thread.send(reply_of(Type::mem_read), m.header.id,
                            {bytes_of(a), std::as_bytes(std::span(reinterpret_cast<const uint8_t*>(r.address), r.length))});
            } else if (m.type() == uint16_t(Type::mem_write)) {
                say("write-back");
                std::this_thread::sleep_for(3s);
                StatusReply a{STATUS_SUCCESS, 0};
                thread.send(reply_of(Type::mem_write), m.header.id, {bytes_of(a)});
            } else {
                IoReply r{};
                m.record(r);
                return say("reply=" + std::to_string(r.status));
            }
        }
        say("lost");
    } else if (which == "descriptors") {
        // Passes a descriptor with every request.
        Channel process, thread;
        uint64_t session = 0;
        if (!hello(process, root, &session) || attach(thread, root, session)) return say("setup");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return say("pipe");
        CancelRequest q{12345, 0, 0, 0};
        Message m;
        for (int i = 0; i < 200; ++i)
            if (!thread.send(Type::cancel, uint64_t(i), {bytes_of(q)}, fds[0]) ||
                thread.receive(m, 5000) != Channel::Result::ok)
                return say("lost");
        say("sent");
        std::this_thread::sleep_for(60s);  // killed long before
    } else if (which == "idle-sessions") {
        // Many processes that said hello and do nothing more.
        std::vector<pid_t> kids;
        for (int i = 0; i < 70; ++i) {
            pid_t p = fork();
            if (p == 0) {
                Channel process;
                uint64_t session = 0;
                hello(process, root, &session);
                Message m;
                process.receive(m, 60000);  // until the host ends it, or the test
                _exit(0);
            }
            kids.push_back(p);
        }
        std::this_thread::sleep_for(500ms);
        say("holding");
        std::this_thread::sleep_for(60s);  // killed long before
    } else if (which == "echo") {
        use_remote_machine(root);
        HANDLE h = open_device();
        say("echo=" + std::to_string(h != INVALID_HANDLE_VALUE && echo_works(h)));
        CloseHandle(h);
    } else if (which == "big-frames") {
        // Twenty thread connections each hold most of a 16 MB message.
        Channel process;
        uint64_t session = 0;
        if (!hello(process, root, &session)) return say("setup");
        std::vector<Channel> threads(20);
        std::vector<char> chunk(1 << 20, 'x');
        for (auto& t : threads) {
            if (attach(t, root, session)) continue;
            Header h{kMaxMessage, uint16_t(Type::write), 0, 7};
            if (::send(t.fd(), &h, sizeof h, MSG_NOSIGNAL) != ssize_t(sizeof h)) continue;
            for (int i = 0; i < 15; ++i)
                if (::send(t.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size())) break;
        }
        say("holding");
        std::this_thread::sleep_for(60s);  // killed long before
    } else if (which == "malformed") {
        // A malformed request fails alone: its connection and the other
        // thread's go on.
        Channel process, one, two;
        uint64_t session = 0;
        if (!hello(process, root, &session) || attach(one, root, session) || attach(two, root, session))
            return say("setup");
        const uint64_t f = create(two);
        IoctlRequest q{f, 0, 0x1000, 0, IOCTL_IOTEST_ECHO, 100, 0, 0, 100, 0, 0};
        Message m;
        StatusReply r{};
        one.send(Type::ioctl, 3, {bytes_of(q)});  // its 100 input bytes never come
        const bool failed = one.receive(m, 5000) == Channel::Result::ok && m.record(r) && r.status == STATUS_INVALID_PARAMETER;
        say("failed=" + std::to_string(failed) + " two=" + std::to_string(close_file(two, f)) +
            " one=" + std::to_string(create(one) != 0));
    }
}

TEST(IoHostileChild, DISABLED_Run) {
    const char* root = std::getenv("IOTEST_CHILD_ROOT");
    const char* which = std::getenv("IOTEST_CHILD_CASE");
    if (!root || !which) GTEST_SKIP() << "run by the hostile-client tests";
    client(which, root);
}

struct Child : ChildProcess {
    Child(const std::filesystem::path& root, const std::string& which)
        : ChildProcess("IoHostileChild.DISABLED_Run", {"IOTEST_CHILD_ROOT=" + root.string(), "IOTEST_CHILD_CASE=" + which}) {}
    // The first line that is not gtest's.
    std::string line(int timeout_ms = 60000) {
        std::string l;
        while (read_line(&l, timeout_ms))
            if (!l.empty() && l[0] != '[' && l.rfind("Note:", 0) != 0 && l.rfind("Running main", 0) != 0) return l;
        return "(none)";
    }
};

// Answers that a client program sees, each against a fresh simhost.
TEST(SimhostHostile, ClientProgramsGetTheirAnswers) {
    struct Case {
        const char* which;
        const char* expected;
    };
    const Case cases[] = {
        {"first-calls", "opened=16 errors:"},
        {"malformed", "failed=1 two=0 one=1"},
    };
    for (const auto& c : cases) {
        with_simhost("hostile", [&](SimhostProcess& host, const std::filesystem::path& root) {
            Child child(root, c.which);
            EXPECT_EQ(child.line(), c.expected) << c.which;
            EXPECT_EQ(child.wait(30000), 0) << c.which;
            EXPECT_TRUE(host.running()) << c.which;
        });
    }
}

TEST(SimhostHostile, AttachesRacingHellosNeverCrashTheHost) {
    with_simhost("attach-race", [](SimhostProcess& host, const std::filesystem::path& root) {
        Child child(root, "attach-race");
        EXPECT_EQ(child.line(), "done");
        EXPECT_EQ(child.wait(60000), 0);
        ASSERT_TRUE(host.running());
        Child program(root, "reopen");
        EXPECT_EQ(program.line(), "opened=1 refused=0");
        EXPECT_EQ(program.wait(60000), 0);
        ASSERT_TRUE(host.running());
        HANDLE h = open_device();
        EXPECT_TRUE(echo_works(h));
        CloseHandle(h);
    });
}

// A client that answers its write-back late delays its own request only:
// the device's mutex is free meanwhile.
TEST(SimhostHostile, ASlowClientDoesNotHoldTheDriversLock) {
    with_simhost("slow", [](SimhostProcess&, const std::filesystem::path& root) {
        Child child(root, "slow-writeback");
        ASSERT_EQ(child.line(), "write-back");
        const auto t0 = std::chrono::steady_clock::now();
        HANDLE h = open_device();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        EXPECT_LT(took, 1s) << "CreateFileW waited for another client's answer";
        EXPECT_EQ(child.line(), "reply=0");
    });
}

// The patience with a client that does not answer its callbacks is the
// machine description's.
TEST(SimhostHostile, CallbackTimeOutIsTheMachinesSetting) {
    auto root = make_root("patience", base::build_path("IOTEST_MODULE"));
    std::ofstream(root / "machine.ini") << "[host]\ncallback_timeout_ms = 300\n";
    {
        SimhostProcess host(root);
        ASSERT_TRUE(host.ok());
        Channel process, thread;
        uint64_t session = 0;
        ASSERT_TRUE(hello(process, root, &session));
        ASSERT_EQ(attach(thread, root, session), STATUS_SUCCESS);
        const uint64_t f = create(thread);
        ASSERT_NE(f, 0u);
        static uint8_t bytes[3];
        IoTestLock l{reinterpret_cast<uint64_t>(bytes), sizeof bytes, 0};
        IoctlRequest q{f, 0, 0x1000, 0, IOCTL_IOTEST_LOCK, sizeof l, 0, 0, sizeof l, 0, 0};
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(thread.send(Type::ioctl, 5, {bytes_of(q), bytes_of(l)}));
        Message m;
        ASSERT_EQ(thread.receive(m, 10000), Channel::Result::ok);
        EXPECT_EQ(m.type(), uint16_t(Type::mem_read));  // never answered
        EXPECT_EQ(thread.receive(m, 10000), Channel::Result::closed);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s) << "not the machine's time-out";
        // The session goes on on its other connections.
        Channel again;
        EXPECT_EQ(attach(again, root, session), STATUS_SUCCESS);
        EXPECT_TRUE(host.running());
        EXPECT_EQ(host.stop(), 0);
    }
    remove_root(root);
}

TEST(SimhostHostile, ResourcesOfOneClientAreBounded) {
    // Passed descriptors are closed at once.
    with_simhost("fds", [](SimhostProcess& host, const std::filesystem::path& root) {
        const size_t before = open_descriptors(host.pid());
        Child child(root, "descriptors");
        ASSERT_EQ(child.line(), "sent");
        EXPECT_LT(open_descriptors(host.pid()), before + 20);
    });
    // Unfinished messages hold a bounded amount of memory.
    with_simhost("frames", [](SimhostProcess& host, const std::filesystem::path& root) {
        const size_t before = resident_mb(host.pid());
        Child child(root, "big-frames");
        ASSERT_EQ(child.line(), "holding");
        EXPECT_LT(resident_mb(host.pid()), before + 200 * kResidentFactor);
        child.kill_now();
        HANDLE h = open_device();
        EXPECT_TRUE(echo_works(h));
        CloseHandle(h);
    });
    // Idle sessions do not keep a new process from getting one.
    with_simhost("idle", [](SimhostProcess&, const std::filesystem::path& root) {
        Child idle(root, "idle-sessions");
        ASSERT_EQ(idle.line(), "holding");
        Child fresh(root, "echo");
        EXPECT_EQ(fresh.line(), "echo=1");
        idle.kill_now();
    });
}

// A burst of large requests from many threads leaves simhost's resident
// memory where it was once the threads are gone: their buffers went back
// to the system, not into the arenas of the threads that served them.
// Under AddressSanitizer the allocator is the sanitizer's: its large
// blocks are mappings of their own, unmapped when they leave the
// quarantine, which would hold the burst's last 256 MiB. This simhost runs
// without a quarantine, so that what stays resident is what simhost keeps.
TEST(SimhostHostile, ABurstOfLargeRequestsGivesItsMemoryBack) {
#if defined(ZX_TSAN)
    GTEST_SKIP() << "under ThreadSanitizer the resident size holds the sanitizer's own memory";
#endif
#if defined(ZX_ASAN)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const bool had = inherited != nullptr;
    const std::string saved = had ? inherited : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    struct restore {
        bool had;
        std::string value;
        ~restore() { had ? ::setenv("ASAN_OPTIONS", value.c_str(), 1) : ::unsetenv("ASAN_OPTIONS"); }
    } restore_options{had, saved};
#endif
    with_simhost("burst", [](SimhostProcess& host, const std::filesystem::path&) {
        // Threads at once, each sending inputs of 4 to 14 MiB (one buffer
        // for all: the output is a few bytes, so each request ends with
        // STATUS_BUFFER_OVERFLOW after its input travelled whole).
        constexpr int kThreads = 6, kRounds = 8;
        static const std::vector<char> input(15u << 20, 'a');
        const size_t before = resident_mb(host.pid());
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                HANDLE h = open_device();
                for (int r = 0; r < kRounds; ++r) {
                    const DWORD length = DWORD(4 + (i * 7 + r * 5) % 11) << 20;
                    char out[8];
                    DWORD n = 0;
                    if (!DeviceIoControl(h, IOCTL_IOTEST_ECHO, const_cast<char*>(input.data()), length, out, sizeof out,
                                         &n, nullptr) &&
                        GetLastError() == ERROR_MORE_DATA && n == sizeof out)
                        ++answered;
                }
                CloseHandle(h);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(answered, kThreads * kRounds);
        // The bound: 40 MiB over the resident size before the burst (which
        // moved some 450 MiB through simhost, each request holding its
        // message, its copy and the system buffer at once; kept in the
        // serving threads' arenas, some 80 MiB of it stayed).
        size_t after = resident_mb(host.pid());
        for (int i = 0; i < 40 && after >= before + 40; ++i) {  // the last requests' buffers on their way out
            std::this_thread::sleep_for(50ms);
            after = resident_mb(host.pid());
        }
        EXPECT_LT(after, before + 40) << "before the burst: " << before << " MiB";
    });
}

// Every hello names the protocol's version: one of another version is
// refused (its reply says STATUS_REVISION_MISMATCH and the connection
// ends) in every role, and one of this version is served. The service
// role's peer is the service manager's end of a service channel.
TEST(SimhostHostile, EveryRoleRefusesAHelloOfAnotherVersion) {
    struct Case {
        const char* name;
        Role role;
        Type type;
        size_t record;  // bytes of its first record (Hello first)
    };
    const Case cases[] = {
        {"process", Role::process, Type::hello, sizeof(HelloRequest)},
        {"thread", Role::thread, Type::attach, sizeof(AttachRequest)},
        {"store", Role::store, Type::scan_devices, sizeof(StoreRequest)},
        {"plug", Role::plug, Type::pull_card, sizeof(PlugRequest)},
        {"plug clock", Role::plug, Type::clock_card, sizeof(ClockRequest)},
        {"service", Role::service, Type::service_hello, sizeof(Hello)},
    };
    with_simhost("versions", [&](SimhostProcess& host, const std::filesystem::path& root) {
        // A live session for the thread connections to attach to.
        Channel process;
        uint64_t session = 0;
        ASSERT_TRUE(hello(process, root, &session));
        for (const Case& c : cases) {
            for (const uint32_t version : {kVersion - 1, kVersion + 1, kVersion}) {
                SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
                std::vector<std::byte> record(c.record);
                const Hello h{version, c.role};
                std::memcpy(record.data(), &h, sizeof h);
                if (c.role == Role::thread) std::memcpy(record.data() + offsetof(AttachRequest, session), &session, 8);
                if (c.type == Type::pull_card || c.type == Type::clock_card) {
                    const uint32_t slot = 200;  // no such slot
                    std::memcpy(record.data() + offsetof(PlugRequest, slot), &slot, 4);
                }
                Channel client;
                NTSTATUS manager = STATUS_PENDING;
                std::thread manager_end;
                if (c.role == Role::service) {
                    int sv[2];
                    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
                    client = Channel(sv[1]);
                    manager_end = std::thread([&manager, fd = sv[0]] {
                        sim::ServiceLink link(fd);
                        manager = link.greet(5000);
                        SERVICE_STATUS s;
                        // A refused service's channel ends: its status is not taken.
                        if (manager != STATUS_SUCCESS && link.next(&s, 2000) != sim::ServiceLink::Next::ended)
                            manager = STATUS_UNSUCCESSFUL;
                    });
                } else {
                    client = Channel(connect_to(root));
                }
                ASSERT_TRUE(client.send(c.type, 9, {std::span<const std::byte>(record)}));
                Message m;
                NTSTATUS status = STATUS_PENDING;
                ASSERT_EQ(client.receive(m, 10000), Channel::Result::ok);
                EXPECT_EQ(m.type(), reply_of(c.type));
                EXPECT_EQ(m.header.id, 9u);
                ASSERT_TRUE(m.record(status));
                if (c.role == Role::service) {
                    const ServiceStatus running{0x10, SERVICE_RUNNING, 0, 0, 0, 0, 0};
                    client.send(Type::service_status, 0, {bytes_of(running)});
                    manager_end.join();
                    EXPECT_EQ(manager, status);
                }
                if (version != kVersion) {
                    EXPECT_EQ(status, STATUS_REVISION_MISMATCH);
                    EXPECT_EQ(client.receive(m, 10000), Channel::Result::closed);
                } else {
                    // Served: the store and plug requests get their own answer.
                    const NTSTATUS served = c.role == Role::plug ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
                    EXPECT_EQ(status, served);
                }
                if (int fd = client.take_fd(); fd >= 0) ::close(fd);
                if (int fd = client.take_fd(); fd >= 0) ::close(fd);
            }
        }
        EXPECT_TRUE(host.running());
    });
}

}  // namespace
