// The port class's resource-list object: a card's raw (untranslated) and
// translated resources side by side, entry i of one matching entry i of
// the other.
//
//   PRESOURCELIST list;
//   PcNewResourceList(&list, nullptr, NonPagedPool, translated, raw);
//   ULONG memories = list->NumberOfEntriesOfType(CmResourceTypeMemory);
//   PCM_PARTIAL_RESOURCE_DESCRIPTOR irq = list->FindTranslatedEntry(CmResourceTypeInterrupt, 0);
//   list->Release();
//
// The lists are copied; entries are searched in the first full descriptor.
#pragma once

#include "kernel/ex.h"
#include "kernel/pnp.h"
#include "portcls/unknown.h"

using CM_RESOURCE_TYPE = UCHAR;

inline constexpr GUID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

struct IResourceList : public IUnknown {
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) = 0;
    // The Index-th entry of the type; nullptr when there is none.
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    // STATUS_INSUFFICIENT_RESOURCES when the list is full.
    virtual NTSTATUS AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                              PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) = 0;
    // STATUS_INVALID_PARAMETER when the parent has no such entry.
    virtual NTSTATUS AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual PCM_RESOURCE_LIST TranslatedList() = 0;
    virtual PCM_RESOURCE_LIST UntranslatedList() = 0;
};
using PRESOURCELIST = IResourceList*;

// A list holding copies of both lists (which must have as many entries);
// both nullptr gives an empty list. STATUS_INVALID_PARAMETER for lists of
// different lengths, STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
// An empty list with room for MaximumEntries, filled from ParentList with AddEntryFromParent.
NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                              PRESOURCELIST ParentList, ULONG MaximumEntries);
