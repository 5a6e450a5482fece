// Random functions, lengths and bytes to the ASIO device of a started card
// from a client process, with reads of random lengths in between. Each
// step is {u8 function, u16 input length, u16 output length, u8 flags,
// input bytes}: the function is 0x800 + (byte % 32) (so past the last one
// too); flag 1 puts the live client handle into the first input bytes, 2
// sends a read of the output length instead, 4 passes no input buffer, 8
// no output buffer. A second handle keeps a client with an engine: after
// every step it must still answer. Nothing may crash and the machine must
// shut down clean. (One machine per input.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "asio/asio_engine.h"
#include "driver_machine.h"
#include "kernel/io_user.h"
#include "kernel/ps.h"
#include "tavrinzx8/asio_device.h"

namespace {

struct Ignore : kernel::io::UserCompletion {
    void completed(NTSTATUS, ULONG_PTR, bool, ULONG) override {}
};

struct Client {
    kernel::LocalProcess& app;
    std::unique_ptr<kernel::io::UserFile> file;

    NTSTATUS call(uint32_t fn, const void* in, ULONG inLength, void* out, ULONG outLength, ULONG_PTR* info,
                  bool noIn = false, bool noOut = false) {
        auto* inBuf = static_cast<UCHAR*>(app.allocate_user(inLength + 1));
        auto* outBuf = static_cast<UCHAR*>(app.allocate_user(outLength + 1));
        if (inLength) std::memcpy(inBuf, in, inLength);
        kernel::io::UserIo io;
        io.code = AsioFunctionCode(fn, !noIn, !noOut);
        io.in = noIn ? nullptr : inBuf;
        io.in_length = inLength;
        io.out = noOut ? nullptr : outBuf;
        io.out_length = outLength;
        io.completion = std::make_shared<Ignore>();
        const NTSTATUS s = kernel::run_in_process(app, [&] { return kernel::io::user_io(*file, io, info); });
        if (outLength && out) std::memcpy(out, outBuf, outLength);
        app.free_user(inBuf);
        app.free_user(outBuf);
        return s;
    }
    NTSTATUS read(ULONG length) {
        auto* buf = static_cast<UCHAR*>(app.allocate_user(length + 1));
        kernel::io::UserIo io;
        io.major = IRP_MJ_READ;
        io.out = buf;
        io.out_length = length;
        io.offset = 0;
        io.completion = std::make_shared<Ignore>();
        ULONG_PTR got = 0;
        return kernel::run_in_process(app, [&] { return kernel::io::user_io(*file, io, &got); });
    }
};

std::unique_ptr<kernel::io::UserFile> Open(kernel::LocalProcess& app) {
    std::unique_ptr<kernel::io::UserFile> f;
    kernel::run_in_process(app, [&] {
        return kernel::io::user_create_file(u"\\??\\tavrinzx8Asio000", GENERIC_READ | GENERIC_WRITE, 0, 0, &f);
    });
    if (!f) std::abort();
    return f;
}

uint64_t OpenClient(Client& c) {
    uint64_t handle = 0;
    ULONG_PTR info = 0;
    if (c.call(IOCTL_ASIO_OPEN, nullptr, 0, &handle, 8, &info) != STATUS_SUCCESS || info != 8) std::abort();
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        DriverMachine m;
        m.plug_started(0, 0x4780);
        if (!NT_SUCCESS(CreateAsioEngineList()) || !NT_SUCCESS(CreateAsioDevice()) ||
            RegisterCardAsio(CardContextByNumber(0)) != 1)
            std::abort();
        auto app = kernel::create_process(u"fuzz.exe");
        Client fuzzed{*app, Open(*app)};
        Client keeper{*app, Open(*app)};
        const uint64_t client = OpenClient(fuzzed);
        const uint64_t kept = OpenClient(keeper);
        ASIO_INIT_REQUEST init{};
        init.Client = kept;
        init.Callback = 1;
        init.BufferSize = ASIO_BUFSIZE_AUTO;
        if (keeper.call(IOCTL_ASIO_INIT, &init, sizeof init, nullptr, 0, nullptr) != STATUS_SUCCESS) std::abort();

        std::vector<uint8_t> in, out;
        size_t at = 0;
        for (int steps = 0; at + 6 <= size && steps < 64; ++steps) {
            const uint32_t fn = IOCTL_ASIO_OPEN + data[at] % 32;
            const ULONG inLen = (data[at + 1] | data[at + 2] << 8) % 4200;
            const ULONG outLen = (data[at + 3] | data[at + 4] << 8) % 4200;
            const uint8_t flags = data[at + 5];
            at += 6;
            in.assign(inLen, 0);
            const size_t take = inLen < size - at ? inLen : size - at;
            if (take) std::memcpy(in.data(), data + at, take);
            at += take;
            if ((flags & 1) && inLen >= 8) std::memcpy(in.data(), &client, 8);
            if (flags & 2) {
                fuzzed.read(outLen);
                continue;
            }
            out.assign(outLen, 0xA5);
            ULONG_PTR got = 0;
            fuzzed.call(fn, in.data(), inLen, out.data(), outLen, &got, flags & 4, flags & 8);
            if (got > outLen) std::abort();
            // The other client still answers.
            uint32_t channels[2] = {};
            if (keeper.call(IOCTL_ASIO_GET_CHANNELS, &kept, 8, channels, 8, &got) != STATUS_SUCCESS || got != 8)
                std::abort();
        }
        fuzzed.file.reset();
        keeper.file.reset();
        if (m.unplug(0) != STATUS_SUCCESS) std::abort();
        if (!m.shutdown().empty()) std::abort();
    }
    return 0;
}
