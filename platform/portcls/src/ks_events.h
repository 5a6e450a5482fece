// Events a client enables on a filter or pin file (IOCTL_KS_ENABLE_EVENT /
// IOCTL_KS_DISABLE_EVENT, ks_events.cpp): the miniport's own events from
// its automation tables, handed to its handler, and the wave pin's position
// event, which the port raises itself. Each enabled event holds a
// reference on the client's event object until it is disabled or its file
// closes.
#pragma once

#include <mutex>
#include <new>
#include <vector>

#include "internal.h"

namespace pc {

class KsPin;

// An enabled event as the port class keeps it; the miniport and the port's
// event list see its entry alone.
constexpr ULONG kTagEvent = kernel::pool_tag("PcEv");

struct EnabledEvent {
    static void* operator new(size_t n, const std::nothrow_t&) noexcept {
        return ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagEvent);
    }
    static void operator delete(void* p) { ExFreePoolWithTag(p, kTagEvent); }

    KSEVENT_ENTRY entry{};
    ULONG tag = 0;                // kEnabledEventTag while alive
    KSEVENTDATA data{};           // the client's record as it came
    PRKEVENT event = nullptr;     // the client's event, referenced
    GUID set{};
    ULONG id = 0;
    ULONG flags = 0;              // KSEVENT_TYPE_ENABLE or _ONESHOT
    ULONG node = ULONG(-1);       // a node event's node
    ULONG pin = ULONG(-1);        // the pin of the file it came on
    const PCEVENT_ITEM* item = nullptr;  // the miniport's item; nullptr for the port's own
    ULONGLONG position = 0;       // the position event's stream byte position
    bool fired = false;           // a one-shot or position event that was raised
};
constexpr ULONG kEnabledEventTag = 0x76457350;  // "PsEv"

// The enabled event behind an entry the port class made, else nullptr.
inline EnabledEvent* enabled_event_of(PKSEVENT_ENTRY entry) {
    auto* e = reinterpret_cast<EnabledEvent*>(entry);
    return e && e->tag == kEnabledEventTag ? e : nullptr;
}

// Raises an enabled event once more (a one-shot or position event only once).
void raise_event(EnabledEvent* e);

// The events enabled on one file object.
struct KsFileEvents {
    std::mutex lock;
    std::vector<EnabledEvent*> list;
};

struct KsEventTarget {
    IPortClassPort* port;  // the file's port
    KsPin* pin;            // nullptr: the filter
    KsFileEvents* events;
    PFILE_OBJECT file;
};

NTSTATUS enable_event(const KsEventTarget& t, PIRP irp, const UCHAR* in, ULONG in_len, const UCHAR* out,
                      ULONG out_len);
// in_len 0 disables every event of the file.
NTSTATUS disable_event(const KsEventTarget& t, const UCHAR* in, ULONG in_len);
void disable_all_events(const KsEventTarget& t);

}  // namespace pc
