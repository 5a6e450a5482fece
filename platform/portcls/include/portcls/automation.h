// Automation tables of filters, pins and nodes: the properties and events
// a miniport answers itself, and the requests the port class hands to
// their handlers.
//
//   NTSTATUS Volume(PPCPROPERTY_REQUEST r) {
//       // r->MajorTarget: the miniport (IUnknown); r->MinorTarget: the
//       // miniport stream of the pin the request came on, or nullptr
//       // r->Node: the node (ULONG(-1) for a filter or pin property)
//       // r->Verb: KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
//       // r->Instance, r->InstanceSize: the request's bytes after its
//       //   KSPROPERTY (after the KSNODEPROPERTY for a node request, so a
//       //   channel request's Instance starts at its Channel)
//       // r->Value, r->ValueSize: the client's output buffer and its size;
//       //   the handler sets ValueSize to the bytes it answered, or to the
//       //   size it needs with STATUS_BUFFER_OVERFLOW
//   }
//   const PCPROPERTY_ITEM props[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
//       PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, Volume}};
//   const PCAUTOMATION_TABLE table = {sizeof(PCPROPERTY_ITEM), 1, props, sizeof(PCMETHOD_ITEM), 0, nullptr,
//                                     sizeof(PCEVENT_ITEM), 0, nullptr, 0};
//
// A property item answers the verbs its Flags name; a request with another
// verb never reaches the handler (the port class answers
// STATUS_INVALID_DEVICE_REQUEST, or for a basic-support request of an item
// without that flag the access flags alone). An event handler gets
// PCEVENT_VERB_ADD when a client enables the event (the miniport passes
// EventEntry to IPortEvents::AddEventToEventList to keep it),
// PCEVENT_VERB_REMOVE when it is disabled and PCEVENT_VERB_SUPPORT for basic
// support.
#pragma once

#include "kernel/io.h"
#include "kernel/rtllist.h"
#include "portcls/ks.h"
#include "portcls/unknown.h"

struct PCPROPERTY_ITEM;
struct PCEVENT_ITEM;
struct PCMETHOD_ITEM;

// ---------------------------------------------------------------- enabled events
// An enabled event as the port class keeps it and hands it to a miniport
// (PCEVENT_REQUEST::EventEntry); the miniport passes it on to the port's
// IPortEvents::AddEventToEventList and reads nothing of it.
struct KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;
    PVOID Object;            // the port class's filter or pin the event was enabled on
    PVOID DpcItem;
    PKSEVENTDATA EventData;  // the port class's copy of the client's record
    ULONG NotificationType;  // KSEVENTF_*
    const GUID* EventSet;
    const PCEVENT_ITEM* EventItem;
    PVOID FileObject;
    ULONG SemaphoreAdjustment;
    ULONG Reserved;
    ULONG Flags;
};
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
static_assert(sizeof(KSEVENT_ENTRY) == 88);

// ---------------------------------------------------------------- requests
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;

constexpr ULONG PCEVENT_VERB_NONE = 0;
constexpr ULONG PCEVENT_VERB_ADD = 1;
constexpr ULONG PCEVENT_VERB_REMOVE = 2;
constexpr ULONG PCEVENT_VERB_SUPPORT = 4;

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;  // PCEVENT_VERB_*
    PIRP Irp;
};
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;

struct PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};
using PPCMETHOD_REQUEST = PCMETHOD_REQUEST*;

using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST PropertyRequest);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PPCEVENT_REQUEST EventRequest);
using PCPFNMETHOD_HANDLER = NTSTATUS (*)(PPCMETHOD_REQUEST MethodRequest);

// ---------------------------------------------------------------- items
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG PCPROPERTY_ITEM_FLAG_DEFAULTVALUES = KSPROPERTY_TYPE_DEFAULTVALUES;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SERIALIZESET = KSPROPERTY_TYPE_SERIALIZESET;

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // PCPROPERTY_ITEM_FLAG_*: the verbs the handler answers
    PCPFNPROPERTY_HANDLER Handler;
};

constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
constexpr ULONG PCEVENT_ITEM_FLAG_ONESHOT = KSEVENT_TYPE_ONESHOT;
constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // PCEVENT_ITEM_FLAG_*
    PCPFNEVENT_HANDLER Handler;
};

struct PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
};

// Item sizes are sizeof the item or larger (the port class steps by them).
struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;
