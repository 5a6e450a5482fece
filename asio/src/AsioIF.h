// The ASIO driver object a host creates through the class factory: a thin
// client of the kernel ASIO engine on the driver's ASIO device.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asiosdk/asio.h"
#include "buffer_switch.h"
#include <windows.h>
#include "product.h"
#include "settings.h"
#include "setup_dialog.h"

namespace dvasio {

// The object's states.
enum : uint32_t {
    kStateCreated = 0,
    kStateDeviceOpened = 1,
    kStateClientRegistered = 2,
    kStateTableRead = 3,
    kStateInitialised = 4,
    kStateBuffersCreated = 5,
    kStateRunning = 6,
    kStateInCallback = 7,
    // Inside the host's callback with a stop waiting: the handler ends in 5.
    kStateStopPending = 8,
};

class AsioIF : public IASIO, public CUnknown, private BufferSwitchSink {
public:
    AsioIF(LPUNKNOWN outer, const TProductRecord& product);
    ~AsioIF() override;

    DECLARE_IUNKNOWN
    // The product's class id gives IASIO; IUnknown the unknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

    // The init request init sends for the present settings: never shorter
    // than 52 bytes; Callback and Cookie are the object's.
    std::vector<uint8_t> BuildInitRequest() const;

    uint32_t State() const { return state_.load(); }
    HANDLE BufferSwitchThreadHandle() const { return thread_.Thread(); }
    UINT ErrorId() const { return error_id_; }
    const std::string& KeyName() const { return key_name_; }
    const std::optional<TAsioSettings>& Settings() const { return settings_; }

private:
    void OnBufferSwitch(const ASIO_SWITCH_MSG& message) override;
    void OnReadFailed(DWORD error) override;
    void Shutdown();
    // The device ids, in table order, holding the host's channels of one
    // direction; false when a channel is not in the table.
    bool DevicesOfChannels(const ASIOBufferInfo* infos, LONG count, bool inputs, std::vector<uint32_t>& ids) const;
    ASIOError MapError(DWORD code) const;
    // A device function on the device handle; 0 or the Win32 error code.
    DWORD DeviceCall(uint32_t function, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned = nullptr) const;
    bool ReadDeviceTable(uint32_t rebuild);
    std::vector<TCardOrder> ReadCardOrders() const;
    // The setup dialog; true after OK (the new settings stored and in use).
    bool RunSetup(const std::vector<TCardOrder>& orders);

    TProductRecord product_;
    HANDLE device_;
    uint64_t client_ = 0;
    UINT error_id_ = 0;
    std::atomic<uint32_t> state_{kStateCreated};
    uint64_t device_table_ = 0;  // user address of the mapped table
    TDeviceTable table_;
    ASIOCallbacks* callbacks_ = nullptr;
    HWND window_ = nullptr;
    std::string key_name_;
    std::optional<TAsioSettings> settings_;
    std::atomic<uint32_t> dialog_open_{0};
    double ns_factor_ = 0;

    BufferSwitchThread thread_;
    bool dynamic_ = true;  // fixed at init: no device list in the settings
    bool supports_time_info_ = false;
    std::atomic<bool> time_info_valid_{false};
    std::mutex time_lock_;  // the last time information and the correction
    ASIOTime last_time_{};
    TimeCorrection correction_;
    bool buffer_size_valid_ = false;
    LONG buffer_size_[4] = {};
    bool channels_valid_ = false;
    LONG channels_[2] = {};
    UINT min_period_ = 1;
    UINT begun_period_ = 0;
    int saved_priority_ = 0;
    uint32_t private_enabled_ = 0;
    bool reset_requested_ = false;  // the host was asked to reset (thread only)
};

}  // namespace dvasio
