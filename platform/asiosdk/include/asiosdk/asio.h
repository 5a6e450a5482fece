// The ASIO driver interface: the driver object's slots, the host's
// callbacks and the records that cross between host and driver.
//
// Every 32-bit "long" of the interface is a LONG and every flag an
// ASIOBool (32 bits) on every build; records are packed to 4 bytes, so
// that ASIOTime is 148 bytes with its doubles at 4-byte offsets.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "base/unknown.h"

using ASIOBool = LONG;
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;
using ASIOSampleRate = double;
using ASIOError = LONG;
using ASIOSampleType = LONG;

constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// Sample types (little-endian).
constexpr ASIOSampleType ASIOSTInt16LSB = 16;
constexpr ASIOSampleType ASIOSTInt24LSB = 17;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
// 32-bit containers holding 16, 18, 20 or 24 bits, right-aligned.
constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;

// Selectors of IASIO::future.
constexpr LONG kAsioSetInputMonitor = 3;
constexpr LONG kAsioCanInputMonitor = 9;
constexpr LONG kAsioCanTimeInfo = 10;

// Selectors of the host's asioMessage callback that drivers send.
constexpr LONG kAsioResetRequest = 3;
constexpr LONG kAsioSupportsTimeInfo = 7;

// AsioTimeInfo flags.
constexpr ULONG kSystemTimeValid = 1;
constexpr ULONG kSamplePositionValid = 2;
constexpr ULONG kSampleRateValid = 4;
constexpr ULONG kSpeedValid = 8;
constexpr ULONG kSampleRateChanged = 16;
constexpr ULONG kClockSourceChanged = 32;

#pragma pack(push, 4)

// A 64-bit value as two 32-bit halves, the high one first.
struct ASIOSamples {
    ULONG hi;
    ULONG lo;
};
using ASIOTimeStamp = ASIOSamples;

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;  // nanoseconds on the host's system time base
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
};

struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
};

struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    LONG channel;       // in
    ASIOBool isInput;   // in
    ASIOBool isActive;  // out
    LONG channelGroup;  // out
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;  // in
    LONG channelNum;   // in
    void* buffers[2];  // out: the two halves
};

struct ASIOInputMonitor {
    LONG input;  // -1: all
    LONG output;
    LONG gain;  // 0 (-inf) .. 0x7FFFFFFF (+12 dB)
    ASIOBool state;
    LONG pan;  // 0 left .. 0x7FFFFFFF right
};

#pragma pack(pop)

static_assert(sizeof(ASIOSamples) == 8);
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, systemTime) == 8 &&
              offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, sampleRate) == 24 &&
              offsetof(AsioTimeInfo, flags) == 32 && offsetof(AsioTimeInfo, reserved) == 36);
static_assert(sizeof(ASIOTimeCode) == 84 && offsetof(ASIOTimeCode, timeCodeSamples) == 8 &&
              offsetof(ASIOTimeCode, flags) == 16 && offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTime) == 148 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, isCurrentSource) == 12 &&
              offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, isActive) == 8 &&
              offsetof(ASIOChannelInfo, type) == 16 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, channelNum) == 4 &&
              offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOInputMonitor) == 20 && offsetof(ASIOInputMonitor, state) == 12 &&
              offsetof(ASIOInputMonitor, pan) == 16);

// The driver object, in its slot order after IUnknown's three.
struct IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;  // up to 32 bytes with the NUL
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;  // up to 124 bytes with the NUL
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};
