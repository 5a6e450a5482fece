// The control panel's request functions against a driver that answers
// anything: each step is {u8 function, u16 Len, u8 status, u32 byte count,
// u16 reply length, reply bytes}. The function picks CiGet, CiTransact or
// CiTransfer (either direction); the device's channel writes the reply
// bytes (cut to the output's size) and reports the status and the byte
// count, which may exceed what was asked for. The caller's buffer holds
// exactly Len bytes: nothing may be read or written past it, and a reply
// shorter than its header must give -49.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "controlpanel/dvdrvifc.h"
#include "win32/device.h"
#include "win32/device_transport.h"

namespace {

struct Answer {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::vector<uint8_t> reply;
};

class AnyDriver : public win32::DeviceTransport,
                  public win32::DeviceChannel,
                  public std::enable_shared_from_this<AnyDriver> {
public:
    Answer next;

    NTSTATUS open(std::u16string_view, ACCESS_MASK, ULONG, bool, std::shared_ptr<win32::DeviceChannel>* out) override {
        *out = std::shared_ptr<win32::DeviceChannel>(shared_from_this(), this);
        return 0;
    }
    NTSTATUS watch_interfaces(const GUID&, std::shared_ptr<win32::InterfaceEventSink>, win32::WatchToken*) override {
        return STATUS_NOT_SUPPORTED;
    }
    void close() override {}
    NTSTATUS io(const win32::DeviceCall& call, ULONG_PTR* information) override {
        const size_t n = std::min<size_t>(next.reply.size(), call.out_length);
        if (call.out && n > 0) std::memcpy(call.out, next.reply.data(), n);
        *information = next.information;
        return next.status;
    }
    NTSTATUS cancel(bool, ULONG_PTR) override { return STATUS_NOT_FOUND; }
    NTSTATUS watch(std::shared_ptr<win32::DeviceEventSink>, win32::WatchToken*) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS duplicate(DWORD, ACCESS_MASK, bool, std::u16string_view, uint64_t*) override {
        return STATUS_NOT_SUPPORTED;
    }
};

template <class T>
bool Take(const uint8_t*& p, const uint8_t* end, T* out) {
    if (static_cast<size_t>(end - p) < sizeof(T)) return false;
    std::memcpy(out, p, sizeof(T));
    p += sizeof(T);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto driver = std::make_shared<AnyDriver>();
    const auto previous = win32::device_transport();
    win32::set_device_transport(driver);
    HANDLE h = CreateFileW(u"\\\\.\\AnyDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) std::abort();
    HNTFY_NAME ntfy{nullptr, h};
    TCardIfc card{};
    card.Ntfy = &ntfy;

    const uint8_t* p = data;
    const uint8_t* end = data + size;
    uint8_t fn = 0, ok = 0;
    uint16_t len = 0, replyLength = 0;
    uint32_t information = 0;
    while (Take(p, end, &fn) && Take(p, end, &len) && Take(p, end, &ok) && Take(p, end, &information) &&
           Take(p, end, &replyLength)) {
        const size_t n = std::min<size_t>(replyLength, static_cast<size_t>(end - p));
        driver->next = {ok & 1 ? NTSTATUS(0) : STATUS_INVALID_PARAMETER, information, {p, p + n}};
        p += n;
        std::vector<uint8_t> buf(data, data + std::min<size_t>(len, size));
        buf.resize(len);
        void* b = len ? buf.data() : nullptr;
        int32_t r = 0;
        switch (fn % 4) {
            case 0: r = CiGet(&card, 32, b, len, fn & 4); break;
            case 1: r = CiTransact(&card, 14, b, len, fn & 4); break;
            case 2: r = CiTransfer(&card, 14, b, len, 0, fn & 4); break;
            default: r = CiTransfer(&card, 14, b, len, 1, fn & 4); break;
        }
        if ((information < kCoreIfReplyHead || !(ok & 1)) && r != kCiCallFailed) std::abort();
    }
    CloseHandle(h);
    win32::set_device_transport(previous);
    return 0;
}
