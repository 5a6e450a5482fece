// Random kernel-streaming requests on a port-class filter and its pins:
// property requests with random sets, ids, flags, instance bytes and
// output sizes; pin opens with random connections and formats; stream
// packets; closes; event enables and disables from a client process whose
// handles name counted events, a mutex or nothing, and raised control
// changes. Each step is {u8 what, u8 set, u8 id, u8 flags, u16 out length,
// u8 extra length, extra bytes}. Nothing may crash, nothing may be written
// past an output buffer nor into one that is no memory of the client
// process whose request names it, every event reference ends with its
// file, and the machine must shut down without a leak. (One kernel per
// input.)
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../../platform/portcls/tests/ks_miniport.h"
#include "ks_adapter.h"
#include "kernel/io_interface.h"
#include "kernel/io_user.h"
#include "kernel/keboot.h"
#include "kernel/process_client.h"
#include "machine/registry.h"
#include "portcls/pc_control.h"

namespace {

using kernel::io::UserFile;


const GUID kSets[] = {KSPROPSETID_Pin, KSPROPSETID_Audio, KSPROPSETID_Connection, KSPROPSETID_Topology,
                      KSPROPSETID_General, KSEVENTSETID_AudioControlChange};
const ULONG kFlags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                        KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, 0, 0xFFFFFFFF};
const ULONG kCodes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM, IOCTL_KS_ENABLE_EVENT};

// One request; aborts when a byte past the output changed.
void send(UserFile& f, ULONG code, std::vector<UCHAR> in, std::vector<UCHAR> out_value, ULONG out_len) {
    ksfuzz::GuardedOut out(out_len);
    out.fill(0, out_value.data(), out_value.size());
    ksfuzz::Control(f, code, in, out);
    out.check();
}

// The client's handles 0x100, 0x104, 0x108: events (their kernel holds
// counted); 0x10C: a mutex; any other: none.
std::atomic<int> g_held{0};
struct HeldEvent final : kernel::UserEvent {
    HeldEvent() { ++g_held; }
    ~HeldEvent() override { --g_held; }
    void set() override {}
};
NTSTATUS resolve(HANDLE h, ACCESS_MASK, std::unique_ptr<kernel::UserEvent>* out) {
    const auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0x10C) return STATUS_OBJECT_TYPE_MISMATCH;
    if (v < 0x100 || v > 0x108 || v % 4) return STATUS_INVALID_HANDLE;
    *out = std::make_unique<HeldEvent>();
    return STATUS_SUCCESS;
}

// A remote client none of whose memory can be read: only its requests'
// windows (the host's copies of its buffers) are its memory here.
struct NoMemory final : kernel::RemoteClient {
    NTSTATUS read_memory(ULONG_PTR, void*, SIZE_T) override { return STATUS_ACCESS_VIOLATION; }
    NTSTATUS write_memory(ULONG_PTR, const void*, SIZE_T) override { return STATUS_ACCESS_VIOLATION; }
    NTSTATUS map(uint64_t, SIZE_T, bool, ULONG_PTR) override { return STATUS_CONFLICTING_ADDRESSES; }
    void unmap(ULONG_PTR, SIZE_T, bool) override {}
};

// A request of the remote client whose input is in its windows and whose
// output is not: an address of this host's that is no memory of the
// client's. Aborts when the request wrote there.
void send_outside(kernel::ClientProcess& client, UserFile& f, ULONG code, std::vector<UCHAR> in,
                  std::vector<UCHAR> out_value, ULONG out_len) {
    auto in_window = in.empty() ? nullptr : client.open_window(in.data(), in.size(), false);
    ksfuzz::GuardedOut out(out_len);
    out.fill(0, out_value.data(), out_value.size());
    const ksfuzz::GuardedOut before = out;
    kernel::run_in_process(client, [&] { ksfuzz::Control(f, code, in, out); });
    if (std::move(out).take() != ksfuzz::GuardedOut(before).take()) std::abort();
}

const GUID kEventSets[] = {KSEVENTSETID_AudioControlChange, KSEVENTSETID_LoopedStreaming, KSPROPSETID_Audio};
const ULONG kEventFlags[] = {KSEVENT_TYPE_ENABLE, KSEVENT_TYPE_ONESHOT, KSEVENT_TYPE_BASICSUPPORT,
                             KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY, KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_TOPOLOGY,
                             KSEVENT_TYPE_BASICSUPPORT | KSEVENT_TYPE_TOPOLOGY, 0, 0xFFFFFFFF};

// An event request of the client process (its buffers in its windows).
void send_event(kernel::HostedProcess& client, UserFile& f, ULONG code, std::vector<UCHAR> in,
                std::vector<UCHAR> out_value, ULONG out_len) {
    auto in_window = in.empty() ? nullptr : client.open_window(in.data(), in.size(), false);
    ksfuzz::GuardedOut out(out_len);
    out.fill(0, out_value.data(), out_value.size());
    auto out_window = out_len ? client.open_window(out.data(), out_len, true) : nullptr;
    kernel::run_in_process(client, [&] { ksfuzz::Control(f, code, in, out); });
    out.check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ksfuzz::Adapter adapter = ksfuzz::StartAdapter();
    PDEVICE_OBJECT fdo = adapter.fdo;
    kstest::StreamLog log;
    ksfuzz::AddPort(adapter, CLSID_PortWaveCyclic, new kstest::Miniport(&log), u"Wave0");
    const std::u16string link = pc::subdevice_interfaces(fdo, u"Wave0").at(0);
    auto client = kernel::create_hosted_process(u"client");
    client->set_event_resolver(resolve);
    auto remote = kernel::create_remote_process(u"remote", std::make_shared<NoMemory>());
    {
        std::unique_ptr<UserFile> filter, pins[2];
        if (kernel::io::user_create_file(link, GENERIC_READ | GENERIC_WRITE, 0, FILE_SYNCHRONOUS_IO_NONALERT,
                                         &filter) != STATUS_SUCCESS)
            std::abort();
        size_t at = 0;
        for (int steps = 0; at + 7 <= size && steps < 64; ++steps) {
            const uint8_t what = data[at], set = data[at + 1], id = data[at + 2], flags = data[at + 3];
            const ULONG out_len = ULONG(data[at + 4] | data[at + 5] << 8) % 2048;
            const size_t extra = std::min<size_t>(data[at + 6], size - at - 7);
            const std::vector<UCHAR> bytes(data + at + 7, data + at + 7 + extra);
            at += 7 + extra;
            switch (what % 5) {
                case 0: {  // a property request on the filter or a pin
                    UserFile* f = filter.get();
                    if ((what & 4) && pins[(what >> 3) & 1]) f = pins[(what >> 3) & 1].get();
                    KSPROPERTY p{kSets[set % std::size(kSets)], ULONG(id % 40), kFlags[flags % std::size(kFlags)]};
                    std::vector<UCHAR> in(sizeof p);
                    std::memcpy(in.data(), &p, sizeof p);
                    in.insert(in.end(), bytes.begin(), bytes.end());
                    if (what & 0x80) in.resize(in.size() % (sizeof p + 1));  // a short request
                    if (what & 0x40)
                        send_outside(*remote, *f, kCodes[(what >> 4) & 3], in, bytes, out_len);
                    else
                        send(*f, kCodes[(what >> 4) & 3], in, bytes, out_len);
                    break;
                }
                case 1: {  // a pin open: a connection and a format, partly random
                    const ULONG pin = id % 4;
                    std::vector<UCHAR> format;
                    if (set & 1) {
                        format = kstest::wave_format(44100 + (flags % 8) * 1000, USHORT(1 + id % 3),
                                                     USHORT(8 * (1 + flags % 4)));
                        if (!bytes.empty())
                            std::memcpy(format.data(), bytes.data(), std::min(bytes.size(), size_t(set % 24)));
                    } else {
                        format = bytes;
                    }
                    std::u16string name = kstest::pin_name(pin, format);
                    if (set & 2) name.resize(name.size() - std::min<size_t>(name.size() - 1, flags));
                    auto& slot = pins[(set >> 2) & 1];
                    slot.reset();
                    kernel::io::user_create_file(link + name, GENERIC_READ | GENERIC_WRITE, 0,
                                                 FILE_SYNCHRONOUS_IO_NONALERT, &slot);
                    break;
                }
                case 2: {  // packets, or a state or a position move
                    auto& pin = pins[set & 1];
                    if (!pin) break;
                    if (flags & 1) {
                        KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
                        std::vector<UCHAR> in(sizeof p);
                        std::memcpy(in.data(), &p, sizeof p);
                        const KSSTATE s = KSSTATE(id % 5);
                        std::vector<UCHAR> v(sizeof s);
                        std::memcpy(v.data(), &s, sizeof s);
                        send(*pin, IOCTL_KS_PROPERTY, in, v, sizeof s);
                    } else if (flags & 2) {
                        log.position = (id * 8u) % kstest::kBufferBytes;
                        if (log.group) log.group->RequestService();
                    } else {
                        send(*pin, (flags & 4) ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM, {}, bytes, out_len);
                    }
                    break;
                }
                case 3:
                    pins[set & 1].reset();
                    break;
                case 4: {  // an event enabled or disabled, or a control change raised
                    UserFile* f = filter.get();
                    if ((what & 8) && pins[(what >> 4) & 1]) f = pins[(what >> 4) & 1].get();
                    if (what & 0x20) {
                        if (kstest::g_events.port)
                            kstest::g_events.port->GenerateEventList(&KSEVENTSETID_AudioControlChange, id % 2, FALSE,
                                                                     ULONG(-1), TRUE, flags % 3);
                        break;
                    }
                    // The event data: a notification type and a handle, then random bytes.
                    LOOPEDSTREAMING_POSITION_EVENT_DATA d{};
                    d.KsEventData.NotificationType = flags & 0x40 ? flags : KSEVENTF_EVENT_HANDLE;
                    d.KsEventData.EventHandle.Event = reinterpret_cast<HANDLE>(uintptr_t(0xFC + 4 * (id % 6)));
                    d.Position = uint64_t(id) * 8;
                    std::vector<UCHAR> value(sizeof d);
                    std::memcpy(value.data(), &d, sizeof d);
                    value.insert(value.end(), bytes.begin(), bytes.end());
                    if (what & 0x40) {  // disable: the data as the request, or none (all)
                        value.resize(what & 0x80 ? 0 : out_len % (value.size() + 1));
                        send_event(*client, *f, IOCTL_KS_DISABLE_EVENT, value, {}, 0);
                    } else {
                        KSE_NODE e{{kEventSets[set % std::size(kEventSets)], ULONG(id % 2),
                                    kEventFlags[flags % std::size(kEventFlags)]},
                                   ULONG(set >> 4) % 3,
                                   0};
                        std::vector<UCHAR> in(sizeof e);
                        std::memcpy(in.data(), &e, sizeof e);
                        if (what & 0x80) in.resize(in.size() % (sizeof(KSEVENT) + 1));  // a short request
                        send_event(*client, *f, IOCTL_KS_ENABLE_EVENT, in, value, out_len % (value.size() + 1));
                    }
                    break;
                }
            }
        }
    }
    if (log.open != 0) std::abort();  // every stream went with its pin
    if (g_held != 0) std::abort();    // every event reference went with its file
    client->terminate();
    client.reset();
    remote->terminate();
    remote.reset();
    ksfuzz::StopAdapter(adapter);
    return 0;
}
