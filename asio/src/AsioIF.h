// The ASIO driver object a host creates through the class factory: a thin
// client of the kernel ASIO engine on the driver's ASIO device.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <exception>
#include <memory>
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

// An ASIO error inside the object: the interface method that it leaves
// returns it.
class AsioException : public std::exception {
public:
    explicit AsioException(ASIOError error) : error_(error) {}
    ASIOError Error() const { return error_; }
    const char* what() const noexcept override { return "ASIO error"; }

private:
    ASIOError error_;
};

// The object's numbered states, as State() derives them.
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

// The object itself is the created state: the device, the client and the
// device table (states 0 to 3). Each later state is an object whose
// lifetime is the state, owned by the one before it: Initialised (init to
// shutdown: the buffer-switch thread), Buffers (createBuffers to
// disposeBuffers: the host's buffers and callbacks) and Running (start to
// stop: the timer period and the thread's priority).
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

    // The numbered state: which state objects exist, and inside Running
    // whether the host's callback runs or a stop waits for it.
    uint32_t State() const;
    HANDLE BufferSwitchThreadHandle() const;
    UINT ErrorId() const { return error_id_; }
    const std::string& KeyName() const { return key_name_; }
    const std::optional<TAsioSettings>& Settings() const { return settings_; }

private:
    class Initialised;
    class Buffers;
    class Running;

    void Shutdown();
    // The state object of init, or ASE_NotPresent.
    Initialised& Init() const;
    // The device ids, in table order, holding the host's channels of one
    // direction; false when a channel is not in the table.
    bool DevicesOfChannels(const ASIOBufferInfo* infos, LONG count, bool inputs, std::vector<uint32_t>& ids) const;
    ASIOError MapError(DWORD code) const;
    // A device function on the device handle; 0 or the Win32 error code.
    DWORD DeviceCall(uint32_t function, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned = nullptr) const;
    // The same with the client as the input; a nonzero code leaves as the
    // mapped ASIO error.
    void ClientCall(uint32_t function, void* out = nullptr, DWORD out_size = 0) const;
    void Call(uint32_t function, const void* in, DWORD in_size, void* out, DWORD out_size,
              DWORD* returned = nullptr) const;
    bool ReadDeviceTable(uint32_t rebuild);
    std::vector<TCardOrder> ReadCardOrders() const;
    // The setup dialog; true after OK (the new settings stored and in use).
    bool RunSetup(const std::vector<TCardOrder>& orders);

    TProductRecord product_;
    HANDLE device_;
    uint64_t client_ = 0;
    UINT error_id_ = 0;
    uint64_t device_table_ = 0;  // user address of the mapped table
    TDeviceTable table_;
    HWND window_ = nullptr;
    std::string key_name_;
    std::optional<TAsioSettings> settings_;
    std::atomic<uint32_t> dialog_open_{0};
    double ns_factor_ = 0;
    UINT min_period_ = 1;
    uint32_t private_enabled_ = 0;
    std::unique_ptr<Initialised> init_;
};

}  // namespace dvasio
