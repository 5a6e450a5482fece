#include "AsioIF.h"

#include <cstdio>
#include <cstring>

#include "ansi_text.h"
#include "buffer_switch.h"
#include "records.h"
#include "resources.h"
#include "ui/dialogs.h"
#include <windows.h>

namespace dvasio {
namespace {

constexpr size_t kMaxErrorText = 124;
constexpr size_t kMaxDriverName = 31;

template <typename T>
const T* user_pointer(uint64_t address) {
    return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

std::string entry_name(const ASIO_DEVICE_ENTRY& e) { return std::string(e.Name, strnlen(e.Name, sizeof e.Name)); }

// The body of an interface method: an error raised inside is its result.
template <typename Body>
ASIOError Guarded(Body&& body) {
    try {
        return body();
    } catch (const AsioException& e) {
        return e.Error();
    }
}

}  // namespace

// From init to shutdown: the buffer-switch thread with the client's init
// request sent, the time information the host was given and the replies
// kept while running. Its thread's handlers run here; the gate (5 closed,
// 6 open, 7 inside the host's callback, 8 a stop waiting for it) is moved
// with compare-exchange between the host's threads and the thread.
class AsioIF::Initialised final : private BufferSwitchSink {
public:
    explicit Initialised(AsioIF& owner)
        : owner_(owner), dynamic_(!owner.settings_ || owner.settings_->DeviceIds.empty()),
          correction_(owner.ns_factor_) {}
    ~Initialised() { thread_.Shutdown(); }  // before anything the thread's handlers use goes

    // The state once the driver accepted the init request; nullptr with
    // *result the driver's (or the thread's) answer otherwise.
    static std::unique_ptr<Initialised> Start(AsioIF& owner, DWORD* result) {
        auto state = std::make_unique<Initialised>(owner);
        *result = state->thread_.Start(owner.device_, owner.BuildInitRequest(), state.get());
        return *result == 0 ? std::move(state) : nullptr;
    }

    AsioIF& owner_;
    BufferSwitchThread thread_;
    const bool dynamic_;  // no device list in the settings of the init request
    std::atomic<uint32_t> gate_{kStateBuffersCreated};
    std::unique_ptr<Buffers> buffers_;

    std::atomic<bool> time_info_valid_{false};
    std::mutex time_lock_;  // the last time information and the correction
    ASIOTime last_time_{};
    TimeCorrection correction_;
    bool buffer_size_valid_ = false;
    LONG buffer_size_[4] = {};
    bool channels_valid_ = false;
    LONG channels_[2] = {};

private:
    void OnBufferSwitch(const ASIO_SWITCH_MSG& message) override;
    void OnReadFailed(DWORD error) override;
    // Leaves the host's callback: back to 6, or to 5 when a stop waits.
    void LeaveCallback();

    bool reset_requested_ = false;  // the host was asked to reset (thread only)
};

// From createBuffers to disposeBuffers: the driver's buffers for the
// host's channels and the host's callbacks.
class AsioIF::Buffers {
public:
    Buffers(Initialised& init, ASIOBufferInfo* infos, LONG count, LONG size, ASIOCallbacks* callbacks);
    // The driver's buffers (and devices selected for them) released.
    void Dispose();

    Initialised& init_;
    ASIOCallbacks* const callbacks_;
    bool supports_time_info_ = false;
    std::unique_ptr<Running> running_;
};

// From start to stop: the timer period and the thread's priority, given
// back when the state ends (the priority only while the thread lives).
class AsioIF::Running {
public:
    explicit Running(Initialised& init);
    ~Running();
    // A start the driver refused: the thread gets its priority back.
    void Refused() { end_priority_ = saved_priority_; }

private:
    const BufferSwitchThread& thread_;
    UINT begun_period_ = 0;
    int saved_priority_ = 0;
    int end_priority_ = THREAD_PRIORITY_IDLE;
};

AsioIF::AsioIF(LPUNKNOWN outer, const TProductRecord& product)
    : CUnknown(outer), product_(product), device_(INVALID_HANDLE_VALUE) {
    RegisterLiveObject(this);
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
        ns_factor_ = 1e9 / static_cast<double>(frequency.QuadPart);
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) min_period_ = caps.wPeriodMin;

    key_name_ = SettingsKeyName(product_.DisplayName);
    settings_ = ReadSettings(key_name_);

    std::u16string path = AnsiToWide(product_.DevicePath);
    device_ = path.empty() ? INVALID_HANDLE_VALUE
                           : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED, nullptr);
    if (device_ == INVALID_HANDLE_VALUE) {
        error_id_ = IDS_ERR_CONNECT;
        return;
    }
    uint64_t client = 0;
    DWORD got = 0;
    if (DeviceCall(IOCTL_ASIO_OPEN, nullptr, 0, &client, sizeof client, &got) != 0 || got < sizeof client) {
        error_id_ = IDS_ERR_INTERFACE;
        return;
    }
    client_ = client;
    if (!ReadDeviceTable(1)) {
        error_id_ = IDS_ERR_DEVICE_LIST;
        return;
    }
    bool valid = settings_ && ValidateSettings(*settings_, table_);
    if (!valid && !settings_) settings_ = TAsioSettings{};  // dynamic allocation
}

AsioIF::~AsioIF() {
    UnregisterLiveObject(this);
    if (init_) Shutdown();
    if (client_ != 0) DeviceCall(IOCTL_ASIO_CLOSE, &client_, sizeof client_, nullptr, 0);
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
}

HRESULT AsioIF::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == product_.ClassId) return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

uint32_t AsioIF::State() const {
    if (init_) return init_->buffers_ ? init_->gate_.load() : kStateInitialised;
    if (device_ == INVALID_HANDLE_VALUE) return kStateCreated;
    if (client_ == 0) return kStateDeviceOpened;
    return device_table_ ? kStateTableRead : kStateClientRegistered;
}

HANDLE AsioIF::BufferSwitchThreadHandle() const { return init_ ? init_->thread_.Thread() : nullptr; }

AsioIF::Initialised& AsioIF::Init() const {
    if (!init_) throw AsioException(ASE_NotPresent);
    return *init_;
}

DWORD AsioIF::DeviceCall(uint32_t function, const void* in, DWORD in_size, void* out, DWORD out_size,
                         DWORD* returned) const {
    if (device_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return GetLastError();
    DWORD done = 0;
    BOOL ok = DeviceIoControl(device_, AsioFunctionCode(function, in != nullptr, out != nullptr), const_cast<void*>(in),
                              in_size, out, out_size, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device_, &ov, &done, TRUE);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    if (returned) *returned = done;
    return error;
}

void AsioIF::Call(uint32_t function, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) const {
    if (DWORD e = DeviceCall(function, in, in_size, out, out_size, returned)) throw AsioException(MapError(e));
}

void AsioIF::ClientCall(uint32_t function, void* out, DWORD out_size) const {
    Call(function, &client_, sizeof client_, out, out_size);
}

bool AsioIF::ReadDeviceTable(uint32_t rebuild) {
    ASIO_MAP_DEVICE_TABLE_INPUT in{client_, rebuild};
    uint64_t address = 0;
    DWORD got = 0;
    if (DeviceCall(IOCTL_ASIO_MAP_DEVICE_TABLE, &in, sizeof in, &address, sizeof address, &got) != 0 ||
        got < sizeof address || address == 0)
        return false;
    device_table_ = address;
    const auto* head = user_pointer<ASIO_DEVICE_TABLE>(address);
    TDeviceTable table;
    const auto* inputs = user_pointer<ASIO_DEVICE_ENTRY>(head->InputDevices);
    const auto* outputs = user_pointer<ASIO_DEVICE_ENTRY>(head->OutputDevices);
    for (uint32_t i = 0; i < head->NumInputDevices; ++i) table.Inputs.push_back({inputs[i].DeviceId, entry_name(inputs[i])});
    for (uint32_t i = 0; i < head->NumOutputDevices; ++i)
        table.Outputs.push_back({outputs[i].DeviceId, entry_name(outputs[i])});
    table_ = std::move(table);
    return true;
}

std::vector<TCardOrder> AsioIF::ReadCardOrders() const {
    std::vector<TCardOrder> orders;
    uint32_t count = 0;
    if (DeviceCall(IOCTL_ASIO_GET_CARD_ORDER_COUNT, &client_, sizeof client_, &count, sizeof count) != 0) return orders;
    for (uint32_t i = 0; i < count; ++i) {
        struct {
            uint64_t Client;
            uint32_t Order;
        } __attribute__((packed)) in{client_, i};
        ASIO_CARD_ORDER order{};
        if (DeviceCall(IOCTL_ASIO_GET_CARD_ORDER, &in, sizeof in, &order, sizeof order) != 0) continue;
        TCardOrder o;
        o.Name.assign(order.Name, strnlen(order.Name, sizeof order.Name));
        std::vector<uint32_t> ids(order.NumDeviceIds);
        DWORD got = 0;
        if (!ids.empty() && DeviceCall(IOCTL_ASIO_GET_CARD_ORDER_IDS, &in, sizeof in, ids.data(),
                                       static_cast<DWORD>(4 * ids.size()), &got) == 0)
            ids.resize(got / 4);
        else
            ids.clear();
        o.DeviceIds = std::move(ids);
        orders.push_back(std::move(o));
    }
    return orders;
}

std::vector<uint8_t> AsioIF::BuildInitRequest() const {
    TInitValues v = InitValues(settings_ ? &*settings_ : nullptr);
    size_t ids = v.DeviceIds.size();
    std::vector<uint8_t> bytes(sizeof(ASIO_INIT_REQUEST) + 4 * (ids > 0 ? ids - 1 : 0), 0);
    ASIO_INIT_REQUEST head{};
    head.Client = client_;
    head.Callback = reinterpret_cast<uintptr_t>(&BufferSwitchCompletion);
    head.Cookie = reinterpret_cast<uintptr_t>(this);
    head.Priority = v.Priority;
    head.BufferSize = v.BufferSize;
    head.SampleRate = ReadPrefSRate(key_name_);
    head.ClockSource = static_cast<uint32_t>(ReadPrefCsrc(key_name_));
    head.EmulateInt32 = v.EmulateInt32;
    head.NumDevices = static_cast<uint32_t>(ids);
    std::memcpy(bytes.data(), &head, offsetof(ASIO_INIT_REQUEST, DeviceIds));
    if (ids) std::memcpy(bytes.data() + offsetof(ASIO_INIT_REQUEST, DeviceIds), v.DeviceIds.data(), 4 * ids);
    return bytes;
}

bool AsioIF::RunSetup(const std::vector<TCardOrder>& orders) {
    std::optional<TAsioSettings> result = RunSetupDialog(window_, orders, table_, settings_, key_name_, device_);
    if (!result) return false;
    WriteSettings(key_name_, *result);
    settings_ = std::move(result);
    return true;
}

ASIOBool AsioIF::init(void* sysHandle) {
    if (State() <= kStateClientRegistered || device_table_ == 0) {
        // A construction error is what the host must see.
        if (error_id_ == 0) error_id_ = IDS_ERR_NO_DEVICES;
        return ASIOFalse;
    }
    if (State() != kStateTableRead) {
        // A second init: the host shows the message.
        error_id_ = IDS_ERR_ALREADY_INITIALISED;
        return ASIOFalse;
    }
    window_ = static_cast<HWND>(sysHandle);
    for (;;) {
        DWORD result = 0;
        if ((init_ = Initialised::Start(*this, &result))) {
            error_id_ = 0;
            return ASIOTrue;
        }
        UINT question = 0;
        if (result == ERROR_DEV_NOT_EXIST || result == ERROR_NO_DATA)
            question = IDS_Q_INVALID_SETTINGS;
        else if (result == ERROR_DEVICE_IN_USE)
            question = IDS_Q_USED_BY_MME;
        if (question == 0) break;
        char text[512];
        std::snprintf(text, sizeof text, LoadLibraryString(question).c_str(), static_cast<unsigned>(result));
        std::u16string caption = u"Dravik ASIO: " + AnsiToWide(product_.DisplayName);
        std::u16string wide = AnsiToWide(text);
        if (MessageBoxW(window_, wide.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES) break;
        if (!RunSetup(ReadCardOrders())) break;
    }
    error_id_ = IDS_ERR_DEVICES_IN_USE;
    return ASIOFalse;
}

void AsioIF::getDriverName(char* name) {
    if (!name) return;
    size_t n = strnlen(product_.DisplayName, kMaxDriverName);
    std::memcpy(name, product_.DisplayName, n);
    name[n] = 0;
}

LONG AsioIF::getDriverVersion() { return 2; }

void AsioIF::getErrorMessage(char* string) {
    if (!string) return;
    std::string text = error_id_ ? LoadLibraryString(error_id_) : std::string();
    size_t n = std::min(text.size(), kMaxErrorText - 1);
    std::memcpy(string, text.data(), n);
    string[n] = 0;
}

namespace {

#pragma pack(push, 1)
struct ClientU32 {
    uint64_t Client;
    uint32_t Value;
};
struct ClientU64 {
    uint64_t Client;
    uint64_t Value;
};
struct CreateBuffersInput {
    uint64_t Client;
    uint32_t Count;
    uint32_t Size;
};
#pragma pack(pop)
static_assert(sizeof(ClientU32) == 12 && sizeof(ClientU64) == 16 && sizeof(CreateBuffersInput) == 16);

ASIOError map_future(DWORD code) {
    if (code == 0) return ASE_SUCCESS;
    if (code == ERROR_INVALID_HANDLE) return ASE_NotPresent;
    if (code == ERROR_NO_DATA || code == 1413) return ASE_InvalidMode;
    return ASE_InvalidParameter;
}

}  // namespace

ASIOError AsioIF::MapError(DWORD code) const {
    switch (code) {
        case 0: return ASE_OK;
        case ERROR_INVALID_HANDLE:
        case ERROR_NO_DATA: return ASE_NotPresent;
        case ERROR_OUTOFMEMORY: return ASE_NoMemory;
        case 85:
        case ERROR_DEVICE_IN_USE: return ASE_InvalidMode;
        default: return ASE_InvalidParameter;
    }
}

ASIOError AsioIF::start() {
    return Guarded([&] {
        Initialised& init = Init();
        if (State() != kStateBuffersCreated) throw AsioException(ASE_InvalidMode);
        Buffers& buffers = *init.buffers_;
        buffers.running_ = std::make_unique<Running>(init);
        init.gate_.store(kStateRunning);  // before the driver starts: the first switch is handled
        if (DeviceCall(IOCTL_ASIO_START, &client_, sizeof client_, nullptr, 0) != 0) {
            // A callback inside cannot move a stored 5 back to running.
            init.gate_.store(kStateBuffersCreated);
            buffers.running_->Refused();
            buffers.running_.reset();
            throw AsioException(ASE_HWMalfunction);
        }
        return ASE_OK;
    });
}

ASIOError AsioIF::stop() {
    return Guarded([&] {
        Initialised& init = Init();
        if (State() < kStateRunning) throw AsioException(ASE_InvalidMode);
        // From the host's callback the handler completes the stop when the
        // callback returns; from any other thread stop returns only once no
        // callback runs, so that the buffers may be disposed at once.
        const bool from_callback = GetCurrentThreadId() == init.thread_.ThreadId();
        std::atomic<uint32_t>& gate = init.gate_;
        uint32_t seen = kStateRunning;
        for (;;) {
            seen = kStateRunning;
            if (gate.compare_exchange_strong(seen, kStateBuffersCreated)) break;
            if (seen == kStateInCallback) {
                uint32_t inside = kStateInCallback;
                if (gate.compare_exchange_strong(inside, kStateStopPending)) seen = kStateStopPending;
                else seen = inside;
            }
            if (seen < kStateRunning) break;
            if (seen == kStateStopPending && from_callback) break;
            Sleep(1);
        }
        if (DeviceCall(IOCTL_ASIO_STOP, &client_, sizeof client_, nullptr, 0) != 0) {
            // The driver still runs: so does the object.
            gate.store(kStateRunning);
            throw AsioException(ASE_HWMalfunction);
        }
        init.time_info_valid_ = false;
        init.buffer_size_valid_ = false;
        init.channels_valid_ = false;
        init.buffers_->running_.reset();
        // Inside the callback the handler stores 5 when the host's call returns.
        if (!from_callback) gate.store(kStateBuffersCreated);
        return ASE_OK;
    });
}

AsioIF::Running::Running(Initialised& init) : thread_(init.thread_) {
    const UINT period = init.owner_.min_period_;
    begun_period_ = timeBeginPeriod(period) == TIMERR_NOERROR ? period : 0;
    saved_priority_ = GetThreadPriority(thread_.Thread());
    SetThreadPriority(thread_.Thread(), THREAD_PRIORITY_TIME_CRITICAL);
    {
        std::lock_guard g(init.time_lock_);
        init.correction_.Reset();
    }
    init.time_info_valid_ = false;
}

AsioIF::Running::~Running() {
    if (HANDLE thread = thread_.Thread(); thread && end_priority_ != THREAD_PRIORITY_ERROR_RETURN)
        SetThreadPriority(thread, end_priority_);
    if (begun_period_) timeEndPeriod(begun_period_);
}

void AsioIF::Initialised::LeaveCallback() {
    uint32_t inside = kStateInCallback;
    if (!gate_.compare_exchange_strong(inside, kStateRunning) && inside == kStateStopPending)
        gate_.compare_exchange_strong(inside, kStateBuffersCreated);
}

void AsioIF::Initialised::OnBufferSwitch(const ASIO_SWITCH_MSG& m) {
    uint32_t running = kStateRunning;
    if (!gate_.compare_exchange_strong(running, kStateInCallback)) return;
    ASIOTime time{};
    {
        std::lock_guard g(time_lock_);
        time.timeInfo.samplePosition = SdkOrder(m.SamplePosition);
        time.timeInfo.systemTime = SdkOrder(correction_.Correct(m.SystemTime));
        time.timeInfo.sampleRate = static_cast<double>(m.SampleRate);
        time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        if (m.RateChanged) time.timeInfo.flags |= kSampleRateChanged;
        // Body bytes 44..75: the client's stamps, the interrupt time, 8 more.
        std::memcpy(time.timeCode.future, m.ClientStamps, 32);
        last_time_ = time;
    }
    time_info_valid_ = true;
    const auto index = static_cast<LONG>(m.BufferIndex);
    // The gate is open only while the buffers exist.
    const Buffers& b = *buffers_;
    if (b.supports_time_info_ && b.callbacks_->bufferSwitchTimeInfo)
        b.callbacks_->bufferSwitchTimeInfo(&time, index, ASIOTrue);
    else if (b.callbacks_->bufferSwitch)
        b.callbacks_->bufferSwitch(index, ASIOTrue);
    LeaveCallback();
}

void AsioIF::Initialised::OnReadFailed(DWORD) {
    // The driver ends the reads when the devices go (a card pulled out):
    // no switch comes any more, so a streaming host is asked once to reset,
    // under the same gate as a callback.
    uint32_t running = kStateRunning;
    if (reset_requested_ || !gate_.compare_exchange_strong(running, kStateInCallback)) return;
    reset_requested_ = true;
    if (ASIOCallbacks* c = buffers_->callbacks_; c->asioMessage) c->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    LeaveCallback();
}

ASIOError AsioIF::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
    return Guarded([&] {
        Initialised& init = Init();
        if (!numInputChannels || !numOutputChannels) throw AsioException(ASE_InvalidParameter);
        if (!(init.channels_valid_ && State() >= kStateRunning)) {
            uint32_t reply[2] = {};
            ClientCall(IOCTL_ASIO_GET_CHANNELS, reply, sizeof reply);
            init.channels_[0] = static_cast<LONG>(reply[0]);
            init.channels_[1] = static_cast<LONG>(reply[1]);
            init.channels_valid_ = true;
        }
        *numInputChannels = init.channels_[1];
        *numOutputChannels = init.channels_[0];
        return ASE_OK;
    });
}

ASIOError AsioIF::getLatencies(LONG* inputLatency, LONG* outputLatency) {
    return Guarded([&] {
        Init();
        if (!inputLatency || !outputLatency) throw AsioException(ASE_InvalidParameter);
        uint32_t reply[2] = {};
        ClientCall(IOCTL_ASIO_GET_LATENCIES, reply, sizeof reply);
        if (State() < kStateBuffersCreated) {
            // Without buffers the driver counts a buffer of no frames: the
            // latencies are those of the buffer size the driver would give.
            LONG mn = 0, mx = 0, preferred = 0, granularity = 0;
            if (ASIOError e = getBufferSize(&mn, &mx, &preferred, &granularity)) throw AsioException(e);
            reply[0] += static_cast<uint32_t>(preferred);
            reply[1] += static_cast<uint32_t>(preferred);
        }
        *inputLatency = static_cast<LONG>(reply[0]);
        *outputLatency = static_cast<LONG>(reply[1]);
        return ASE_OK;
    });
}

ASIOError AsioIF::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) {
    return Guarded([&] {
        Initialised& init = Init();
        if (!minSize || !maxSize || !preferredSize || !granularity) throw AsioException(ASE_InvalidParameter);
        if (!(init.buffer_size_valid_ && State() >= kStateRunning)) {
            uint32_t reply[4] = {};
            ClientCall(IOCTL_ASIO_GET_BUFFER_SIZE, reply, sizeof reply);
            for (int i = 0; i < 4; ++i) init.buffer_size_[i] = static_cast<LONG>(reply[i]);
            init.buffer_size_valid_ = true;
        }
        *minSize = init.buffer_size_[0];
        *maxSize = init.buffer_size_[1];
        *preferredSize = init.buffer_size_[2];
        *granularity = init.buffer_size_[3];
        return ASE_OK;
    });
}

ASIOError AsioIF::canSampleRate(ASIOSampleRate sampleRate) {
    return Guarded([&] {
        Init();
        if (!(sampleRate >= 0 && sampleRate < 4294967296.0)) return ASE_NoClock;
        ClientU32 in{client_, static_cast<uint32_t>(sampleRate)};
        uint32_t yes = 0;
        Call(IOCTL_ASIO_CAN_SAMPLE_RATE, &in, sizeof in, &yes, sizeof yes);
        return yes ? ASE_OK : ASE_NoClock;
    });
}

ASIOError AsioIF::getSampleRate(ASIOSampleRate* sampleRate) {
    return Guarded([&] {
        Init();
        if (!sampleRate) throw AsioException(ASE_InvalidParameter);
        uint32_t rate = 0;
        ClientCall(IOCTL_ASIO_GET_SAMPLE_RATE, &rate, sizeof rate);
        *sampleRate = rate;
        return ASE_OK;
    });
}

ASIOError AsioIF::setSampleRate(ASIOSampleRate sampleRate) {
    return Guarded([&] {
        Init().time_info_valid_ = false;
        if (!(sampleRate >= 0 && sampleRate < 4294967296.0)) return ASE_NoClock;
        ClientU32 in{client_, static_cast<uint32_t>(sampleRate)};
        if (DeviceCall(IOCTL_ASIO_SET_SAMPLE_RATE, &in, sizeof in, nullptr, 0) != 0) return ASE_NoClock;
        WritePrefSRate(key_name_, in.Value);
        return ASE_OK;
    });
}

ASIOError AsioIF::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
    return Guarded([&] {
        Init();
        if (!clocks || !numSources || *numSources < 0) throw AsioException(ASE_InvalidParameter);
        ClientU32 in{client_, static_cast<uint32_t>(*numSources)};
        DWORD got = 0;
        Call(IOCTL_ASIO_GET_CLOCK_SOURCES, &in, sizeof in, clocks,
             static_cast<DWORD>(sizeof(ASIOClockSource) * static_cast<uint32_t>(*numSources)), &got);
        *numSources = static_cast<LONG>(got / sizeof(ASIOClockSource));
        return ASE_OK;
    });
}

ASIOError AsioIF::setClockSource(LONG reference) {
    return Guarded([&] {
        Init();
        ClientU32 in{client_, static_cast<uint32_t>(reference)};
        uint32_t reply[2] = {};
        Call(IOCTL_ASIO_SET_CLOCK_SOURCE, &in, sizeof in, reply, sizeof reply);
        WritePrefCsrc(key_name_, reference);
        return ASE_OK;
    });
}

ASIOError AsioIF::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    return Guarded([&] {
        Initialised& init = Init();
        if (!sPos || !tStamp) throw AsioException(ASE_InvalidParameter);
        // Stopped (or inside a stop): the position stands still.
        const uint32_t s = State();
        if (s != kStateRunning && s != kStateInCallback) return ASE_SPNotAdvancing;
        if (init.time_info_valid_) {
            std::lock_guard g(init.time_lock_);
            *sPos = init.last_time_.timeInfo.samplePosition;
            *tStamp = init.last_time_.timeInfo.systemTime;
            return ASE_OK;
        }
        uint64_t reply[2] = {};
        ClientCall(IOCTL_ASIO_GET_SAMPLE_POSITION, reply, sizeof reply);
        std::lock_guard g(init.time_lock_);
        *sPos = SdkOrder(reply[0]);
        *tStamp = SdkOrder(init.correction_.Correct(reply[1]));
        return ASE_OK;
    });
}

ASIOError AsioIF::getChannelInfo(ASIOChannelInfo* info) {
    return Guarded([&] {
        Init();
        if (!info) throw AsioException(ASE_InvalidParameter);
        ASIO_CHANNEL_INFO_EX reply{};
        reply.Channel = info->channel;
        reply.IsInput = info->isInput;
        ClientCall(IOCTL_ASIO_GET_CHANNEL_INFO, &reply, sizeof reply);
        info->isActive = reply.IsActive;
        info->channelGroup = reply.ChannelGroup;
        info->type = reply.Type;
        std::memcpy(info->name, reply.Name, sizeof info->name);
        return ASE_OK;
    });
}

bool AsioIF::DevicesOfChannels(const ASIOBufferInfo* infos, LONG count, bool inputs,
                               std::vector<uint32_t>& ids) const {
    const auto* head = user_pointer<ASIO_DEVICE_TABLE>(device_table_);
    const auto* entries = user_pointer<ASIO_DEVICE_ENTRY>(inputs ? head->InputDevices : head->OutputDevices);
    const uint32_t n = inputs ? head->NumInputDevices : head->NumOutputDevices;
    std::vector<bool> used(n, false);
    for (LONG k = 0; k < count; ++k) {
        if ((infos[k].isInput != 0) != inputs) continue;
        if (infos[k].channelNum < 0) return false;
        const auto channel = static_cast<uint32_t>(infos[k].channelNum);
        uint32_t first = 0;
        uint32_t i = 0;
        for (; i < n; first += entries[i].NumChannels, ++i)
            if (channel >= first && channel < first + entries[i].NumChannels) break;
        if (i == n) return false;
        used[i] = true;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (used[i]) ids.push_back(entries[i].DeviceId);
    return true;
}

AsioIF::Buffers::Buffers(Initialised& init, ASIOBufferInfo* infos, LONG count, LONG size,
                         ASIOCallbacks* callbacks)
    : init_(init), callbacks_(callbacks) {
    AsioIF& o = init.owner_;
    std::vector<uint32_t> ids;
    if (init.dynamic_) {
        if (!o.DevicesOfChannels(infos, count, true, ids) || !o.DevicesOfChannels(infos, count, false, ids))
            throw AsioException(ASE_InvalidParameter);
        std::vector<uint8_t> request(sizeof(ASIO_INIT_REQUEST) + 4 * (ids.size() > 1 ? ids.size() - 1 : 0), 0);
        ASIO_INIT_REQUEST head{};
        head.Client = o.client_;
        head.SampleRate = ReadPrefSRate(o.key_name_);
        head.ClockSource = static_cast<uint32_t>(ReadPrefCsrc(o.key_name_));
        head.NumDevices = static_cast<uint32_t>(ids.size());
        std::memcpy(request.data(), &head, kAsioInitRequestHead);
        if (!ids.empty()) std::memcpy(request.data() + kAsioInitRequestHead, ids.data(), 4 * ids.size());
        o.Call(IOCTL_ASIO_SELECT_DEVICES, request.data(), static_cast<DWORD>(request.size()), nullptr, 0);
    }
    std::vector<ASIOBufferInfo> copy(infos, infos + count);
    CreateBuffersInput in{o.client_, static_cast<uint32_t>(count), static_cast<uint32_t>(size)};
    if (DWORD e = o.DeviceCall(IOCTL_ASIO_CREATE_BUFFERS, &in, sizeof in, copy.data(),
                               static_cast<DWORD>(sizeof(ASIOBufferInfo) * copy.size()))) {
        // Devices selected for these buffers are not kept without them.
        if (init.dynamic_) o.DeviceCall(IOCTL_ASIO_RELEASE_DEVICES, &o.client_, sizeof o.client_, nullptr, 0);
        throw AsioException(o.MapError(e));
    }
    for (LONG k = 0; k < count; ++k) {
        infos[k].buffers[0] = copy[k].buffers[0];
        infos[k].buffers[1] = copy[k].buffers[1];
    }
    supports_time_info_ =
        callbacks->asioMessage && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
}

void AsioIF::Buffers::Dispose() {
    AsioIF& o = init_.owner_;
    o.ClientCall(IOCTL_ASIO_DISPOSE_BUFFERS);
    if (init_.dynamic_) o.DeviceCall(IOCTL_ASIO_RELEASE_DEVICES, &o.client_, sizeof o.client_, nullptr, 0);
}

ASIOError AsioIF::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                ASIOCallbacks* callbacks) {
    return Guarded([&] {
        Initialised& init = Init();
        if (State() != kStateInitialised) throw AsioException(ASE_InvalidMode);
        if (!bufferInfos || numChannels < 1 || bufferSize < 1 || !callbacks) throw AsioException(ASE_InvalidParameter);
        init.buffers_ = std::make_unique<Buffers>(init, bufferInfos, numChannels, bufferSize, callbacks);
        return ASE_OK;
    });
}

ASIOError AsioIF::disposeBuffers() {
    return Guarded([&] {
        Initialised& init = Init();
        uint32_t s = State();
        // A host that disposes while running gets the stop it skipped; from any
        // thread but the callback's that stop waits until no callback runs.
        if (s >= kStateRunning && GetCurrentThreadId() != init.thread_.ThreadId()) {
            if (ASIOError e = stop(); e != ASE_OK && e != ASE_InvalidMode) throw AsioException(e);
            s = State();
        }
        if (s != kStateBuffersCreated) throw AsioException(ASE_InvalidMode);
        init.buffers_->Dispose();
        init.buffers_.reset();
        return ASE_OK;
    });
}

ASIOError AsioIF::future(LONG selector, void* opt) {
    if (!init_) return ASE_NotPresent;
    switch (static_cast<uint32_t>(selector)) {
        case kAsioSetInputMonitor: {
            ClientU64 in{client_, reinterpret_cast<uintptr_t>(opt)};
            return map_future(DeviceCall(IOCTL_ASIO_SET_INPUT_MONITOR, &in, sizeof in, nullptr, 0));
        }
        case kAsioCanInputMonitor:
        case kAsioCanTimeInfo: return ASE_SUCCESS;
        case 0x40000000u: private_enabled_ = 1; return ASE_SUCCESS;
        case 0x40000001u:
            if (!private_enabled_ || !opt) return ASE_InvalidParameter;
            return map_future(
                DeviceCall(IOCTL_ASIO_GET_CHANNEL_STATES, &client_, sizeof client_, opt, sizeof(ASIO_CHANNEL_STATES)));
        case 0x40000002u: {
            if (!private_enabled_) return ASE_InvalidParameter;
            ClientU64 in{client_, reinterpret_cast<uintptr_t>(opt)};
            return map_future(DeviceCall(IOCTL_ASIO_SET_STATUS_BUFFER, &in, sizeof in, nullptr, 0));
        }
        default: return ASE_InvalidParameter;
    }
}

ASIOError AsioIF::outputReady() {
    return DeviceCall(IOCTL_ASIO_OUTPUT_READY, &client_, sizeof client_, nullptr, 0) != 0 ? ASE_NotPresent : ASE_OK;
}

void AsioIF::Shutdown() {
    if (State() >= kStateRunning) stop();
    if (State() == kStateBuffersCreated) disposeBuffers();
    DeviceCall(IOCTL_ASIO_EXIT, &client_, sizeof client_, nullptr, 0);
    init_.reset();  // ends the thread
}

ASIOError AsioIF::controlPanel() {
    if (State() < kStateTableRead) return ASE_NotPresent;
    uint32_t closed = 0;
    if (!dialog_open_.compare_exchange_strong(closed, 1)) return ASE_OK;
    ASIOError result = ASE_NotPresent;
    std::vector<TCardOrder> orders;
    if (ReadDeviceTable(1)) orders = ReadCardOrders();
    if (!orders.empty()) {
        ASIOCallbacks* callbacks = init_ && init_->buffers_ ? init_->buffers_->callbacks_ : nullptr;
        if (RunSetup(orders) && callbacks && callbacks->asioMessage)
            callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        result = ASE_OK;
    }
    dialog_open_ = 0;
    return result;
}

}  // namespace dvasio
