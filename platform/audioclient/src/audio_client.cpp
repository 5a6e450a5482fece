/*
 * Finds wave endpoints and moves PCM through a filter's pin with kernel-streaming requests.
 * Opening goes from the filter to its streaming pin, has the filter turn the wanted rate, bits and
 * channels into one concrete format, and creates the pin from that. The caller then walks the
 * pin's state, and write or read carries one packet at a time through the shared buffer packet_,
 * so transfers on one Stream must not overlap. state_ holds the last state the pin accepted and is
 * the starting point of later walks and of the close. KsCreatePin returns its error code, which
 * open throws as an Error.
 */
#include "audioclient/audio_client.h"

#include <bit>
#include <cstring>

#include "base/text.h"
#include "win32/device.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

#include "ks_pin.h"

namespace audioclient {
namespace {

using ks::append;
using ks::fail;
using ks::pin_request;
using ks::pin_value;
using ks::property;

constexpr char16_t kPinName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
// Bounds a format in bytes, both in the buffer that receives the intersection and in what
// KsCreatePin accepts.
constexpr size_t kMaxFormat = 4096;

// The interface key's "FriendlyName" and the default format in "EP\0": a
// blob header {0x41, 0, 0x28} before the 40-byte WAVEFORMATEXTENSIBLE.
void read_endpoint_keys(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* d, Endpoint* e) {
    // This call reports failure as INVALID_HANDLE_VALUE, not null. Without the key the endpoint is
    // still listed, its name and default format left as they were.
    HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, d, 0, KEY_READ);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return;
    // A registry string need not be stored with its terminator. The buffer is zeroed and size
    // holds back one WCHAR, so wcslen16 finds an end even after a value of 255 characters. A
    // longer value fails the query and leaves the name alone.
    WCHAR text[256] = {};
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    if (RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        e->name = base::to_utf8(std::u16string_view(text, base::wcslen16(text)));
    HKEY ep = nullptr;
    if (RegOpenKeyExW(key, u"EP\\0", 0, KEY_READ, &ep) == ERROR_SUCCESS) {
        BYTE blob[48] = {};
        // size came back from the name query holding that value's length, so it is set again. The
        // value must be exactly 8 + 40 = 48 bytes; a shorter one would leave zeros at the end of
        // the format.
        size = sizeof blob;
        if (RegQueryValueExW(ep, u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3", nullptr, &type, blob, &size) ==
                ERROR_SUCCESS &&
            type == REG_BINARY && size == sizeof blob && blob[0] == 0x41 && blob[4] == 0x28)
            std::memcpy(&e->default_format, blob + 8, sizeof e->default_format);
        RegCloseKey(ep);
    }
    RegCloseKey(key);
}

}  // namespace

// Puts the code into the text as well as error_: "the pin" with error 87 reads "the pin (error
// 87)".
Error::Error(const std::string& what, DWORD error)
    : std::runtime_error(what + " (error " + std::to_string(error) + ")"), error_(error) {}

// Throws only when the device set itself cannot be had. A device whose details cannot be read is
// left out, so an index counts the listed endpoints and not the enumerated interfaces.
std::vector<Endpoint> list_endpoints(bool capture) {
    const GUID& category = capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    std::vector<Endpoint> out;
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) fail("the endpoints");
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &d); ++i) {
        DWORD need = 0;
        // Called without a buffer this fails by design and only reports the size needed. The next
        // check drops a size too small for the fixed part of the structure.
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        // ULONGLONG elements give the structure its alignment. The size rounds up: 150 bytes take
        // (150 + 7) / 8 = 19 elements, or 152 bytes.
        std::vector<ULONGLONG> storage((need + 7) / 8);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        // SetupAPI expects the size of the fixed structure here, not of the whole buffer, and
        // rejects the call otherwise.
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

// Enumerates afresh on each call, so an index can mean another endpoint once devices come or go.
Endpoint find_endpoint(bool capture, const std::string& name) {
    const std::vector<Endpoint> all = list_endpoints(capture);
    // pick returns a pointer into all, so the endpoint is copied out before the vector is
    // destroyed.
    if (const Endpoint* e = ks::pick(all, name)) return *e;
    throw Error("no " + std::string(capture ? "capture" : "render") + " endpoint '" + name + "'", ERROR_NOT_FOUND);
}

// The format must follow *connect directly in memory, with at least a whole KSDATAFORMAT readable,
// because its FormatSize tells how much more to read. On failure *pin stays null.
DWORD KsCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK access, HANDLE* pin) {
    *pin = nullptr;
    KSDATAFORMAT format;
    std::memcpy(&format, connect + 1, sizeof format);
    // Checked before FormatSize is used as a copy length: the lower bound rules out a truncated
    // header, the upper one an absurd size.
    if (format.FormatSize < sizeof format || format.FormatSize > kMaxFormat) return ERROR_INVALID_PARAMETER;
    // The name: the pin's name string, then the connection and its format
    // as 16-bit units (an odd byte count is padded).
    const size_t bytes = sizeof(KSPIN_CONNECT) + format.FormatSize;
    std::u16string name(kPinName);
    const size_t at = name.size();
    // With a 72-byte KSPIN_CONNECT (64-bit) and a 104-byte format, 176 bytes become 88 units; 177
    // bytes would become 89, the last one half padding.
    name.resize(at + (bytes + 1) / 2, u'\0');
    // These are raw bytes with zero units among them, so from here on the name's length is
    // name.size() and not the first zero.
    std::memcpy(name.data() + at, connect, bytes);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!NT_SUCCESS(win32::create_file_relative(filter, name, access, 0, &h))) return GetLastError();
    *pin = h;
    return ERROR_SUCCESS;
}

std::unique_ptr<Stream> Stream::open(const Endpoint& endpoint, const Request& request) {
    // Owned from the start: whenever a step below throws, ~Stream closes the handles obtained so
    // far.
    std::unique_ptr<Stream> s(new Stream);
    s->capture_ = endpoint.capture;
    const std::u16string path = endpoint.path;
    s->filter_ = ks::open_filter(path);
    if (!s->filter_) fail("the filter " + base::to_utf8(path));
    ULONG chosen = 0;
    // Takes the first streaming pin of the direction whatever its formats; whether it suits the
    // request is settled by the intersection.
    if (!ks::streaming_pin(s->filter_, s->capture_, [](ULONG) { return true; }, &chosen))
        fail("no streaming pin", ERROR_NOT_FOUND);
    s->pin_id_ = chosen;
    // The format: the client's range intersected with the pin's.
    KSDATARANGE_AUDIO range{};
    range.DataRange = {sizeof range, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // A data range has only an upper limit for channels, so the pin may answer with fewer. Bits
    // and rate have both ends set to the same value, which leaves a single choice.
    range.MaximumChannels = request.channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = request.bits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = request.rate;
    std::vector<UCHAR> in = pin_request(KSPROPERTY_PIN_DATAINTERSECTION, chosen);
    // The request is the pin property, then a KSMULTIPLE_ITEM whose size counts itself and the
    // range, then the one range. The order and that size are how the receiver finds the range.
    append(in, KSMULTIPLE_ITEM{ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof range), 1});
    append(in, range);
    std::vector<ULONGLONG> out(kMaxFormat / 8);
    const std::string wanted = "no format of " + std::to_string(request.rate) + " Hz, " +
                               std::to_string(request.channels) + " channels, " + std::to_string(request.bits) +
                               " bits on the endpoint";
    const DWORD got = property(s->filter_, in, out.data(), kMaxFormat, wanted.c_str());
    KSDATAFORMAT head;
    std::memcpy(&head, out.data(), sizeof head);
    // The answer must reach as far as the WAVEFORMATEX read below, agree with its own FormatSize,
    // and fit format_, or the copy would overrun it.
    if (got < sizeof(KSDATAFORMAT_WAVEFORMATEX) || head.FormatSize != got || got > sizeof s->format_)
        fail("the intersection's format", ERROR_INVALID_DATA);
    std::memcpy(&s->format_, out.data(), got);
    const WAVEFORMATEX& w = s->format_.WaveFormatExt.Format;
    const unsigned channels = w.nChannels;
    const unsigned rate = w.nSamplesPerSec;
    // Asking for 6 channels can yield a 2-channel format, since 6 was only a maximum. That ends in
    // an error naming what was offered, not in a stream of another layout.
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
    // KsCreatePin looks for the format at connect + 1, so both lie back to back in one aligned
    // block.
    const KSPIN_CONNECT c = ks::streaming_connect(chosen);
    std::memcpy(connect.data(), &c, sizeof c);
    std::memcpy(reinterpret_cast<UCHAR*>(connect.data()) + sizeof c, out.data(), got);
    const DWORD error = KsCreatePin(s->filter_, reinterpret_cast<const KSPIN_CONNECT*>(connect.data()),
                                    GENERIC_READ | GENERIC_WRITE, &s->pin_);
    if (error != ERROR_SUCCESS) {
        // fail unwinds through ~Stream, and a null pin makes close_stream skip the state walk and
        // go on to close the filter.
        s->pin_ = nullptr;
        fail("the pin", error);
    }
    return s;
}

// ---- multichannel endpoints

unsigned Stream::endpoint_channels(const Endpoint& endpoint) { return endpoint.default_format.Format.nChannels; }

// The limit is the channel count of the endpoint's default format. If that format has 0 channels,
// no count passes and this always throws.
std::unique_ptr<Stream> Stream::open_channels(const Endpoint& endpoint, uint16_t channels, const Request& request) {
    const unsigned offered = endpoint_channels(endpoint);
    if (channels < 1 || channels > offered)
        fail("the endpoint '" + endpoint.name + "' offers 1 to " + std::to_string(offered) + " channels, not " +
                 std::to_string(channels),
             ERROR_INVALID_PARAMETER);
    // Each set bit is one speaker position. A mask of 0x3F has six, so it is refused for 2
    // channels and accepted for 8, where two channels stay without a position.
    if (unsigned(std::popcount(request.channel_mask)) > channels)
        fail("a channel mask of more than " + std::to_string(channels) + " positions", ERROR_INVALID_PARAMETER);
    Request r = request;
    // The channels argument replaces whatever count the request carried.
    r.channels = channels;
    return open(endpoint, r);
}

Stream::~Stream() { ks::close_stream(pin_, filter_, &state_, "the pin state"); }

// Starts from the remembered state_ without asking the pin; a step that fails throws and leaves
// state_ at the last one reached.
void Stream::set_state(KSSTATE target) { ks::walk_state(pin_, &state_, target, "the pin state"); }

// Asks the pin itself and does not update state_.
KSSTATE Stream::state() { return ks::pin_state(pin_, "the pin state"); }

// Header and data share one buffer in both directions. FrameExtent tells the pin how many bytes
// are offered or have room, and DataUsed comes back with how many it took or filled: a read of
// 1920 bytes may return 480.
uint32_t Stream::packet(bool write, void* data, uint32_t bytes) {
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.FrameExtent = bytes;
    packet_.resize(sizeof h + bytes);
    std::memcpy(packet_.data(), &h, sizeof h);
    // The test on bytes keeps a null data pointer out of memcpy when the packet is empty.
    if (write && bytes) std::memcpy(packet_.data() + sizeof h, data, bytes);
    DWORD got = 0;
    if (!DeviceIoControl(pin_, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, packet_.data(),
                         DWORD(packet_.size()), &got, nullptr))
        fail(write ? "a render packet" : "a capture packet");
    std::memcpy(&h, packet_.data(), sizeof h);
    // Must come before the copy below, because data has room for bytes and no more.
    if (h.DataUsed > bytes) fail("a packet's byte count", ERROR_INVALID_DATA);
    if (!write && h.DataUsed) std::memcpy(data, packet_.data() + sizeof h, h.DataUsed);
    return h.DataUsed;
}

uint32_t Stream::write(const void* data, uint32_t bytes) {
    if (capture_) fail("a render packet on a capture pin", ERROR_INVALID_FUNCTION);
    // Dropping const is harmless here: with write true, packet only reads from data.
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
    // The topology flag says the request is aimed at a node, whose id follows the event in
    // KSE_NODE, though it is sent through the pin's handle.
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
    // Position is a byte offset, passed in the same structure behind the common event data.
    data.Position = position;
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_ENABLE_EVENT, const_cast<KSEVENT*>(&e), sizeof e, &data, sizeof data, &got,
                         nullptr))
        fail("a position event at byte " + std::to_string(position));
}

void Stream::disable_event(HANDLE event) {
    // Carries the same notification type and handle that the enabling calls filled in, here as the
    // request's input with no output.
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, &got, nullptr))
        fail("disabling an event");
}

}  // namespace audioclient
