// The resource-list object.
#include <cstring>
#include <new>

#include "internal.h"
#include "portcls/resource_list.h"
#include "portcls/pc_control.h"

namespace pc {
namespace {

// One full descriptor with room for capacity partial ones.
PCM_RESOURCE_LIST new_list(ULONG capacity) {
    // A capacity of 0 still gets room for one descriptor, giving a well-formed empty list.
    // ExAllocatePool2 zeroes the memory, so fields not set below start at 0.
    const SIZE_T bytes = CmResourceListSize(capacity ? capacity : 1);
    auto* l = static_cast<PCM_RESOURCE_LIST>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kTagObject));
    if (!l) return nullptr;
    l->Count = 1;
    l->List[0].InterfaceType = PCIBus;
    l->List[0].PartialResourceList.Version = 1;
    l->List[0].PartialResourceList.Revision = 1;
    l->List[0].PartialResourceList.Count = 0;
    return l;
}

// Reads as 0 for a null list and for one without a full descriptor; only the first full descriptor
// is ever counted.
ULONG entries_of(PCM_RESOURCE_LIST l) { return l && l->Count ? l->List[0].PartialResourceList.Count : 0; }

// Keeps two parallel lists, translated and untranslated, where index i in both describes the same
// resource. It owns both blocks and frees them with its last reference.
class ResourceList final : public IResourceList {
public:
    static void* operator new(size_t n) noexcept { return ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagObject); }
    static void operator delete(void* p) { ExFreePoolWithTag(p, kTagObject); }

    ResourceList(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated, ULONG capacity)
        : translated_(translated), untranslated_(untranslated), capacity_(capacity) {}
    ~ResourceList() {
        ExFreePoolWithTag(translated_, kTagObject);
        ExFreePoolWithTag(untranslated_, kTagObject);
    }

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if (!out) return STATUS_INVALID_PARAMETER;
        if (id == IID_IUnknown || id == IID_IResourceList) {
            *out = static_cast<IResourceList*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG Release() override {
        const LONG r = InterlockedDecrement(&refs_);
        if (r == 0) delete this;
        return static_cast<ULONG>(r);
    }

    // The translated count stands for both lists, since AddEntry raises the two together.
    ULONG NumberOfEntries() override { return entries_of(translated_); }
    ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE type) override {
        ULONG n = 0;
        for (ULONG i = 0; i < NumberOfEntries(); ++i) n += at(translated_, i)->Type == type;
        return n;
    }
    // index counts among entries of this type, not over the whole list; the result points into the
    // list and lives only as long as this object.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override {
        return find(translated_, type, index);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override {
        return find(untranslated_, type, index);
    }
    NTSTATUS AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated) override {
        if (!translated || !untranslated) return STATUS_INVALID_PARAMETER;
        const ULONG n = NumberOfEntries();
        // The blocks were allocated for capacity_ entries and do not grow, so a full list refuses
        // the entry with both lists unchanged.
        if (n >= capacity_) return STATUS_INSUFFICIENT_RESOURCES;
        *at(translated_, n) = *translated;
        *at(untranslated_, n) = *untranslated;
        translated_->List[0].PartialResourceList.Count = n + 1;
        untranslated_->List[0].PartialResourceList.Count = n + 1;
        return STATUS_SUCCESS;
    }
    // Looks up the index-th entry of the type separately in each of the parent's lists and copies
    // both, so the new entry does not depend on the parent's lifetime.
    NTSTATUS AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type, ULONG index) override {
        if (!parent) return STATUS_INVALID_PARAMETER;
        PCM_PARTIAL_RESOURCE_DESCRIPTOR t = parent->FindTranslatedEntry(type, index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR u = parent->FindUntranslatedEntry(type, index);
        if (!t || !u) return STATUS_INVALID_PARAMETER;
        return AddEntry(t, u);
    }
    // The object keeps ownership of both lists; callers must not free them.
    PCM_RESOURCE_LIST TranslatedList() override { return translated_; }
    PCM_RESOURCE_LIST UntranslatedList() override { return untranslated_; }

private:
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR at(PCM_RESOURCE_LIST l, ULONG i) {
        return CmPartialDescriptor(l, i);
    }
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR find(PCM_RESOURCE_LIST l, CM_RESOURCE_TYPE type, ULONG index) {
        // index drops only on a type match, as && skips the decrement otherwise. For types A, B, B
        // and a search for B with index 1, entry 0 is skipped, entry 1 lowers index to 0 and entry
        // 2 is returned.
        for (ULONG i = 0; i < entries_of(l); ++i)
            if (at(l, i)->Type == type && index-- == 0) return at(l, i);
        return nullptr;
    }

    LONG refs_ = 1;
    PCM_RESOURCE_LIST translated_;
    PCM_RESOURCE_LIST untranslated_;
    ULONG capacity_;
};

// Both source lists are given or both are null, and their counts agree; PcNewResourceList checks
// this first.
NTSTATUS make(PRESOURCELIST* out, ULONG capacity, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
    PCM_RESOURCE_LIST t = new_list(capacity);
    PCM_RESOURCE_LIST u = new_list(capacity);
    // Until the object exists nothing owns t and u, so the failure path frees whichever was
    // allocated. Afterwards its destructor does.
    ResourceList* list = (t && u) ? new ResourceList(t, u, capacity) : nullptr;
    if (!list) {
        if (t) ExFreePoolWithTag(t, kTagObject);
        if (u) ExFreePoolWithTag(u, kTagObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A sublist passes null and copies nothing. For a full list the capacity equals n, so each
    // AddEntry has room.
    const ULONG n = entries_of(translated);
    for (ULONG i = 0; i < n; ++i)
        list->AddEntry(CmPartialDescriptor(translated, i), CmPartialDescriptor(untranslated, i));
    // Replaces the PCIBus default from new_list with the source's bus type and number.
    if (translated) {
        t->List[0].InterfaceType = translated->List[0].InterfaceType;
        t->List[0].BusNumber = translated->List[0].BusNumber;
        u->List[0].InterfaceType = untranslated->List[0].InterfaceType;
        u->List[0].BusNumber = untranslated->List[0].BusNumber;
    }
    *out = list;
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace pc

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN, POOL_TYPE, PCM_RESOURCE_LIST TranslatedResources,
                           PCM_RESOURCE_LIST UntranslatedResources) {
    if (!OutResourceList) return STATUS_INVALID_PARAMETER;
    *OutResourceList = nullptr;
    // Refuses one list without the other, and lists of different length, since entries are paired
    // by index. Two null lists are accepted and give an empty object.
    if (!TranslatedResources != !UntranslatedResources ||
        pc::entries_of(TranslatedResources) != pc::entries_of(UntranslatedResources))
        return STATUS_INVALID_PARAMETER;
    // Capacity is exactly the entry count: a list made from 3 resources is full at once, and a
    // later AddEntry fails.
    return pc::make(OutResourceList, pc::entries_of(TranslatedResources), TranslatedResources, UntranslatedResources);
}

// Starts empty with room for MaximumEntries; the parent's entries are not copied here but picked
// one by one with AddEntryFromParent.
NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN, POOL_TYPE, PRESOURCELIST ParentList,
                              ULONG MaximumEntries) {
    if (!OutResourceList || !ParentList || !MaximumEntries) return STATUS_INVALID_PARAMETER;
    *OutResourceList = nullptr;
    return pc::make(OutResourceList, MaximumEntries, nullptr, nullptr);
}
