// IOCTL_KS_ENABLE_EVENT and IOCTL_KS_DISABLE_EVENT of a filter or pin file.
//
// Enable: the request is a KSEVENT (a KSE_NODE with KSEVENT_TYPE_TOPOLOGY
// for a node's event), the output the client's KSEVENTDATA
// (LOOPEDSTREAMING_POSITION_EVENT_DATA for a position event) naming an
// event handle of the client. A node's event is looked up in the node's
// automation table, another one in the pin's (pin file) or the filter's;
// the wave pin's position event is the port's own. Disable: the request is
// the KSEVENTDATA the event was enabled with (none: every event of the file).
#include <algorithm>
#include <cstring>

#include "kernel/obref.h"
#include "ks_objects.h"

namespace pc {
namespace {

// Turns a client's enable request into a heap record on the file's list and tears that record down
// again on disable. enable_event picks who serves the event, references the client's event object,
// then registers the record with the miniport's handler or the pin before listing it.
// disable_event and disable_all_events unlink records under the list lock and pass them to
// end_event after releasing it. raise_event signals the client's object of a live record. A file
// holding 256 records has further enables refused.
constexpr size_t kMaxEventsPerFile = 256;

const PCPIN_DESCRIPTOR* pin_descriptor(const PCFILTER_DESCRIPTOR* f, ULONG i) {
    if (!f || !f->Pins || i >= f->PinCount || f->PinSize < sizeof(PCPIN_DESCRIPTOR)) return nullptr;
    // The stride is the table's own PinSize, which may exceed the structure; a smaller one was
    // refused above because the cast would read past the element.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(f->Pins) + size_t(i) * f->PinSize);
}

const PCNODE_DESCRIPTOR* node_descriptor(const PCFILTER_DESCRIPTOR* f, ULONG i) {
    if (!f || !f->Nodes || i >= f->NodeCount || f->NodeSize < sizeof(PCNODE_DESCRIPTOR)) return nullptr;
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(f->Nodes) +
                                                      size_t(i) * f->NodeSize);
}

// The first item matching both set and id wins; items with a null Set are skipped.
const PCEVENT_ITEM* event_item(const PCAUTOMATION_TABLE* t, const GUID& set, ULONG id) {
    if (!t || !t->Events || t->EventItemSize < sizeof(PCEVENT_ITEM)) return nullptr;
    for (ULONG i = 0; i < t->EventCount; ++i) {
        auto* e = reinterpret_cast<const PCEVENT_ITEM*>(reinterpret_cast<const UCHAR*>(t->Events) +
                                                        size_t(i) * t->EventItemSize);
        if (e->Set && *e->Set == set && e->Id == id) return e;
    }
    return nullptr;
}

NTSTATUS call_handler(const PCEVENT_ITEM* item, IMiniport* miniport, KsPin* pin, ULONG node, ULONG verb,
                      PKSEVENT_ENTRY entry, PIRP irp) {
    // Without a handler, ADD fails, so such an item never reaches the file's list, while REMOVE
    // has nothing to undo and succeeds.
    if (!item->Handler) return verb == PCEVENT_VERB_REMOVE ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    PCEVENT_REQUEST r{};
    r.MajorTarget = miniport;
    r.MinorTarget = pin ? pin->stream() : nullptr;
    r.Node = node;
    r.EventItem = item;
    r.EventEntry = entry;
    r.Verb = verb;
    r.Irp = irp;
    return item->Handler(&r);
}

// Ends an event taken off its file's list: nothing raises it afterwards.
void end_event(const KsEventTarget& t, EnabledEvent* e) {
    if (e->item) {
        // The entry leaves the port's list before the handler sees REMOVE, and the record is freed
        // last, since both calls still use the entry inside it.
        t.port->ks_side()->ks_remove_event(&e->entry);
        // Once the registration has ended there is no miniport to tell; the record and its event
        // reference are released all the same.
        if (IMiniport* miniport = t.port->ks_side()->ks_miniport()) {
            call_handler(e->item, miniport, t.pin, e->node, PCEVENT_VERB_REMOVE, &e->entry, nullptr);
            miniport->Release();
        }
    } else if (t.pin) {
        t.pin->remove_position_event(e);
    }
    ObDereferenceObject(e->event);
    e->tag = 0;
    delete e;
}

}  // namespace

void raise_event(EnabledEvent* e) {
    if (e->fired) return;
    // A fired one-shot stays on the file's list, still counting towards the limit, until it is
    // disabled.
    if (e->flags == KSEVENT_TYPE_ONESHOT) e->fired = true;
    KeSetEvent(e->event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS enable_event(const KsEventTarget& t, PIRP irp, const UCHAR* in, ULONG in_len, const UCHAR* out,
                      ULONG out_len) {
    if (!in || in_len < sizeof(KSEVENT)) return STATUS_INVALID_BUFFER_SIZE;
    KSEVENT ev;
    std::memcpy(&ev, in, sizeof ev);
    const bool topology = (ev.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    // With the topology bit stripped, the rest must equal exactly one verb: ENABLE and ONESHOT
    // together (1 | 2 = 3) match none and are refused.
    const ULONG verb = ev.Flags & ~KSEVENT_TYPE_TOPOLOGY;
    if (verb != KSEVENT_TYPE_ENABLE && verb != KSEVENT_TYPE_ONESHOT && verb != KSEVENT_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    ULONG node = ULONG(-1);
    if (topology) {
        if (in_len < sizeof(KSE_NODE)) return STATUS_INVALID_BUFFER_SIZE;
        KSE_NODE n;
        // KSE_NODE starts with the KSEVENT already read, so the same input is copied again at its
        // larger size.
        std::memcpy(&n, in, sizeof n);
        node = n.NodeId;
    }

    // The item: a node's, the pin's or the filter's; else the port's own.
    const PCFILTER_DESCRIPTOR* f = t.port->ks_side()->ks_filter();
    const PCEVENT_ITEM* item = nullptr;
    if (topology) {
        const PCNODE_DESCRIPTOR* n = node_descriptor(f, node);
        if (!n) return STATUS_INVALID_DEVICE_REQUEST;
        item = event_item(n->AutomationTable, ev.Set, ev.Id);
    } else if (t.pin) {
        const PCPIN_DESCRIPTOR* p = pin_descriptor(f, t.pin->pin_id());
        item = p ? event_item(p->AutomationTable, ev.Set, ev.Id) : nullptr;
    } else {
        item = event_item(f ? f->AutomationTable : nullptr, ev.Set, ev.Id);
    }
    // The port's own position event is only a fallback: an item in the pin's table for the same
    // set and id takes precedence.
    const bool position = !item && !topology && t.pin && ev.Set == KSEVENTSETID_LoopedStreaming &&
                          ev.Id == KSEVENT_LOOPEDSTREAMING_POSITION;
    if (!item && !position) return STATUS_NOT_FOUND;

    IMiniport* miniport = nullptr;
    if (item) {
        miniport = t.port->ks_side()->ks_miniport();
        if (!miniport) return STATUS_DEVICE_REMOVED;
    }
    // Drops the miniport reference on every return path below; it holds nullptr for the position
    // event.
    struct Release {
        IMiniport* m;
        ~Release() {
            if (m) m->Release();
        }
    } release{miniport};

    if (verb == KSEVENT_TYPE_BASICSUPPORT) {
        // A support query ends here, before any client record is needed. Unless the item asks to
        // be queried itself, finding the event is answer enough.
        if (!item || !(item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT)) return STATUS_SUCCESS;
        return call_handler(item, miniport, t.pin, node, PCEVENT_VERB_SUPPORT, nullptr, irp);
    }
    // The verb's bit is tested directly against the item's flags. The position event has no item,
    // so it accepts both ENABLE and ONESHOT.
    if (item && !(item->Flags & verb)) return STATUS_INVALID_DEVICE_REQUEST;

    // The client's record.
    const ULONG need = position ? sizeof(LOOPEDSTREAMING_POSITION_EVENT_DATA) : sizeof(KSEVENTDATA);
    if (!out || out_len < need) return STATUS_INVALID_BUFFER_SIZE;
    LOOPEDSTREAMING_POSITION_EVENT_DATA data{};
    // Only the leading KSEVENTDATA is filled for an item's event, leaving Position at zero.
    std::memcpy(&data, out, need);
    if (data.KsEventData.NotificationType == KSEVENTF_SEMAPHORE_HANDLE) return STATUS_NOT_SUPPORTED;
    if (data.KsEventData.NotificationType != KSEVENTF_EVENT_HANDLE) return STATUS_INVALID_PARAMETER;

    PVOID object = nullptr;
    // The handle is resolved in the current process, so this must run in the caller's context.
    // From here on, each failure path has to drop the object reference.
    NTSTATUS st = ObReferenceObjectByHandle(data.KsEventData.EventHandle.Event, EVENT_MODIFY_STATE,
                                            *ExEventObjectType, irp ? irp->RequestorMode : KernelMode, &object,
                                            nullptr);
    if (!NT_SUCCESS(st)) return st;

    auto* e = new (std::nothrow) EnabledEvent;
    if (!e) {
        ObDereferenceObject(object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    e->tag = kEnabledEventTag;
    // Kept unchanged because disable_event finds the record by this notification type and handle
    // value.
    e->data = data.KsEventData;
    e->event = static_cast<PRKEVENT>(object);
    e->set = ev.Set;
    e->id = ev.Id;
    e->flags = verb;
    e->node = node;
    e->pin = t.pin ? t.pin->pin_id() : ULONG(-1);
    e->item = item;
    e->position = data.Position;
    e->entry.Object = t.pin ? static_cast<PVOID>(t.pin) : static_cast<PVOID>(t.port);
    // The entry points into its own record, so an EnabledEvent must never be copied or moved; the
    // list stores pointers for that reason.
    e->entry.EventData = &e->data;
    e->entry.NotificationType = KSEVENTF_EVENT_HANDLE;
    e->entry.EventSet = &e->set;
    e->entry.EventItem = item;
    e->entry.FileObject = t.file;

    // Held from the limit check through registration to the push, so concurrent enables cannot
    // overshoot the limit. The mutex is not recursive: a handler that enabled or disabled an event
    // of this file during ADD would deadlock.
    std::lock_guard g(t.events->lock);
    if (t.events->list.size() >= kMaxEventsPerFile) {
        st = STATUS_INSUFFICIENT_RESOURCES;
    } else if (item) {
        st = call_handler(item, miniport, t.pin, node, PCEVENT_VERB_ADD, &e->entry, irp);
        // A refusal after the entry went on the port's list takes it off.
        if (!NT_SUCCESS(st)) t.port->ks_side()->ks_remove_event(&e->entry);
    } else {
        st = t.pin->add_position_event(e);
    }
    if (!NT_SUCCESS(st)) {
        ObDereferenceObject(object);
        e->tag = 0;
        delete e;
        return st;
    }
    t.events->list.push_back(e);
    return STATUS_SUCCESS;
}

NTSTATUS disable_event(const KsEventTarget& t, const UCHAR* in, ULONG in_len) {
    if (!in_len) {
        disable_all_events(t);
        return STATUS_SUCCESS;
    }
    if (!in || in_len < sizeof(KSEVENTDATA)) return STATUS_INVALID_BUFFER_SIZE;
    KSEVENTDATA d;
    std::memcpy(&d, in, sizeof d);
    EnabledEvent* found = nullptr;
    {
        // Erasing under the lock makes this caller the record's sole owner, so two concurrent
        // disables cannot both free it. end_event then runs unlocked.
        std::lock_guard g(t.events->lock);
        auto& list = t.events->list;
        // Handle values are compared, not event objects. If one handle was enabled twice, each
        // call ends the earliest remaining record, so two disables are needed.
        auto it = std::find_if(list.begin(), list.end(), [&](EnabledEvent* e) {
            return e->data.NotificationType == d.NotificationType &&
                   e->data.EventHandle.Event == d.EventHandle.Event;
        });
        if (it == list.end()) return STATUS_NOT_FOUND;
        found = *it;
        list.erase(it);
    }
    end_event(t, found);
    return STATUS_SUCCESS;
}

void disable_all_events(const KsEventTarget& t) {
    std::vector<EnabledEvent*> all;
    {
        std::lock_guard g(t.events->lock);
        // Swapping takes every record in one step and leaves the list empty, so a repeated call
        // does nothing; an event enabled after the swap is not ended here.
        all.swap(t.events->list);
    }
    for (EnabledEvent* e : all) end_event(t, e);
}

}  // namespace pc
