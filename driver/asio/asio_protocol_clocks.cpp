// The ASIO device's clock functions: latencies, rates, clock sources, the
// channel states and the status buffer, and the client's copy of the
// engine's clock-setup list.
#include <cstring>

#include "asio/asio_clocks.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/sync.h"

namespace {

// Win32-style results.
enum : ULONG {
    FR_OK = 0,
    FR_OUTOFMEMORY = 14,
    FR_SHARING_VIOLATION = 32,
    FR_CANNOT_SELECT = 82,
    FR_INVALID_PARAMETER = 87,
    FR_INVALID_FUNCTION = 1,
    FR_INSUFFICIENT_BUFFER = 195,
    FR_INVALID_ADDRESS = 487,
    FR_INVALID_INDEX = 1413,
    FR_NO_CLOCK_LIST = 4002,
};

struct Output {
    PVOID Address;  // the caller's (user address)
    ULONG Length;
    ULONG_PTR* Info;

    ULONG Write(const void* data, ULONG length) const {
        if (length > Length) return FR_INSUFFICIENT_BUFFER;
        __try {
            ProbeForWrite(Address, length, 1);
            std::memcpy(Address, data, length);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            return FR_INVALID_PARAMETER;
        }
        *Info = length;
        return FR_OK;
    }
    ULONG Read(void* data, ULONG length) const {
        __try {
            ProbeForRead(Address, length, 1);
            std::memcpy(data, Address, length);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            return FR_INVALID_PARAMETER;
        }
        return FR_OK;
    }
};

bool HasSelection(const ASIO_CLIENT* c) { return c->NumInputDevices + c->NumOutputDevices != 0; }

ULONG ClockSources(ASIO_CLIENT* c, const Output& out) {
    const ULONG n = c->NumClocks < out.Length / sizeof(ASIO_CLOCK_SOURCE) ? c->NumClocks
                                                                          : out.Length / sizeof(ASIO_CLOCK_SOURCE);
    if (n == 0) return FR_OK;
    const ULONG bytes = n * static_cast<ULONG>(sizeof(ASIO_CLOCK_SOURCE));
    auto* records = static_cast<ASIO_CLOCK_SOURCE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, TAG_UNI));
    if (!records) return FR_OUTOFMEMORY;
    const ULONG current = c->Engine->CurrentSetup;
    for (ULONG i = 0; i < n; ++i) {
        ASIO_CLOCK_SOURCE& r = records[i];
        std::memset(&r, 0, sizeof r);
        r.Index = static_cast<int32_t>(i);
        r.AssociatedChannel = r.AssociatedGroup = -1;
        r.IsCurrentSource = c->ClockIndexes[i] == current ? 1 : 0;
        std::memcpy(r.Name, c->ClockNames[i], sizeof r.Name);
        r.Name[sizeof r.Name - 1] = 0;
    }
    const ULONG s = out.Write(records, bytes);
    ExFreePoolWithTag(records, TAG_UNI);
    return s;
}

ULONG ChannelStates(ASIO_CLIENT* c, const Output& out) {
    if (!AsioHaveDevices()) return FR_INVALID_PARAMETER;
    auto* states = static_cast<ASIO_CHANNEL_STATES*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_CHANNEL_STATES), TAG_UNI));
    if (!states) return FR_OUTOFMEMORY;
    // Changed compares with what the caller's block holds.
    ULONG s = out.Read(states, sizeof *states);
    if (s == FR_OK) {
        WaitMutex(&c->Engine->StatusMutex);
        s = AsioFillChannelStates(c->Engine, states);
        KeReleaseMutex(&c->Engine->StatusMutex, FALSE);
    }
    if (s == FR_OK) s = out.Write(states, sizeof *states);
    ExFreePoolWithTag(states, TAG_UNI);
    return s;
}

}  // namespace

ULONG AsioCopyClockList(ASIO_CLIENT* c) {
    ASIO_ENGINE* e = c->Engine;
    c->NumClocks = 0;
    if (!e) return FR_OK;
    WaitMutex(&e->Mutex);
    const ULONG n = e->Setups ? (e->NumClockSetups < kMaxClockSetups ? e->NumClockSetups : kMaxClockSetups) : 0;
    for (ULONG i = 0; i < n; ++i) {
        c->ClockIndexes[i] = e->Setups[i].Index;
        std::memset(c->ClockNames[i], 0, kClockNameBytes);
        std::memcpy(c->ClockNames[i], e->Setups[i].Name, kClockNameBytes - 1);
    }
    c->NumClocks = n;
    KeReleaseMutex(&e->Mutex, FALSE);
    return FR_OK;
}

ULONG AsioClockFunction(ASIO_CLIENT* c, ULONG fn, const UCHAR* in, ULONG inLength, PVOID out, ULONG outLength,
                        ULONG_PTR* info) {
    ASIO_ENGINE* e = c->Engine;
    const Output o{out, outLength, info};
    auto u32 = [&](ULONG offset) {
        ULONG v = 0;
        if (offset + 4 <= inLength) std::memcpy(&v, in + offset, 4);
        return v;
    };
    switch (fn) {
        case IOCTL_ASIO_GET_LATENCIES: {
            ULONG v[2];
            AsioLatencies(e, c->BufferSize, &v[0], &v[1]);
            return o.Write(v, sizeof v);
        }
        case IOCTL_ASIO_CAN_SAMPLE_RATE: {
            const ULONG yes = AsioCanRate(e, u32(8));
            return o.Write(&yes, 4);
        }
        case IOCTL_ASIO_GET_SAMPLE_RATE: {
            const ULONG rate = c->RateState ? c->SampleRate : AsioCurrentRate(e);
            return o.Write(&rate, 4);
        }
        case IOCTL_ASIO_SET_SAMPLE_RATE: {
            const ULONG rate = u32(8);
            // With devices the cards take the rate; without, the client
            // remembers it for its selection (a rate no card runs is
            // refused) and no card is touched.
            if (HasSelection(c) ? !AsioSetRate(e, rate) : !AsioAnyCardRuns(rate)) return FR_SHARING_VIOLATION;
            c->RateState = HasSelection(c) ? 2 : 1;
            c->SampleRate = rate;
            return FR_OK;
        }
        case IOCTL_ASIO_GET_CLOCK_SOURCES: return ClockSources(c, o);
        case IOCTL_ASIO_SET_CLOCK_SOURCE: {
            const ULONG index = u32(8);
            if (c->NumClocks == 0) return FR_NO_CLOCK_LIST;
            if (index >= c->NumClocks) return FR_INVALID_INDEX;
            const ULONG previous = c->SampleRate;
            if (!AsioSelectClockSetup(e, c->ClockIndexes[index])) return FR_CANNOT_SELECT;
            const ULONG v[2] = {previous, AsioCurrentRate(e)};
            return o.Write(v, sizeof v);
        }
        case IOCTL_ASIO_GET_CHANNEL_STATES: return ChannelStates(c, o);
        case IOCTL_ASIO_SET_STATUS_BUFFER: {
            ULONG64 address = 0;
            if (inLength >= 16) std::memcpy(&address, in + 8, 8);
            return AsioSetStatusBuffer(e, address) ? FR_OK : FR_INVALID_ADDRESS;
        }
        default: return FR_INVALID_FUNCTION;
    }
}
