#include "kservice/reflist.h"

#include <cstring>

#include <wdm.h>
#include "kservice/pooltags.h"

namespace {

LIST_ELEMENT* ElementOf(PVOID data) {
    return reinterpret_cast<LIST_ELEMENT*>(static_cast<UCHAR*>(data) - sizeof(LIST_ELEMENT));
}
PVOID DataOf(LIST_ELEMENT* e) { return reinterpret_cast<UCHAR*>(e) + sizeof(LIST_ELEMENT); }
LIST_ELEMENT* Sentinel(REFLIST* list) { return reinterpret_cast<LIST_ELEMENT*>(list); }

// Under the lock: the first alive element from e on.
LIST_ELEMENT* AliveFrom(REFLIST* list, LIST_ELEMENT* e) {
    for (; e != Sentinel(list); e = e->Next)
        if (e->Flags & LIST_ELEMENT_ALIVE) return e;
    return nullptr;
}

PVOID Referenced(LIST_ELEMENT* e) {
    if (!e) return nullptr;
    ++e->References;
    return DataOf(e);
}

}  // namespace

REFLIST* ListCreate(SIZE_T dataSize) {
    auto* list = static_cast<REFLIST*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(REFLIST), TAG_LST));
    if (!list) return nullptr;
    list->First = list->Last = Sentinel(list);
    list->DataSize = dataSize;
    KeInitializeSpinLock(&list->Lock);
    return list;
}

BOOLEAN ListDelete(REFLIST* list) {
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    const bool empty = list->First == Sentinel(list);
    KeReleaseSpinLock(&list->Lock, old);
    if (!empty) return FALSE;
    ExFreePoolWithTag(list, TAG_LST);
    return TRUE;
}

PVOID ListNewElement(REFLIST* list) {
    auto* e = static_cast<LIST_ELEMENT*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(LIST_ELEMENT) + list->DataSize, TAG_LSTI));
    if (!e) return nullptr;
    e->References = 1;
    e->Flags = LIST_ELEMENT_ALIVE;
    return DataOf(e);
}

void ListInsert(REFLIST* list, PVOID data) {
    LIST_ELEMENT* e = ElementOf(data);
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    if (!(e->Flags & LIST_ELEMENT_LINKED)) {
        e->Next = Sentinel(list);
        e->Previous = list->Last;
        list->Last->Next = e;
        list->Last = e;
        e->Flags |= LIST_ELEMENT_LINKED;
    }
    KeReleaseSpinLock(&list->Lock, old);
}

BOOLEAN ListMarkDead(REFLIST* list, PVOID data, LIST_DESTRUCTOR destructor) {
    LIST_ELEMENT* e = ElementOf(data);
    BOOLEAN marked = FALSE;
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    if ((e->Flags & (LIST_ELEMENT_LINKED | LIST_ELEMENT_ALIVE)) == (LIST_ELEMENT_LINKED | LIST_ELEMENT_ALIVE)) {
        e->Destructor = destructor;
        e->Flags &= ~LIST_ELEMENT_ALIVE;
        marked = TRUE;
    }
    KeReleaseSpinLock(&list->Lock, old);
    return marked;
}

void ListRelease(REFLIST* list, PVOID data) {
    LIST_ELEMENT* e = ElementOf(data);
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    const bool last = --e->References == 0;
    if (last && (e->Flags & LIST_ELEMENT_LINKED)) {
        e->Previous->Next = e->Next;
        e->Next->Previous = e->Previous;
        e->Flags &= ~LIST_ELEMENT_LINKED;
    }
    KeReleaseSpinLock(&list->Lock, old);
    if (!last) return;
    if (e->Destructor) e->Destructor(data);
    ExFreePoolWithTag(e, TAG_LSTI);
}

PVOID ListFirst(REFLIST* list) {
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    LIST_ELEMENT* e = AliveFrom(list, list->First);
    KeReleaseSpinLock(&list->Lock, old);
    return e ? DataOf(e) : nullptr;
}

PVOID ListFirstRef(REFLIST* list) {
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    PVOID data = Referenced(AliveFrom(list, list->First));
    KeReleaseSpinLock(&list->Lock, old);
    return data;
}

PVOID ListNextRef(REFLIST* list, PVOID data) {
    LIST_ELEMENT* e = ElementOf(data);
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    // The caller's reference keeps e linked, so its next link is valid.
    PVOID next = (e->Flags & LIST_ELEMENT_LINKED) ? Referenced(AliveFrom(list, e->Next)) : nullptr;
    KeReleaseSpinLock(&list->Lock, old);
    return next;
}

PVOID ListFindByField(REFLIST* list, SIZE_T fieldOffset, PVOID value) {
    if (fieldOffset > list->DataSize || list->DataSize - fieldOffset < sizeof(PVOID)) return nullptr;
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    LIST_ELEMENT* found = nullptr;
    for (LIST_ELEMENT* e = AliveFrom(list, list->First); e; e = AliveFrom(list, e->Next)) {
        PVOID field;
        std::memcpy(&field, static_cast<UCHAR*>(DataOf(e)) + fieldOffset, sizeof field);
        if (field == value) {
            found = e;
            break;
        }
    }
    PVOID data = Referenced(found);
    KeReleaseSpinLock(&list->Lock, old);
    return data;
}
