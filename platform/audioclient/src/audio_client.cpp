#include "audioclient/audio_client.h"

#include <bit>
#include <cstring>

#include "base/text.h"
#include "win32/device.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace audioclient {
namespace {

constexpr char16_t kPinName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
constexpr size_t kMaxFormat = 4096;

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) { throw Error(what, error); }

template <class T>
void append(std::vector<UCHAR>& to, const T& v) {
    const size_t at = to.size();
    to.resize(at + sizeof v);
    std::memcpy(to.data() + at, &v, sizeof v);
}

// A synchronous property request: the bytes returned, or the Win32 error
// thrown.
DWORD property(HANDLE h, const std::vector<UCHAR>& in, void* out, DWORD out_len, const char* what) {
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<UCHAR*>(in.data()), DWORD(in.size()), out, out_len, &got,
                         nullptr))
        fail(what);
    return got;
}

std::vector<UCHAR> pin_request(ULONG id, ULONG pin) {
    std::vector<UCHAR> in;
    append(in, KSP_PIN{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0});
    return in;
}

template <class T>
T pin_value(HANDLE filter, ULONG id, ULONG pin, const char* what) {
    T v{};
    if (property(filter, pin_request(id, pin), &v, sizeof v, what) != sizeof v) fail(what, ERROR_INVALID_DATA);
    return v;
}

// The interface key's "FriendlyName" and the default format in "EP\0": a
// blob header {0x41, 0, 0x28} before the 40-byte WAVEFORMATEXTENSIBLE.
void read_endpoint_keys(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* d, Endpoint* e) {
    HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, d, 0, KEY_READ);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return;
    WCHAR text[256] = {};
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    if (RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        e->name = base::to_utf8(std::u16string_view(text, base::wcslen16(text)));
    HKEY ep = nullptr;
    if (RegOpenKeyExW(key, u"EP\\0", 0, KEY_READ, &ep) == ERROR_SUCCESS) {
        BYTE blob[48] = {};
        size = sizeof blob;
        if (RegQueryValueExW(ep, u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3", nullptr, &type, blob, &size) ==
                ERROR_SUCCESS &&
            type == REG_BINARY && size == sizeof blob && blob[0] == 0x41 && blob[4] == 0x28)
            std::memcpy(&e->default_format, blob + 8, sizeof e->default_format);
        RegCloseKey(ep);
    }
    RegCloseKey(key);
}

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

Error::Error(const std::string& what, DWORD error)
    : std::runtime_error(what + " (error " + std::to_string(error) + ")"), error_(error) {}

std::vector<Endpoint> list_endpoints(bool capture) {
    const GUID& category = capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    std::vector<Endpoint> out;
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) fail("the endpoints");
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &d); ++i) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<ULONGLONG> storage((need + 7) / 8);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr)) continue;
        Endpoint e;
        e.path.assign(detail->DevicePath, base::wcslen16(detail->DevicePath));
        e.capture = capture;
        read_endpoint_keys(set, &d, &e);
        out.push_back(std::move(e));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

Endpoint find_endpoint(bool capture, const std::string& name) {
    const std::vector<Endpoint> all = list_endpoints(capture);
    for (const Endpoint& e : all)
        if (same_text(e.name, name)) return e;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6) {
        const size_t i = std::stoul(name);
        if (i < all.size()) return all[i];
    }
    throw Error("no " + std::string(capture ? "capture" : "render") + " endpoint '" + name + "'", ERROR_NOT_FOUND);
}

DWORD KsCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK access, HANDLE* pin) {
    *pin = nullptr;
    KSDATAFORMAT format;
    std::memcpy(&format, connect + 1, sizeof format);
    if (format.FormatSize < sizeof format || format.FormatSize > kMaxFormat) return ERROR_INVALID_PARAMETER;
    // The name: the pin's name string, then the connection and its format
    // as 16-bit units (an odd byte count is padded).
    const size_t bytes = sizeof(KSPIN_CONNECT) + format.FormatSize;
    std::u16string name(kPinName);
    const size_t at = name.size();
    name.resize(at + (bytes + 1) / 2, u'\0');
    std::memcpy(name.data() + at, connect, bytes);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!NT_SUCCESS(win32::create_file_relative(filter, name, access, 0, &h))) return GetLastError();
    *pin = h;
    return ERROR_SUCCESS;
}

std::unique_ptr<Stream> Stream::open(const Endpoint& endpoint, const Request& request) {
    std::unique_ptr<Stream> s(new Stream);
    s->capture_ = endpoint.capture;
    const std::u16string path = endpoint.path;
    s->filter_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s->filter_ == INVALID_HANDLE_VALUE) {
        s->filter_ = nullptr;
        fail("the filter " + base::to_utf8(path));
    }
    // The streaming pin: one a client connects to (not a bridge), its data
    // flowing in (render) or out (capture).
    const auto pins = pin_value<ULONG>(s->filter_, KSPROPERTY_PIN_CTYPES, 0, "the pin count");
    const KSPIN_DATAFLOW flow = s->capture_ ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    ULONG chosen = pins;
    for (ULONG i = 0; i < pins && chosen == pins; ++i) {
        const auto comm = pin_value<KSPIN_COMMUNICATION>(s->filter_, KSPROPERTY_PIN_COMMUNICATION, i, "communication");
        if (comm == KSPIN_COMMUNICATION_NONE || comm == KSPIN_COMMUNICATION_BRIDGE) continue;
        if (pin_value<KSPIN_DATAFLOW>(s->filter_, KSPROPERTY_PIN_DATAFLOW, i, "data flow") == flow) chosen = i;
    }
    if (chosen == pins) fail("no streaming pin", ERROR_NOT_FOUND);
    s->pin_id_ = chosen;
    // The format: the client's range intersected with the pin's.
    KSDATARANGE_AUDIO range{};
    range.DataRange = {sizeof range, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    range.MaximumChannels = request.channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = request.bits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = request.rate;
    std::vector<UCHAR> in = pin_request(KSPROPERTY_PIN_DATAINTERSECTION, chosen);
    append(in, KSMULTIPLE_ITEM{ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof range), 1});
    append(in, range);
    std::vector<ULONGLONG> out(kMaxFormat / 8);
    const std::string wanted = "no format of " + std::to_string(request.rate) + " Hz, " +
                               std::to_string(request.channels) + " channels, " + std::to_string(request.bits) +
                               " bits on the endpoint";
    const DWORD got = property(s->filter_, in, out.data(), kMaxFormat, wanted.c_str());
    KSDATAFORMAT head;
    std::memcpy(&head, out.data(), sizeof head);
    if (got < sizeof(KSDATAFORMAT_WAVEFORMATEX) || head.FormatSize != got || got > sizeof s->format_)
        fail("the intersection's format", ERROR_INVALID_DATA);
    std::memcpy(&s->format_, out.data(), got);
    const WAVEFORMATEX& w = s->format_.WaveFormatExt.Format;
    const unsigned channels = w.nChannels;
    const unsigned rate = w.nSamplesPerSec;
    if (channels != request.channels || rate != request.rate)
        fail(wanted + " (it offers " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels)",
             ERROR_NOT_SUPPORTED);
    if (!w.nBlockAlign) fail("the intersection's format", ERROR_INVALID_DATA);
    if (request.channel_mask) {
        if (w.wFormatTag != WAVE_FORMAT_EXTENSIBLE) fail("a channel mask on a format with none", ERROR_NOT_SUPPORTED);
        s->format_.WaveFormatExt.dwChannelMask = request.channel_mask;
    }
    // The pin.
    std::vector<ULONGLONG> connect((sizeof(KSPIN_CONNECT) + got + 7) / 8);
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    c.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    c.PinId = chosen;
    c.PinToHandle = nullptr;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    std::memcpy(connect.data(), &c, sizeof c);
    std::memcpy(reinterpret_cast<UCHAR*>(connect.data()) + sizeof c, out.data(), got);
    const DWORD error = KsCreatePin(s->filter_, reinterpret_cast<const KSPIN_CONNECT*>(connect.data()),
                                    GENERIC_READ | GENERIC_WRITE, &s->pin_);
    if (error != ERROR_SUCCESS) {
        s->pin_ = nullptr;
        fail("the pin", error);
    }
    return s;
}

// ---- multichannel endpoints

unsigned Stream::endpoint_channels(const Endpoint& endpoint) { return endpoint.default_format.Format.nChannels; }

std::unique_ptr<Stream> Stream::open_channels(const Endpoint& endpoint, uint16_t channels, const Request& request) {
    const unsigned offered = endpoint_channels(endpoint);
    if (channels < 1 || channels > offered)
        fail("the endpoint '" + endpoint.name + "' offers 1 to " + std::to_string(offered) + " channels, not " +
                 std::to_string(channels),
             ERROR_INVALID_PARAMETER);
    if (unsigned(std::popcount(request.channel_mask)) > channels)
        fail("a channel mask of more than " + std::to_string(channels) + " positions", ERROR_INVALID_PARAMETER);
    Request r = request;
    r.channels = channels;
    return open(endpoint, r);
}

Stream::~Stream() {
    if (pin_) {
        try {
            set_state(KSSTATE_STOP);
        } catch (const Error&) {
            // The pin walks down to STOP at its close anyway.
        }
        CloseHandle(pin_);
    }
    if (filter_) CloseHandle(filter_);
}

void Stream::set_state(KSSTATE target) {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET});
    while (state_ != target) {
        KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
        property(pin_, in, &next, sizeof next, "the pin state");
        state_ = next;
    }
}

KSSTATE Stream::state() {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET});
    KSSTATE s = KSSTATE_STOP;
    if (property(pin_, in, &s, sizeof s, "the pin state") != sizeof s) fail("the pin state", ERROR_INVALID_DATA);
    return s;
}

uint32_t Stream::packet(bool write, void* data, uint32_t bytes) {
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.FrameExtent = bytes;
    packet_.resize(sizeof h + bytes);
    std::memcpy(packet_.data(), &h, sizeof h);
    if (write && bytes) std::memcpy(packet_.data() + sizeof h, data, bytes);
    DWORD got = 0;
    if (!DeviceIoControl(pin_, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, packet_.data(),
                         DWORD(packet_.size()), &got, nullptr))
        fail(write ? "a render packet" : "a capture packet");
    std::memcpy(&h, packet_.data(), sizeof h);
    if (h.DataUsed > bytes) fail("a packet's byte count", ERROR_INVALID_DATA);
    if (!write && h.DataUsed) std::memcpy(data, packet_.data() + sizeof h, h.DataUsed);
    return h.DataUsed;
}

uint32_t Stream::write(const void* data, uint32_t bytes) {
    if (capture_) fail("a render packet on a capture pin", ERROR_INVALID_FUNCTION);
    return packet(true, const_cast<void*>(data), bytes);
}

uint32_t Stream::read(void* data, uint32_t bytes) {
    if (!capture_) fail("a capture packet on a render pin", ERROR_INVALID_FUNCTION);
    return packet(false, data, bytes);
}

KSAUDIO_POSITION Stream::position() {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET});
    KSAUDIO_POSITION p{};
    if (property(pin_, in, &p, sizeof p, "the position") != sizeof p) fail("the position", ERROR_INVALID_DATA);
    return p;
}

// ---------------------------------------------------------------- events

void Stream::enable_control_change(HANDLE event, ULONG node) {
    const KSE_NODE e{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                      KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                     node,
                     0};
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_ENABLE_EVENT, const_cast<KSE_NODE*>(&e), sizeof e, &data, sizeof data, &got,
                         nullptr))
        fail("a control-change event on node " + std::to_string(node));
}

void Stream::enable_position_event(HANDLE event, uint64_t position) {
    const KSEVENT e{KSEVENTSETID_LoopedStreaming, KSEVENT_LOOPEDSTREAMING_POSITION, KSEVENT_TYPE_ENABLE};
    LOOPEDSTREAMING_POSITION_EVENT_DATA data{};
    data.KsEventData.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.KsEventData.EventHandle.Event = event;
    data.Position = position;
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_ENABLE_EVENT, const_cast<KSEVENT*>(&e), sizeof e, &data, sizeof data, &got,
                         nullptr))
        fail("a position event at byte " + std::to_string(position));
}

void Stream::disable_event(HANDLE event) {
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, &got, nullptr))
        fail("disabling an event");
}

}  // namespace audioclient
