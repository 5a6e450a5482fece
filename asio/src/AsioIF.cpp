#include "AsioIF.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "buffer_switch.h"
#include "records.h"
#include "resources.h"
#include "ui/dialogs.h"
#include "win32/device.h"
#include "win32/handle.h"
#include "win32/synch.h"
#include "win32/time.h"

namespace dvasio {
namespace {

constexpr size_t kMaxErrorText = 124;
constexpr size_t kMaxDriverName = 31;

template <typename T>
const T* user_pointer(uint64_t address) {
    return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

std::string entry_name(const ASIO_DEVICE_ENTRY& e) { return std::string(e.Name, strnlen(e.Name, sizeof e.Name)); }

}  // namespace

AsioIF::AsioIF(LPUNKNOWN outer, const TProductRecord& product)
    : CUnknown(outer), product_(product), device_(INVALID_HANDLE_VALUE) {
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
        ns_factor_ = 1e9 / static_cast<double>(frequency.QuadPart);

    key_name_ = SettingsKeyName(product_.DisplayName);
    settings_ = ReadSettings(key_name_);

    std::u16string path = base::from_codepage(product_.DevicePath, 1252);
    device_ = path.empty() ? INVALID_HANDLE_VALUE
                           : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED, nullptr);
    if (device_ == INVALID_HANDLE_VALUE) {
        error_id_ = IDS_ERR_CONNECT;
        return;
    }
    state_ = kStateDeviceOpened;
    uint64_t client = 0;
    DWORD got = 0;
    if (DeviceCall(IOCTL_ASIO_OPEN, nullptr, 0, &client, sizeof client, &got) != 0 || got < sizeof client) {
        error_id_ = IDS_ERR_INTERFACE;
        return;
    }
    client_ = client;
    state_ = kStateClientRegistered;
    if (!ReadDeviceTable(1)) {
        error_id_ = IDS_ERR_DEVICE_LIST;
        return;
    }
    bool valid = settings_ && ValidateSettings(*settings_, table_);
    if (!valid && !settings_) settings_ = TAsioSettings{};  // dynamic allocation
    state_ = kStateTableRead;
}

AsioIF::~AsioIF() {
    if (client_ != 0) DeviceCall(IOCTL_ASIO_CLOSE, &client_, sizeof client_, nullptr, 0);
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
}

HRESULT AsioIF::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == product_.ClassId) return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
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
    if (state_ <= kStateClientRegistered || device_table_ == 0) {
        // A construction error is what the host must see.
        if (error_id_ == 0) error_id_ = IDS_ERR_NO_DEVICES;
        return ASIOFalse;
    }
    if (state_ != kStateTableRead) return ASIOFalse;  // no second init
    window_ = static_cast<HWND>(sysHandle);
    for (;;) {
        DWORD result = StartBufferSwitchThread(device_, BuildInitRequest());
        if (result == 0) {
            state_ = kStateInitialised;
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
        std::u16string caption = u"Dravik ASIO: " + base::from_codepage(product_.DisplayName, 1252);
        std::u16string wide = base::from_codepage(text, 1252);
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

// The device functions of an initialised object come with the kernel ASIO
// engine; until then no object gets past construction, and every method
// that needs an initialised object answers ASE_NotPresent.

ASIOError AsioIF::start() {
    if (state_ < kStateInitialised) return ASE_NotPresent;
    if (state_ != kStateBuffersCreated) return ASE_InvalidMode;
    return ASE_NotPresent;
}

ASIOError AsioIF::stop() {
    if (state_ < kStateInitialised) return ASE_NotPresent;
    if (state_ < kStateRunning) return ASE_InvalidMode;
    return ASE_NotPresent;
}

ASIOError AsioIF::getChannels(LONG*, LONG*) { return ASE_NotPresent; }
ASIOError AsioIF::getLatencies(LONG*, LONG*) { return ASE_NotPresent; }
ASIOError AsioIF::getBufferSize(LONG*, LONG*, LONG*, LONG*) { return ASE_NotPresent; }
ASIOError AsioIF::canSampleRate(ASIOSampleRate) { return ASE_NotPresent; }
ASIOError AsioIF::getSampleRate(ASIOSampleRate*) { return ASE_NotPresent; }
ASIOError AsioIF::setSampleRate(ASIOSampleRate) { return ASE_NotPresent; }
ASIOError AsioIF::getClockSources(ASIOClockSource*, LONG*) { return ASE_NotPresent; }
ASIOError AsioIF::setClockSource(LONG) { return ASE_NotPresent; }
ASIOError AsioIF::getSamplePosition(ASIOSamples*, ASIOTimeStamp*) { return ASE_NotPresent; }
ASIOError AsioIF::getChannelInfo(ASIOChannelInfo*) { return ASE_NotPresent; }
ASIOError AsioIF::createBuffers(ASIOBufferInfo*, LONG, LONG, ASIOCallbacks*) { return ASE_NotPresent; }
ASIOError AsioIF::disposeBuffers() { return ASE_NotPresent; }
ASIOError AsioIF::future(LONG, void*) { return ASE_NotPresent; }
ASIOError AsioIF::outputReady() { return ASE_NotPresent; }

ASIOError AsioIF::controlPanel() {
    if (state_ < kStateTableRead) return ASE_NotPresent;
    uint32_t closed = 0;
    if (!dialog_open_.compare_exchange_strong(closed, 1)) return ASE_OK;
    ASIOError result = ASE_NotPresent;
    std::vector<TCardOrder> orders;
    if (ReadDeviceTable(1)) orders = ReadCardOrders();
    if (!orders.empty()) {
        if (RunSetup(orders) && callbacks_ && callbacks_->asioMessage)
            callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        result = ASE_OK;
    }
    dialog_open_ = 0;
    return result;
}

}  // namespace dvasio
