// The ASIO device from a client process's side, as the ASIO library calls
// it: the handle, the functions with buffers in the process's memory, and
// the pending reads that carry the buffer-switch messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "asio/asio_internal.h"
#include "kernel/io_user.h"
#include "kernel/ps.h"
#include "tavrinzx8/asio_device.h"

namespace asio_user {

// A read's end as the client sees it.
struct ReadEnd : kernel::io::UserCompletion {
    std::atomic<bool> done{false};
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    void completed(NTSTATUS s, ULONG_PTR info, bool, ULONG) override {
        status = s;
        information = info;
        done.store(true, std::memory_order_release);
    }
};

// A pending read into the process's memory.
struct Read {
    std::shared_ptr<ReadEnd> end = std::make_shared<ReadEnd>();
    UCHAR* buffer = nullptr;
    NTSTATUS issued = 0;
    // Waits for the completion: false after the time-out.
    bool wait(int ms = 2000) const {
        for (int i = 0; i < ms * 10 && !end->done.load(std::memory_order_acquire); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return end->done.load(std::memory_order_acquire);
    }
    ASIO_SWITCH_MSG message() const {
        ASIO_SWITCH_MSG m;
        std::memcpy(&m, buffer, sizeof m);
        return m;
    }
};

// An overlapped handle of the process, as the library opens it.
inline std::unique_ptr<kernel::io::UserFile> Open(kernel::LocalProcess& app) {
    std::unique_ptr<kernel::io::UserFile> f;
    const NTSTATUS s = kernel::run_in_process(app, [&] {
        return kernel::io::user_create_file(u"\\??\\tavrinzx8Asio000", GENERIC_READ | GENERIC_WRITE, 0, 0, &f);
    });
    EXPECT_EQ(s, STATUS_SUCCESS);
    return f;
}

// One function; in/out null means no buffer at all.
inline NTSTATUS Call(kernel::LocalProcess& app, kernel::io::UserFile& f, ULONG fn, const void* in, ULONG inLength,
                     void* out, ULONG outLength, ULONG_PTR* info = nullptr) {
    auto* inBuf = in ? static_cast<UCHAR*>(app.allocate_user(inLength + 1)) : nullptr;
    auto* outBuf = out ? static_cast<UCHAR*>(app.allocate_user(outLength + 1)) : nullptr;
    if (in && inLength) std::memcpy(inBuf, in, inLength);
    if (out && outLength) std::memcpy(outBuf, out, outLength);
    kernel::io::UserIo io;
    io.code = AsioFunctionCode(fn, in != nullptr, out != nullptr);
    io.in = inBuf;
    io.in_length = inLength;
    io.out = outBuf;
    io.out_length = outLength;
    io.completion = std::make_shared<ReadEnd>();
    ULONG_PTR got = 0;
    const NTSTATUS s = kernel::run_in_process(app, [&] { return kernel::io::user_io(f, io, &got); });
    if (out && outLength) std::memcpy(out, outBuf, outLength);
    if (inBuf) app.free_user(inBuf);
    if (outBuf) app.free_user(outBuf);
    if (info) *info = got;
    return s;
}

// A pending read of length bytes (filled with 0xEE first).
inline Read IssueRead(kernel::LocalProcess& app, kernel::io::UserFile& f, ULONG length) {
    Read r;
    r.buffer = static_cast<UCHAR*>(app.allocate_user(length + 1));
    std::memset(r.buffer, 0xEE, length);
    kernel::io::UserIo io;
    io.major = IRP_MJ_READ;
    io.out = r.buffer;
    io.out_length = length;
    io.offset = 0;
    io.completion = r.end;
    ULONG_PTR got = 0;
    r.issued = kernel::run_in_process(app, [&] { return kernel::io::user_io(f, io, &got); });
    return r;
}

// OPEN: the client's handle.
inline uint64_t OpenClient(kernel::LocalProcess& app, kernel::io::UserFile& f) {
    uint64_t client = 0;
    ULONG_PTR info = 0;
    EXPECT_EQ(Call(app, f, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 8u);
    return client;
}

// An INIT request: dynamic without ids, else those devices.
inline std::vector<UCHAR> InitRequest(uint64_t client, const std::vector<uint32_t>& ids = {}, uint32_t priority = 31,
                                      uint64_t callback = 0x1000, uint32_t emulate = 0) {
    std::vector<UCHAR> bytes(kAsioInitRequestHead + 4 * (ids.empty() ? 1 : ids.size()));
    ASIO_INIT_REQUEST r{};
    r.Client = client;
    r.Callback = callback;
    r.Cookie = 0x1122334455667788ull;
    r.Priority = priority;
    r.BufferSize = ASIO_BUFSIZE_AUTO;
    r.SampleRate = 48000;
    r.EmulateInt32 = emulate;
    r.NumDevices = static_cast<uint32_t>(ids.size());
    std::memcpy(bytes.data(), &r, kAsioInitRequestHead);
    if (!ids.empty()) std::memcpy(bytes.data() + kAsioInitRequestHead, ids.data(), 4 * ids.size());
    return bytes;
}

// The ASIO device of a pair, or nullptr (the device list keeps it while
// its card stays).
inline const ASIO_DEVICE* DeviceOfPair(const CHANNEL_PAIR* pair) {
    const ASIO_DEVICE* found = nullptr;
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
        if (d->Pair == pair) found = d;
    return found;
}

}  // namespace asio_user
