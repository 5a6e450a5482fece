// DuplicateHandle of a device file into another process of the machine:
// the new handle is the target's own, of the same file object, and the
// last close of either process's handles sends CLEANUP (from that process)
// and cancels what the file still has pending. The host checks every
// request, whatever the client library already refused.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "iotest_simhost.h"
#include "machine/hostchannel.h"
#include "win32/process.h"
#include "win32/psapi.h"
#include "win32/rtlerror.h"
#include "win32/synch.h"

namespace {

using namespace iotest;
using namespace hostproto;

HANDLE open_device(DWORD access, bool overlapped = false) {
    return CreateFileW(u"\\\\.\\IoTest", access, 0, nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0,
                       nullptr);
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The other process: takes the handle whose value comes on its stdin,
// uses it, and closes it when told.
TEST(IoChild, DISABLED_TakeDuplicate) {
    const char* root = std::getenv("IOTEST_CHILD_ROOT");
    if (!root) GTEST_SKIP() << "run by the duplicate test";
    use_remote_machine(root);
    // Its first request connects it: from then on it is a process of the machine.
    HANDLE own = open_device(GENERIC_READ);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    CloseHandle(own);
    say("joined");
    std::string line;
    ASSERT_TRUE(std::getline(std::cin, line));
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(line, nullptr, 16)));
    // The handle is overlapped, as the file object it shares was opened.
    char out[4] = {};
    DWORD n = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(h, IOCTL_IOTEST_ECHO, const_cast<char*>("dup"), 3, out, 4, &n, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
    CloseHandle(ov.hEvent);
    const bool echoed = ok && n == 3 && std::string(out, 3) == "dup";
    say(echoed ? "echoed" : "no echo");
    ASSERT_TRUE(std::getline(std::cin, line));
    say(CloseHandle(h) ? "closed" : "not closed");
}

// The child's next line of its own (gtest's lines passed over); "" at its end.
std::string next_line(ChildProcess& child) {
    std::string line;
    while (child.read_line(&line, 30000))
        if (line.empty() || (line[0] != '[' && line.rfind("Running main", 0) != 0 && line.rfind("Note:", 0) != 0))
            return line;
    return "";
}

// A raw client's duplicate request: the reply's status.
NTSTATUS raw_duplicate(Channel& thread, const DuplicateRequest& q, uint64_t id) {
    Message m;
    DuplicateReply r{};
    if (!thread.send(Type::duplicate, id, {bytes_of(q)}) || thread.receive(m, 10000) != Channel::Result::ok ||
        m.type() != reply_of(Type::duplicate) || !m.record(r))
        return STATUS_UNSUCCESSFUL;
    return r.status;
}

TEST(SimhostDuplicate, AHandleInAnotherProcessSharesTheFileObjectUntilTheLastClose) {
    with_simhost("duplicate", [](SimhostProcess& host, const std::filesystem::path& root) {
        HANDLE counters = open_device(GENERIC_READ);
        HANDLE h = open_device(GENERIC_READ | GENERIC_WRITE, true);
        HANDLE read_only = open_device(GENERIC_READ);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(counters, INVALID_HANDLE_VALUE);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
        ChildProcess child("IoChild.DISABLED_TakeDuplicate", {"IOTEST_CHILD_ROOT=" + root.string()});
        ASSERT_EQ(next_line(child), "joined");
        const DWORD pid = static_cast<DWORD>(child.pid());
        HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
        HANDLE query_only = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
        // simhost runs, but it is no client of its machine.
        HANDLE unconnected = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(host.pid()));
        ASSERT_TRUE(process && query_only && unconnected);

        // The host refuses what no client library would send it.
        Channel raw_process(connect_to(root)), raw_thread(connect_to(root));
        {
            HelloRequest hello{hello_of(Role::process), uint32_t(getpid()), 0};
            Message m;
            HelloReply hr{};
            ASSERT_TRUE(raw_process.send(Type::hello, 1, {bytes_of(hello)}));
            ASSERT_EQ(raw_process.receive(m, 5000), Channel::Result::ok);
            ASSERT_TRUE(m.record(hr) && hr.status == STATUS_SUCCESS);
            for (int fd; (fd = raw_process.take_fd()) >= 0;) ::close(fd);
            AttachRequest attach{hello_of(Role::thread), uint32_t(gettid()), 0, hr.session};
            AttachReply ar{};
            ASSERT_TRUE(raw_thread.send(Type::attach, 2, {bytes_of(attach)}));
            ASSERT_EQ(raw_thread.receive(m, 5000), Channel::Result::ok);
            ASSERT_TRUE(m.record(ar) && ar.status == STATUS_SUCCESS);
            const std::u16string path = u"\\??\\IoTest";
            CreateRequest create{GENERIC_READ, 0, kOpenExisting, 0, uint32_t(path.size()), 0};
            CreateReply cr{};
            ASSERT_TRUE(raw_thread.send(Type::create, 3, {bytes_of(create), std::as_bytes(std::span(path))}));
            ASSERT_EQ(raw_thread.receive(m, 5000), Channel::Result::ok);
            ASSERT_TRUE(m.record(cr) && cr.status == STATUS_SUCCESS);
            const struct {
                const char* name;
                DuplicateRequest request;
                NTSTATUS status;
            } cases[] = {
                {"a file of another session", {cr.file + 1, pid, 0, kDuplicateSameAccess, 0}, STATUS_INVALID_HANDLE},
                {"more access than the file has", {cr.file, pid, GENERIC_WRITE, 0, 0}, STATUS_ACCESS_DENIED},
                {"an option the host does not know", {cr.file, pid, 0, kDuplicateSameAccess | 1, 0},
                 STATUS_INVALID_PARAMETER},
                {"a process that is not connected", {cr.file, uint32_t(host.pid()), 0, kDuplicateSameAccess, 0},
                 STATUS_PROCESS_IS_TERMINATING},
            };
            uint64_t id = 10;
            for (const auto& c : cases) EXPECT_EQ(raw_duplicate(raw_thread, c.request, id++), c.status) << c.name;
            // Closed now, not by the session's rundown later (the counters below).
            CloseRequest close{cr.file};
            StatusReply sr{};
            ASSERT_TRUE(raw_thread.send(Type::close, id, {bytes_of(close)}));
            ASSERT_EQ(raw_thread.receive(m, 5000), Channel::Result::ok);
            ASSERT_TRUE(m.record(sr) && sr.status == STATUS_SUCCESS);
        }
        raw_thread.close();
        raw_process.close();

        // And the caller's library refuses what it can tell by itself.
        const struct {
            const char* name;
            HANDLE source, target;
            DWORD access, options, error;
        } refusals[] = {
            {"a handle this process does not have", reinterpret_cast<HANDLE>(uintptr_t{0x4FFFFFF0}), process, 0,
             DUPLICATE_SAME_ACCESS, ERROR_INVALID_HANDLE},
            {"an object that is not of the machine", event, process, 0, DUPLICATE_SAME_ACCESS, ERROR_NOT_SUPPORTED},
            {"more access than the source holds", read_only, process, GENERIC_READ | GENERIC_WRITE, 0,
             ERROR_ACCESS_DENIED},
            {"a process handle without the right", h, query_only, 0, DUPLICATE_SAME_ACCESS, ERROR_ACCESS_DENIED},
            {"a target that is not a process", h, event, 0, DUPLICATE_SAME_ACCESS, ERROR_INVALID_HANDLE},
            {"a process that is not connected", h, unconnected, 0, DUPLICATE_SAME_ACCESS, ERROR_ACCESS_DENIED},
        };
        for (const auto& r : refusals) {
            HANDLE out = nullptr;
            EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), r.source, r.target, &out, r.access, FALSE, r.options))
                << r.name;
            EXPECT_EQ(GetLastError(), r.error) << r.name;
        }

        // A read of this process pends on the file object.
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        uint8_t buffer[8];
        ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        const IoTestStats before = stats(counters);
        HANDLE theirs = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, process, &theirs, 0, FALSE, DUPLICATE_SAME_ACCESS))
            << GetLastError();
        char value[32];
        std::snprintf(value, sizeof value, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(theirs)));
        ASSERT_TRUE(child.write_line(value));
        EXPECT_EQ(next_line(child), "echoed") << "the other process's handle does not work";
        // This process's last handle goes: the other one keeps the file open.
        ASSERT_TRUE(CloseHandle(h));
        EXPECT_EQ(stats(counters).cleanups, before.cleanups);
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << "the read ended with the first close";
        ASSERT_TRUE(child.write_line("close"));
        EXPECT_EQ(next_line(child), "closed");
        // Its close was the last: CLEANUP cancelled this process's read.
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(ov.Internal)), ERROR_OPERATION_ABORTED);
        const IoTestStats after = stats(counters);
        EXPECT_EQ(after.creates, before.creates);
        EXPECT_EQ(after.cleanups, before.cleanups + 1);
        EXPECT_EQ(after.closes, before.closes + 1);
        EXPECT_EQ(after.reads_cancelled, before.reads_cancelled + 1);
        EXPECT_EQ(child.wait(30000), 0);
        // No refused duplicate left a handle of the read-only file behind.
        ASSERT_TRUE(CloseHandle(read_only));
        EXPECT_EQ(stats(counters).cleanups, after.cleanups + 1);
        CloseHandle(ov.hEvent);
        CloseHandle(event);
        CloseHandle(process);
        CloseHandle(query_only);
        CloseHandle(unconnected);
        CloseHandle(counters);
    });
}

}  // namespace
