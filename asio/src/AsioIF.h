// The ASIO driver object a host creates through the class factory: a thin
// client of the kernel ASIO engine on the driver's ASIO device.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asiosdk/asio.h"
#include "com/unknown.h"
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
};

class AsioIF : public IASIO, public CUnknown {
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
    UINT ErrorId() const { return error_id_; }
    const std::string& KeyName() const { return key_name_; }
    const std::optional<TAsioSettings>& Settings() const { return settings_; }

private:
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
};

}  // namespace dvasio
