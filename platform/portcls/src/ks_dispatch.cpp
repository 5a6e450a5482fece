// The kernel-streaming requests of a registered subdevice: filter and pin
// opens, the property requests with the basic-support buffer protocol,
// the pin state, stream packets.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kernel/mm.h"
#include "kernel/ps.h"
#include "ks_objects.h"

namespace pc {
namespace {

// Turns IRPs on a registered subdevice into calls on its port, its miniport and its pins.
// ks_create resolves the file name to a port, opens a pin if the name asks for one, and hangs a
// KsFile on FsContext; ks_device_control reads that record to route property, stream and event
// requests, and ks_close takes it apart. A property goes first to the automation table of the
// node, pin or filter addressed, and outside node requests the port class's own answers step in
// when the table has no entry. Work that needs the miniport takes a reference for the length of
// the call, and finding none means STATUS_DEVICE_REMOVED. The count of open pins, shared by all
// files and guarded by instances_lock, is raised before a pin is created and lowered when its file
// closes.
constexpr size_t kMaxFormatBytes = 4096;
constexpr char16_t kPinName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
// Characters without the terminator, 38 here. ks_create uses it both as the length of the prefix
// to compare and as the offset where the connection bytes begin.
constexpr size_t kPinNameChars = sizeof(kPinName) / sizeof(char16_t) - 1;

// What a file object of a subdevice is.
struct KsFile {
    IPortClassPort* port = nullptr;  // a reference
    KsPin* pin = nullptr;            // nullptr: the filter
    KsFileEvents events;             // the events enabled on the file (ks_events.cpp)
};

// The target points into the KsFile (its event list) and borrows port and pin, so it is good only
// while that KsFile lives.
KsEventTarget event_target(KsFile* ks, PFILE_OBJECT file) { return {ks->port, ks->pin, &ks->events, file}; }

// Open pins per port and pin factory.
std::mutex& instances_lock() {
    // Allocated once and never deleted, so the mutex stays usable even while static objects are
    // being destroyed at process exit.
    static auto* m = new std::mutex;
    return *m;
}
// Keyed by the port's address and the pin id; callers hold instances_lock for as long as they use
// the map or a reference into it. A missing entry and an entry of 0 mean the same.
std::map<std::pair<const void*, ULONG>, ULONG>& instances() {
    static auto* m = new std::map<std::pair<const void*, ULONG>, ULONG>;
    return *m;
}

// Steps by the descriptor's own PinSize, not by sizeof, because an adapter may append fields to
// its pin entries: with PinSize 16 bytes above sizeof, indexing as a plain array would land inside
// entry 0 for i = 1. An id out of range, a missing array or entries smaller than the structure
// give nullptr, so callers may pass a client's id unchecked.
const PCPIN_DESCRIPTOR* pin_of(const PCFILTER_DESCRIPTOR* f, ULONG i) {
    if (!f || !f->Pins || i >= f->PinCount || f->PinSize < sizeof(PCPIN_DESCRIPTOR)) return nullptr;
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(f->Pins) + size_t(i) * f->PinSize);
}

// Same stride rule as pin_of, with NodeSize; nullptr again covers a bad id, no array and
// undersized entries.
const PCNODE_DESCRIPTOR* node_of(const PCFILTER_DESCRIPTOR* f, ULONG i) {
    if (!f || !f->Nodes || i >= f->NodeCount || f->NodeSize < sizeof(PCNODE_DESCRIPTOR)) return nullptr;
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(f->Nodes) +
                                                      size_t(i) * f->NodeSize);
}

// Linear search in which the first match wins; entries without a Set are passed over. A null or
// empty table simply yields nullptr, so a pin or node without automation needs no special case in
// the callers.
const PCPROPERTY_ITEM* property_item(const PCAUTOMATION_TABLE* t, const GUID& set, ULONG id) {
    if (!t || !t->Properties || t->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) return nullptr;
    for (ULONG i = 0; i < t->PropertyCount; ++i) {
        auto* p = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(t->Properties) +
                                                           size_t(i) * t->PropertyItemSize);
        if (p->Set && *p->Set == set && p->Id == id) return p;
    }
    return nullptr;
}

// ---------------------------------------------------------------- answers
// A value of a fixed size: an empty buffer learns the size
// (STATUS_BUFFER_OVERFLOW), a shorter one gets STATUS_BUFFER_TOO_SMALL
// with the size; nothing past the buffer is ever written.
NTSTATUS answer(const void* value, ULONG size, PVOID out, ULONG out_len, ULONG_PTR* info) {
    *info = size;
    // The size is already in info here, which lets a client ask with no buffer, allocate, and ask
    // again. Both failure statuses below are ones for which property() keeps info instead of
    // clearing it.
    if (!out_len) return STATUS_BUFFER_OVERFLOW;
    if (out_len < size) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, value, size);
    return STATUS_SUCCESS;
}

// A counted list (whole: KSMULTIPLE_ITEM and items): an empty buffer
// learns the size, a ULONG gets the size alone, a buffer that holds the
// header but not the list gets the header alone.
NTSTATUS answer_list(const std::vector<UCHAR>& whole, PVOID out, ULONG out_len, ULONG_PTR* info) {
    // For two GUIDs the list is 8 + 2 * 16 = 40 bytes. A buffer of 0 learns 40, one of 4 to 7
    // receives the number 40, one of 8 to 39 receives the header {40, 2}, and one of 40 or more
    // receives everything.
    const ULONG size = static_cast<ULONG>(whole.size());
    if (!out_len) {
        *info = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (out_len >= size) {
        std::memcpy(out, whole.data(), size);
        *info = size;
    } else if (out_len >= sizeof(KSMULTIPLE_ITEM)) {
        std::memcpy(out, whole.data(), sizeof(KSMULTIPLE_ITEM));
        *info = sizeof(KSMULTIPLE_ITEM);
    } else if (out_len >= sizeof(ULONG)) {
        // The same number as the Size field that opens the header, so a client reading four bytes
        // or eight finds the total in the same place.
        std::memcpy(out, &size, sizeof(ULONG));
        *info = sizeof(ULONG);
    } else {
        *info = size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A header or size alone also counts as success; the client recognises a partial answer by
    // comparing Information with the Size it received.
    return STATUS_SUCCESS;
}

// Basic support of a property the port class answers: the access flags
// alone for a buffer of 4 to 39 bytes, the description for 40 or more.
NTSTATUS answer_support(ULONG access, ULONG vt, PVOID out, ULONG out_len, ULONG_PTR* info) {
    // Zeroed first, so the members not set here, such as the members list count, read as 0: no
    // ranges or defaults are described.
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = access | KSPROPERTY_TYPE_BASICSUPPORT;
    d.DescriptionSize = sizeof d;
    d.PropTypeSet = {KSPROPTYPESETID_General, vt, 0};
    if (!out_len) {
        *info = sizeof d;
        return STATUS_BUFFER_OVERFLOW;
    }
    // The branches run from large to small, since a 40-byte buffer would also pass the ULONG test
    // and then get the flags alone.
    if (out_len >= sizeof d) return answer(&d, sizeof d, out, out_len, info);
    if (out_len >= sizeof(ULONG)) return answer(&d.AccessFlags, sizeof(ULONG), out, out_len, info);
    *info = sizeof d;
    return STATUS_BUFFER_TOO_SMALL;
}

// Takes the item by reference and may copy more than sizeof(T): a data range is passed as its
// KSDATARANGE head with FormatSize as bytes, and the tail is read from the memory that follows. A
// by-value parameter would lose that tail. The caller vouches that bytes are really there.
template <class T>
void append(std::vector<UCHAR>& v, const T& item, size_t bytes = sizeof(T)) {
    const auto* p = reinterpret_cast<const UCHAR*>(&item);
    v.insert(v.end(), p, p + bytes);
}

// Size in the header counts the header itself, so three 24-byte items give 8 + 72 = 80. The caller
// keeps count in step with what it appended, as nothing here can check it.
std::vector<UCHAR> list_of(ULONG count, const std::vector<UCHAR>& items) {
    std::vector<UCHAR> v;
    append(v, KSMULTIPLE_ITEM{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + items.size()), count});
    v.insert(v.end(), items.begin(), items.end());
    return v;
}

// ---------------------------------------------------------------- formats
// Does the format lie inside the range? GUIDs equal (the range's null
// specifier accepts any, KSDATAFORMAT_SPECIFIER_NONE only none); for an
// audio range with a wave header the channels, bits and rate too.
bool wildcard(const GUID& g) { return g == GUID{}; }

// format_bytes is the length known to be present behind f; the wave header is looked at only when
// that length covers the whole structure the specifier names.
bool range_accepts(const KSDATARANGE* range, const KSDATAFORMAT* f, ULONG format_bytes) {
    // A null entry in a pin's range array ends here, as a range that accepts nothing.
    if (!range || range->FormatSize < sizeof(KSDATARANGE)) return false;
    if (!wildcard(range->MajorFormat) && range->MajorFormat != f->MajorFormat) return false;
    if (!wildcard(range->SubFormat) && range->SubFormat != f->SubFormat) return false;
    if (!wildcard(range->Specifier) && range->Specifier != f->Specifier) return false;
    // Only an audio range long enough to hold the limits has any to check; for the others the
    // GUIDs have decided.
    if (range->FormatSize < sizeof(KSDATARANGE_AUDIO) || range->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return true;
    const WAVEFORMATEX* w = nullptr;
    if (f->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && format_bytes >= sizeof(KSDATAFORMAT_WAVEFORMATEX))
        w = &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(f)->WaveFormatEx;
    else if (f->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND && format_bytes >= sizeof(KSDATAFORMAT_DSOUND))
        w = &reinterpret_cast<const KSDATAFORMAT_DSOUND*>(f)->BufferDesc.WaveFormatEx;
    // No wave header was found. If the specifier promised one, the format is too short and is
    // refused; with another specifier there is nothing to measure and the GUID match stands.
    if (!w) return f->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && f->Specifier != KSDATAFORMAT_SPECIFIER_DSOUND;
    const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    // All bounds are inclusive. With a range of 2 channels, 16 to 24 bits and 44100 to 48000 Hz, a
    // format of 2/16/48000 fits and 2/16/96000 does not; 0 channels is refused whatever the range
    // says.
    return w->nChannels >= 1 && w->nChannels <= a->MaximumChannels && w->wBitsPerSample >= a->MinimumBitsPerSample &&
           w->wBitsPerSample <= a->MaximumBitsPerSample && w->nSamplesPerSec >= a->MinimumSampleFrequency &&
           w->nSamplesPerSec <= a->MaximumSampleFrequency;
}

// ---------------------------------------------------------------- pin properties of the filter
NTSTATUS intersection(IPortClassPort* port, const PCPIN_DESCRIPTOR* pin, ULONG pin_id, const UCHAR* list,
                      ULONG list_len, PVOID out, ULONG out_len, ULONG_PTR* info) {
    // Walks the client's ranges in order and, for each, the pin's ranges in order; the first pair
    // that yields anything but STATUS_NO_MATCH settles the request, including a size answer or an
    // error. The client's order is therefore its order of preference.
    KSMULTIPLE_ITEM head;
    if (list_len < sizeof head) return STATUS_INVALID_PARAMETER;
    std::memcpy(&head, list, sizeof head);
    // From here on head.Size, not list_len, bounds the walk, so bytes after the declared list are
    // ignored.
    if (head.Size < sizeof head || head.Size > list_len) return STATUS_INVALID_PARAMETER;
    IMiniport* miniport = port->ks_side()->ks_miniport();
    if (!miniport) return STATUS_DEVICE_REMOVED;
    NTSTATUS result = STATUS_NO_MATCH;
    size_t at = sizeof head;
    for (ULONG i = 0; i < head.Count && result == STATUS_NO_MATCH; ++i) {
        // at never exceeds head.Size, so the subtraction cannot wrap. A Count larger than the
        // ranges present ends here as an invalid parameter, unless an earlier range has already
        // matched.
        if (head.Size - at < sizeof(KSDATARANGE)) {
            result = STATUS_INVALID_PARAMETER;
            break;
        }
        // The client's range, aligned and whole.
        ULONG size;
        std::memcpy(&size, list + at, sizeof size);
        // size is compared with what is left of the list before anything is copied, and the cap
        // bounds the allocation below.
        if (size < sizeof(KSDATARANGE) || size > head.Size - at || size > kMaxFormatBytes) {
            result = STATUS_INVALID_PARAMETER;
            break;
        }
        // Held in 8-byte units because the list sits at any alignment in the client's buffer,
        // while the miniport receives a range pointer; (size + 7) / 8 rounds up, so 82 bytes take
        // 11 units.
        std::vector<ULONGLONG> client((size + 7) / 8);
        std::memcpy(client.data(), list + at, size);
        auto* range = reinterpret_cast<PKSDATARANGE>(client.data());
        for (ULONG r = 0; r < pin->KsPinDescriptor.DataRangesCount && result == STATUS_NO_MATCH; ++r) {
            PKSDATARANGE mine = pin->KsPinDescriptor.DataRanges[r];
            // A coarse filter that spares the miniport hopeless pairs. The specifier is not
            // compared here; it is left to the miniport's intersection.
            if (!mine || mine->MajorFormat != range->MajorFormat ||
                (!wildcard(range->SubFormat) && mine->SubFormat != range->SubFormat))
                continue;
            ULONG got = 0;
            NTSTATUS st = miniport->DataRangeIntersection(pin_id, range, mine, out_len, out, &got);
            // The miniport leaves the choice to the port class. Only the KSDATAFORMAT head of the
            // pin's range is returned, so FormatSize is rewritten to that head's size; the range's
            // own value would promise bytes that are not sent.
            if (st == STATUS_NOT_IMPLEMENTED) {
                // The port class's own answer: the pin's range as the format.
                got = sizeof(KSDATAFORMAT);
                KSDATAFORMAT f = *mine;
                f.FormatSize = sizeof f;
                st = !out_len ? STATUS_BUFFER_OVERFLOW : out_len < got ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
                if (st == STATUS_SUCCESS) std::memcpy(out, &f, got);
            }
            if (st != STATUS_NO_MATCH) {
                result = st;
                *info = got;
            }
        }
        // Ranges start on 8-byte steps: one of 82 bytes moves at by 88. The last one may come
        // without its padding, which would carry at past the end, hence the clamp that keeps
        // head.Size - at from wrapping.
        at += (size + 7) & ~size_t(7);
        if (at > head.Size) at = head.Size;
    }
    miniport->Release();
    // A miniport may report success along with a size larger than the buffer; the client is then
    // told to come back with more room.
    if (NT_SUCCESS(result) && *info > out_len) return STATUS_BUFFER_OVERFLOW;
    return result;
}

// Looks up with find, since operator[] would add an entry for every pin merely asked about.
ULONG open_count(IPortClassPort* port, ULONG pin) {
    std::lock_guard g(instances_lock());
    auto it = instances().find({port, pin});
    return it == instances().end() ? 0 : it->second;
}

// Answers from the filter descriptor for the pin named in the input. The order of checks decides
// the status: a short input first, then a bad pin id, then an unknown property, then the verb.
NTSTATUS pin_property(IPortClassPort* port, const KSPROPERTY& p, const UCHAR* in, ULONG in_len, PVOID out,
                      ULONG out_len, ULONG_PTR* info) {
    const PCFILTER_DESCRIPTOR* f = port->ks_side()->ks_filter();
    const ULONG verb = p.Flags;
    // Handled before the KSP_PIN is read because the number of pin types concerns the filter, and
    // the client sends a bare KSPROPERTY without a pin id.
    if (p.Id == KSPROPERTY_PIN_CTYPES) {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT) return answer_support(KSPROPERTY_TYPE_GET, VT_UI4, out, out_len, info);
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        return answer(&f->PinCount, sizeof(ULONG), out, out_len, info);
    }
    if (in_len < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
    KSP_PIN kp;
    std::memcpy(&kp, in, sizeof kp);
    const PCPIN_DESCRIPTOR* pin = pin_of(f, kp.PinId);
    if (!pin) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& d = pin->KsPinDescriptor;
    // Sorts out unknown ids before the verb is looked at, so that basic support is claimed only
    // for properties the second switch answers.
    switch (p.Id) {
        case KSPROPERTY_PIN_CINSTANCES:
        case KSPROPERTY_PIN_GLOBALCINSTANCES:
        case KSPROPERTY_PIN_NECESSARYINSTANCES:
        case KSPROPERTY_PIN_DATAFLOW:
        case KSPROPERTY_PIN_COMMUNICATION:
        case KSPROPERTY_PIN_CATEGORY:
        case KSPROPERTY_PIN_DATARANGES:
        case KSPROPERTY_PIN_CONSTRAINEDDATARANGES:
        case KSPROPERTY_PIN_INTERFACES:
        case KSPROPERTY_PIN_MEDIUMS:
        case KSPROPERTY_PIN_DATAINTERSECTION:
            break;
        default:
            return STATUS_NOT_FOUND;
    }
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) return answer_support(KSPROPERTY_TYPE_GET, VT_EMPTY, out, out_len, info);
    if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    switch (p.Id) {
        case KSPROPERTY_PIN_CINSTANCES:
        case KSPROPERTY_PIN_GLOBALCINSTANCES: {
            // Both properties report the same current count, kept per port and pin id across all
            // open files; only the possible count differs. The values may change as soon as the
            // lock in open_count is released.
            KSPIN_CINSTANCES c{p.Id == KSPROPERTY_PIN_CINSTANCES ? pin->MaxFilterInstanceCount
                                                                 : pin->MaxGlobalInstanceCount,
                               open_count(port, kp.PinId)};
            return answer(&c, sizeof c, out, out_len, info);
        }
        case KSPROPERTY_PIN_NECESSARYINSTANCES:
            return answer(&pin->MinFilterInstanceCount, sizeof(ULONG), out, out_len, info);
        case KSPROPERTY_PIN_DATAFLOW:
            return answer(&d.DataFlow, sizeof(ULONG), out, out_len, info);
        case KSPROPERTY_PIN_COMMUNICATION:
            return answer(&d.Communication, sizeof(ULONG), out, out_len, info);
        case KSPROPERTY_PIN_CATEGORY:
            if (!d.Category) return STATUS_NOT_FOUND;
            return answer(d.Category, sizeof(GUID), out, out_len, info);
        case KSPROPERTY_PIN_DATARANGES:
        case KSPROPERTY_PIN_CONSTRAINEDDATARANGES: {
            // A pin that lists no constrained ranges answers with its ordinary ones, so the client
            // gets a usable list from either property.
            const bool constrained = p.Id == KSPROPERTY_PIN_CONSTRAINEDDATARANGES && d.ConstrainedDataRangesCount;
            const ULONG n = constrained ? d.ConstrainedDataRangesCount : d.DataRangesCount;
            const PKSDATARANGE* ranges = constrained ? d.ConstrainedDataRanges : d.DataRanges;
            std::vector<UCHAR> items;
            ULONG count = 0;
            for (ULONG i = 0; i < n && ranges; ++i) {
                // Skipped entries are left out of count too; otherwise the header would announce
                // more ranges than follow.
                if (!ranges[i] || ranges[i]->FormatSize < sizeof(KSDATARANGE)) continue;
                append(items, *ranges[i], ranges[i]->FormatSize);
                // Pads each range to 8 bytes, the same step intersection() uses to walk a list, so
                // a client may send this answer back as its input. An 82-byte range takes 88 bytes
                // here while its FormatSize still says 82.
                items.resize((items.size() + 7) & ~size_t(7));
                ++count;
            }
            return answer_list(list_of(count, items), out, out_len, info);
        }
        case KSPROPERTY_PIN_INTERFACES:
        case KSPROPERTY_PIN_MEDIUMS: {
            const bool ifs = p.Id == KSPROPERTY_PIN_INTERFACES;
            const ULONG n = ifs ? d.InterfacesCount : d.MediumsCount;
            const KSIDENTIFIER* listed = ifs ? d.Interfaces : d.Mediums;
            std::vector<UCHAR> items;
            ULONG count = 0;
            for (ULONG i = 0; i < n && listed; ++i, ++count) append(items, listed[i]);
            if (!count) {  // the standard streaming interface and medium
                append(items, KSIDENTIFIER{ifs ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard,
                                           ifs ? KSINTERFACE_STANDARD_STREAMING : KSMEDIUM_TYPE_ANYINSTANCE, 0});
                count = 1;
            }
            return answer_list(list_of(count, items), out, out_len, info);
        }
        case KSPROPERTY_PIN_DATAINTERSECTION:
            // The client's range list follows the KSP_PIN directly; the length check near the top
            // keeps this subtraction from wrapping.
            return intersection(port, pin, kp.PinId, in + sizeof kp, in_len - sizeof kp, out, out_len, info);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS topology_property(IPortClassPort* port, const KSPROPERTY& p, PVOID out, ULONG out_len, ULONG_PTR* info) {
    const PCFILTER_DESCRIPTOR* f = port->ks_side()->ks_filter();
    // Leaves three ids, which is why the last branch below can take connections for granted.
    if (p.Id > KSPROPERTY_TOPOLOGY_CONNECTIONS) return STATUS_NOT_FOUND;
    if (p.Flags == KSPROPERTY_TYPE_BASICSUPPORT) return answer_support(KSPROPERTY_TYPE_GET, VT_EMPTY, out, out_len, info);
    if (p.Flags != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    std::vector<UCHAR> items;
    ULONG count = 0;
    if (p.Id == KSPROPERTY_TOPOLOGY_CATEGORIES) {
        for (ULONG i = 0; f->Categories && i < f->CategoryCount; ++i, ++count) append(items, f->Categories[i]);
    } else if (p.Id == KSPROPERTY_TOPOLOGY_NODES) {
        // The place of a GUID in this list is the node id that connections and node requests use,
        // so a node without a type is sent as a null GUID and not dropped. node_of fails for all
        // nodes or for none here, as i is in range, so the numbering has no gaps.
        for (ULONG i = 0; i < f->NodeCount; ++i)
            if (const PCNODE_DESCRIPTOR* n = node_of(f, i)) {
                append(items, n->Type ? *n->Type : GUID{});
                ++count;
            }
    } else {
        for (ULONG i = 0; f->Connections && i < f->ConnectionCount; ++i, ++count) {
            const PCCONNECTION_DESCRIPTOR& c = f->Connections[i];
            // Rebuilt field by field, because the adapter's connection descriptor is a different
            // structure from the one the client expects.
            append(items, KSTOPOLOGY_CONNECTION{c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
        }
    }
    return answer_list(list_of(count, items), out, out_len, info);
}

// ---------------------------------------------------------------- pin-file properties
NTSTATUS walk_state(KsPin* pin, KSSTATE target) {
    while (pin->state() != target) {
        const KSSTATE step = static_cast<KSSTATE>(pin->state() + (target > pin->state() ? 1 : -1));
        const NTSTATUS st = pin->set_state(step);
        if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
}

// Serves the port class's own properties of an open pin. property() lets through exactly three
// verbs, so what is neither basic support nor GET is a SET, and a SET finds its value in the
// output buffer.
NTSTATUS connection_property(KsPin* pin, const KSPROPERTY& p, PVOID out, ULONG out_len, ULONG_PTR* info) {
    const ULONG verb = p.Flags;
    if (p.Id == KSPROPERTY_CONNECTION_STATE) {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return answer_support(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, VT_UI4, out, out_len, info);
        if (verb == KSPROPERTY_TYPE_GET) {
            const KSSTATE s = pin->state();
            return answer(&s, sizeof s, out, out_len, info);
        }
        *info = 0;
        if (out_len < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
        KSSTATE s;
        std::memcpy(&s, out, sizeof s);
        // Has to come before walk_state, which keeps stepping until the target is reached and has
        // no bounds of its own.
        if (s < KSSTATE_STOP || s > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
        return walk_state(pin, s);
    }
    if (p.Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return answer_support(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, VT_EMPTY, out, out_len, info);
        if (verb == KSPROPERTY_TYPE_GET)
            return answer(pin->format().data(), static_cast<ULONG>(pin->format().size()), out, out_len, info);
        *info = 0;
        if (out_len < sizeof(KSDATAFORMAT) || out_len > kMaxFormatBytes) return STATUS_INVALID_BUFFER_SIZE;
        // The pin gets an aligned private copy, so the size checked below is the size it will read
        // even if the client changes its buffer meanwhile.
        std::vector<ULONGLONG> copy((out_len + 7) / 8);
        std::memcpy(copy.data(), out, out_len);
        auto* f = reinterpret_cast<PKSDATAFORMAT>(copy.data());
        // FormatSize may be smaller than the buffer, with the rest ignored, but never larger,
        // since the pin trusts it as the length of the format.
        if (f->FormatSize < sizeof(KSDATAFORMAT) || f->FormatSize > out_len) return STATUS_INVALID_PARAMETER;
        return pin->set_format(f);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS audio_pin_property(KsPin* pin, const KSPROPERTY& p, PVOID out, ULONG out_len, ULONG_PTR* info) {
    if (p.Id != KSPROPERTY_AUDIO_POSITION) return STATUS_NOT_FOUND;
    if (p.Flags == KSPROPERTY_TYPE_BASICSUPPORT) return answer_support(KSPROPERTY_TYPE_GET, VT_EMPTY, out, out_len, info);
    if (p.Flags != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    KSAUDIO_POSITION pos{};
    // A failure to read the position is reported before the buffer size is considered, so even a
    // size query needs a pin that can give its position.
    const NTSTATUS st = pin->position(&pos);
    if (!NT_SUCCESS(st)) return st;
    return answer(&pos, sizeof pos, out, out_len, info);
}

// ---------------------------------------------------------------- the miniport's handlers
NTSTATUS call_handler(const PCPROPERTY_ITEM* item, IMiniport* miniport, PUNKNOWN stream, ULONG node, ULONG verb,
                      UCHAR* instance, ULONG instance_len, PVOID out, ULONG out_len, PIRP irp, ULONG_PTR* info) {
    // The item does not take basic support itself, so the port class answers from the item's
    // access flags. An item that does declare it falls through to its handler like any other verb.
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT && !(item->Flags & PCPROPERTY_ITEM_FLAG_BASICSUPPORT))
        return answer_support(item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET), VT_EMPTY, out, out_len, info);
    // verb is a single flag at this point, as property() has removed the topology bit, so one bit
    // test tells whether the item allows it.
    if (!(item->Flags & verb) || !item->Handler) return STATUS_INVALID_DEVICE_REQUEST;
    PCPROPERTY_REQUEST r{};
    // A request on a filter file has no stream and one outside the topology has the node
    // ULONG(-1). Instance is what follows the property header in the input; empty buffers are
    // passed as nullptr, so a handler can test pointer or size.
    r.MajorTarget = miniport;
    r.MinorTarget = stream;
    r.Node = node;
    r.PropertyItem = item;
    r.Verb = verb;
    r.InstanceSize = instance_len;
    r.Instance = instance_len ? instance : nullptr;
    r.ValueSize = out_len;
    r.Value = out_len ? out : nullptr;
    r.Irp = irp;
    const NTSTATUS st = item->Handler(&r);
    // A handler never reports more than the buffer it was given, except
    // the size a too-small buffer needs.
    const bool sized = st == STATUS_BUFFER_OVERFLOW || st == STATUS_BUFFER_TOO_SMALL;
    *info = NT_SUCCESS(st) || sized ? (sized || r.ValueSize <= out_len ? r.ValueSize : out_len) : 0;
    return st;
}

// Checks the header, picks the table for the file and the request, and falls back to the port
// class's answers. Each route ends at the common tail, which returns the miniport reference; a
// return added in between would leak it.
NTSTATUS property(KsFile* file, PIRP irp, UCHAR* in, ULONG in_len, PVOID out, ULONG out_len, ULONG_PTR* info) {
    *info = 0;
    if (!in || in_len < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    if (out_len && !out) return STATUS_INVALID_PARAMETER;
    KSPROPERTY p;
    std::memcpy(&p, in, sizeof p);
    // The topology bit only says that a node id follows the header. It is stripped from the local
    // copy so that the verb can be compared for equality here and in the functions called.
    const bool topology = (p.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    p.Flags &= ~KSPROPERTY_TYPE_TOPOLOGY;
    if (p.Flags != KSPROPERTY_TYPE_GET && p.Flags != KSPROPERTY_TYPE_SET && p.Flags != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* f = file->port->ks_side()->ks_filter();
    // This reference keeps the miniport alive through the handler even if the registration ends
    // meanwhile. Without a miniport the request fails as a whole, also for answers that need only
    // the descriptor.
    IMiniport* miniport = file->port->ks_side()->ks_miniport();
    if (!miniport) return STATUS_DEVICE_REMOVED;
    PUNKNOWN stream = file->pin ? file->pin->stream() : nullptr;
    // Stands when neither a table nor the port class knows the property, which includes a valid
    // node without such an item.
    NTSTATUS st = STATUS_NOT_FOUND;
    if (topology) {
        KSNODEPROPERTY np;
        if (in_len < sizeof np) {
            st = STATUS_INVALID_BUFFER_SIZE;
        } else {
            std::memcpy(&np, in, sizeof np);
            const PCNODE_DESCRIPTOR* node = node_of(f, np.NodeId);
            const PCPROPERTY_ITEM* item = node ? property_item(node->AutomationTable, p.Set, p.Id) : nullptr;
            if (!node)
                st = STATUS_INVALID_DEVICE_REQUEST;
            else if (item)
                st = call_handler(item, miniport, stream, np.NodeId, p.Flags, in + sizeof np, in_len - ULONG(sizeof np),
                                  out, out_len, irp, info);
        }
    } else {
        // On a pin file only the pin's table is searched, on a filter file only the filter's.
        const PCPIN_DESCRIPTOR* pin = file->pin ? pin_of(f, file->pin->pin_id()) : nullptr;
        const PCPROPERTY_ITEM* item =
            file->pin ? (pin ? property_item(pin->AutomationTable, p.Set, p.Id) : nullptr)
                      : property_item(f->AutomationTable, p.Set, p.Id);
        // The miniport's item comes first, so an adapter can replace any of the built-in answers
        // below by listing the same set and id.
        if (item)
            st = call_handler(item, miniport, stream, ULONG(-1), p.Flags, in + sizeof p, in_len - ULONG(sizeof p), out,
                              out_len, irp, info);
        else if (!file->pin && p.Set == KSPROPSETID_Pin)
            st = pin_property(file->port, p, in, in_len, out, out_len, info);
        else if (!file->pin && p.Set == KSPROPSETID_Topology)
            st = topology_property(file->port, p, out, out_len, info);
        else if (file->pin && p.Set == KSPROPSETID_Connection)
            st = connection_property(file->pin, p, out, out_len, info);
        else if (file->pin && p.Set == KSPROPSETID_Audio)
            st = audio_pin_property(file->pin, p, out, out_len, info);
    }
    miniport->Release();
    // Information survives a failure only where it carries the size the client needs; any other
    // error reports 0 bytes.
    if (!NT_SUCCESS(st) && st != STATUS_BUFFER_OVERFLOW && st != STATUS_BUFFER_TOO_SMALL) *info = 0;
    return st;
}

// ---------------------------------------------------------------- packets
// The output holds packets, each a KSSTREAM_HEADER of Size bytes followed
// by FrameExtent bytes of data (the data travels in the packet; Data is
// not followed). Render: DataUsed comes back as the bytes the pin took;
// capture: the bytes it filled.
NTSTATUS stream_packets(KsPin* pin, bool write, UCHAR* out, ULONG out_len, ULONG_PTR* info) {
    *info = 0;
    if (!out || out_len < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_BUFFER_SIZE;
    size_t at = 0;
    // Bytes at the end too few for another header are ignored rather than refused.
    while (out_len - at >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER h;
        std::memcpy(&h, out + at, sizeof h);
        // The order matters: h.Size is known to fit before it is subtracted, so the room left for
        // FrameExtent cannot wrap.
        if (h.Size < sizeof h || h.Size > out_len - at || h.FrameExtent > out_len - at - h.Size)
            return STATUS_INVALID_BUFFER_SIZE;
        UCHAR* data = out + at + h.Size;
        ULONG used = 0;
        const NTSTATUS st = pin->packet(write, h, data, &used);
        // Packets before the failing one have already been handled and their headers rewritten,
        // though Information stays 0.
        if (!NT_SUCCESS(st)) return st;
        h.DataUsed = used;
        // Only the local copy of the header was validated and handed to the pin; writing it back
        // is how the client learns DataUsed.
        std::memcpy(out + at, &h, sizeof h);
        at += size_t(h.Size) + h.FrameExtent;
        // A header of 72 bytes with 100 bytes of data ends at 172, and the next packet starts at
        // 176.
        at = (at + 7) & ~size_t(7);
        // Rounding up can push at past the end, where out_len - at in the loop condition would
        // wrap to a huge number and the loop would read on.
        if (at >= out_len) break;
    }
    *info = out_len;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- opens
// "\name" opens the filter; "\name\{KSNAME_Pin}" followed by the bytes of a
// KSPIN_CONNECT and its data format opens a pin.
NTSTATUS open_pin(IPortClassPort* port, const UCHAR* bytes, size_t n, KsPin** out) {
    if (n < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) || n > sizeof(KSPIN_CONNECT) + kMaxFormatBytes)
        return STATUS_INVALID_PARAMETER;
    KSPIN_CONNECT c;
    std::memcpy(&c, bytes, sizeof c);
    // The bytes after the KSPIN_CONNECT need not be aligned for a KSDATAFORMAT, so they move to
    // 8-byte storage. FormatSize may fall short of them but not exceed them.
    std::vector<ULONGLONG> storage((n - sizeof c + 7) / 8);
    std::memcpy(storage.data(), bytes + sizeof c, n - sizeof c);
    auto* format = reinterpret_cast<PKSDATAFORMAT>(storage.data());
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > n - sizeof c) return STATUS_INVALID_PARAMETER;
    if (c.Interface.Set != KSINTERFACESETID_Standard || c.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        c.Medium.Set != KSMEDIUMSETID_Standard)
        return STATUS_NO_MATCH;
    if (c.PinToHandle) return STATUS_INVALID_PARAMETER;  // pins connect to clients only
    const PCFILTER_DESCRIPTOR* f = port->ks_side()->ks_filter();
    const PCPIN_DESCRIPTOR* pin = pin_of(f, c.PinId);
    if (!pin) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& d = pin->KsPinDescriptor;
    if (d.Communication == KSPIN_COMMUNICATION_NONE || d.Communication == KSPIN_COMMUNICATION_BRIDGE)
        return STATUS_INVALID_DEVICE_REQUEST;
    // One accepting range is enough; a pin without ranges therefore cannot be opened.
    bool fits = false;
    for (ULONG i = 0; i < d.DataRangesCount && d.DataRanges && !fits; ++i)
        fits = range_accepts(d.DataRanges[i], format, format->FormatSize);
    if (!fits) return STATUS_NO_MATCH;
    {
        std::lock_guard g(instances_lock());
        // Check and increment happen under one lock, before the pin exists, so of two clients
        // racing for the last instance one gets STATUS_DEVICE_BUSY. The lock is dropped again
        // before ks_new_pin runs. As there is one count per port, the smaller limit rules: with 2
        // per filter and 1 global, the second open is refused.
        ULONG& open = instances()[{port, c.PinId}];
        if (open >= pin->MaxFilterInstanceCount || open >= pin->MaxGlobalInstanceCount) return STATUS_DEVICE_BUSY;
        ++open;  // reserved; given back when the open fails
    }
    IMiniport* miniport = port->ks_side()->ks_miniport();
    NTSTATUS st = miniport ? STATUS_SUCCESS : STATUS_DEVICE_REMOVED;
    if (miniport) {
        st = port->ks_side()->ks_new_pin(miniport, c.PinId, d.DataFlow == KSPIN_DATAFLOW_OUT, format, out);
        miniport->Release();
    }
    if (!NT_SUCCESS(st)) {
        std::lock_guard g(instances_lock());
        // May leave an entry of 0 behind, which open_count and the next open read just like a
        // missing one.
        --instances()[{port, c.PinId}];
    }
    return st;
}

// The requestor's buffers as ks.sys checks them before a handler runs: a
// user-mode caller's input must be readable, and its output writable
// (readable for a SET, whose value travels in it, and for an event's
// data); a buffer the caller cannot reach fails the request with
// STATUS_ACCESS_VIOLATION, nothing touched. A request of the system
// process names kernel memory.
NTSTATUS probe_caller(PIRP irp, ULONG code, const UCHAR* in, ULONG in_len, UCHAR* out, ULONG out_len) {
    if (irp->RequestorMode != UserMode || kernel::current_process().is_system()) return STATUS_SUCCESS;
    try {
        if (in_len) ProbeForRead(in, in_len, 1);
        // Stream requests keep this default in both directions, because even a render packet has
        // its header written back.
        bool write = true;
        if (code == IOCTL_KS_ENABLE_EVENT) {
            write = false;
        } else if (code == IOCTL_KS_PROPERTY && in_len >= sizeof(KSPROPERTY)) {
            // Read inside the try block and after the probe, as the input is still the caller's
            // memory. An input too short for a verb is probed as a write and refused later by
            // property().
            KSPROPERTY p;
            std::memcpy(&p, in, sizeof p);
            write = (p.Flags & ~KSPROPERTY_TYPE_TOPOLOGY) != KSPROPERTY_TYPE_SET;
        }
        if (out_len) {
            if (write)
                ProbeForWrite(out, out_len, 1);
            else
                ProbeForRead(out, out_len, 1);
        }
    } catch (const NtStatusException& e) {
        return e.status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Opens a filter or a pin file. The reference from find_registered_port passes to the KsFile on
// success and is released on the failure paths.
NTSTATUS ks_create(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const PFILE_OBJECT file = sl->FileObject;
    // Taken by length and not up to a terminator, since the connection bytes of a pin open ride in
    // the name and usually contain zero units.
    std::u16string name;
    if (file && file->FileName.Length)
        name.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    if (!file || name.size() < 2 || name[0] != u'\\') return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    name.erase(0, 1);
    // The first separator splits the name; later units equal to a backslash may be connection data
    // and are not looked at. Without one, the whole name is the subdevice and the filter is
    // opened.
    const size_t slash = name.find(u'\\');
    const std::u16string subdevice = name.substr(0, slash);
    IPortClassPort* port = find_registered_port(device, subdevice);
    if (!port) return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    KsPin* pin = nullptr;
    NTSTATUS st = STATUS_SUCCESS;
    if (slash != std::u16string::npos) {
        const std::u16string rest = name.substr(slash + 1);
        // The comparison is case-sensitive and also fails when rest is shorter than the prefix, so
        // the subtraction below cannot wrap.
        if (rest.compare(0, kPinNameChars, kPinName) != 0) {
            st = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            // The connection's bytes as the name's 16-bit units carry them.
            const size_t chars = rest.size() - kPinNameChars;
            std::vector<UCHAR> bytes(chars * sizeof(char16_t));
            if (!bytes.empty()) std::memcpy(bytes.data(), rest.data() + kPinNameChars, bytes.size());
            st = open_pin(port, bytes.data(), bytes.size(), &pin);
        }
    }
    if (!NT_SUCCESS(st)) {
        port->Release();
        return complete(irp, st);
    }
    auto* ks = new (std::nothrow) KsFile;
    if (ks) ks->port = port, ks->pin = pin;
    if (!ks) {
        delete pin;
        port->Release();
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // From here the file counts as open: the other entry points recognise a subdevice file by this
    // pointer.
    file->FsContext = ks;
    return complete(irp, STATUS_SUCCESS);
}

// Undoes ks_create in reverse: events, pin, instance count, port. It completes with success also
// for a file that never got a KsFile.
NTSTATUS ks_close(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* ks = file ? static_cast<KsFile*>(file->FsContext) : nullptr;
    if (ks) {
        file->FsContext = nullptr;
        disable_all_events(event_target(ks, file));  // before the pin they watch goes
        if (ks->pin) {
            // Read before the delete, because the count is keyed by it.
            const ULONG id = ks->pin->pin_id();
            delete ks->pin;
            std::lock_guard g(instances_lock());
            auto it = instances().find({ks->port, id});
            // The last close removes the entry while the port is still referenced, so a later port
            // allocated at the same address does not inherit a count.
            if (it != instances().end() && !--it->second) instances().erase(it);
        }
        ks->port->Release();
        delete ks;
    }
    return complete(irp, STATUS_SUCCESS);
}

// Both buffers are the caller's own pointers, not system copies, so probe_caller runs before any
// handler touches them. The handlers return a status, and the IRP is completed once, here.
NTSTATUS ks_device_control(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto* ks = sl->FileObject ? static_cast<KsFile*>(sl->FileObject->FsContext) : nullptr;
    if (!ks) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto* in = static_cast<UCHAR*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
    const ULONG in_len = sl->Parameters.DeviceIoControl.InputBufferLength;
    auto* out = static_cast<UCHAR*>(irp->UserBuffer);
    const ULONG out_len = sl->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG_PTR info = 0;
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS st = probe_caller(irp, code, in, in_len, out, out_len);
    if (!NT_SUCCESS(st)) return complete(irp, st);
    switch (code) {
        case IOCTL_KS_PROPERTY:
            st = property(ks, irp, in, in_len, out, out_len, &info);
            break;
        case IOCTL_KS_WRITE_STREAM:
        case IOCTL_KS_READ_STREAM:
            // Packets need a pin; a filter file has none.
            if (!ks->pin) {
                st = STATUS_INVALID_DEVICE_REQUEST;
            } else if (IMiniport* miniport = ks->port->ks_side()->ks_miniport()) {
                // A pin whose subdevice went (its card removed) moves no
                // data any more.
                st = stream_packets(ks->pin, sl->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_WRITE_STREAM, out,
                                    out_len, &info);
                // Held across the packets only as a sign that the registration still stands; the
                // pin does the work.
                miniport->Release();
            } else {
                st = STATUS_DEVICE_REMOVED;
            }
            break;
        case IOCTL_KS_ENABLE_EVENT:
            st = enable_event(event_target(ks, sl->FileObject), irp, in, in_len, out, out_len);
            break;
        case IOCTL_KS_DISABLE_EVENT:
            st = disable_event(event_target(ks, sl->FileObject), in, in_len);
            break;
        default:
            st = STATUS_INVALID_DEVICE_REQUEST;
    }
    // Set before completion, after which the IRP must not be touched. Event requests leave it at
    // 0.
    irp->IoStatus.Information = info;
    return complete(irp, st);
}

}  // namespace pc
