/*
 * Exercises process and pipe handles from several threads at once. One test lets four threads wait
 * for the same process while another thread terminates it; the other sends a megabyte through a
 * pipe whose reader polls and stops at the broken-pipe error.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "win32/pipe.h"
#include "win32/process.h"

namespace {

TEST(ProcessThreads, WaitersSeeTheExitOfATerminatedProcess) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::u16string cmd = u"sleep 30";
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    std::vector<std::thread> waiters;
    // Sized before the threads start, so each one writes to its own element. A wait that fails
    // leaves 0, which the comparison with 9 catches.
    std::vector<DWORD> codes(4, 0);
    for (size_t i = 0; i < codes.size(); ++i)
        waiters.emplace_back([&, i] {
            if (WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &codes[i]);
        });
    // The waiters may already be blocked or not yet waiting; both orders must yield the exit code.
    std::thread terminator([&] { TerminateProcess(pi.hProcess, 9); });
    terminator.join();
    for (auto& t : waiters) t.join();
    for (DWORD c : codes) EXPECT_EQ(c, 9u);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(PipeThreads, WriterAndReaderOnTwoThreads) {
    HANDLE rd, wr;
    ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
    std::string data(1 << 20, '\0');
    std::iota(data.begin(), data.end(), '\0');
    std::thread writer([&] {
        for (size_t off = 0; off < data.size(); off += 4096) {
            DWORD n;
            WriteFile(wr, data.data() + off, 4096, &n, nullptr);
        }
        // Closing the write end is what ends the reader's loop.
        CloseHandle(wr);
    });
    std::string got;
    char buf[3000];
    DWORD n, avail;
    // Peeking must keep succeeding while written bytes remain, even after the writer has closed,
    // or the tail would be lost.
    while (PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr)) {
        if (avail && ReadFile(rd, buf, sizeof buf, &n, nullptr)) got.append(buf, n);
    }
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    writer.join();
    EXPECT_EQ(got, data);
    CloseHandle(rd);
}

}  // namespace
