// REFLIST: a reference-counted list whose elements stay valid while they
// are referenced, even after they were removed.
//
// An element is created with one reference (its creator's) and alive. A
// removal marks it dead (it is then skipped by every search) and gives it
// its destructor; the element is unlinked, destroyed and freed when its
// last reference is released. A thread that found an element with a
// reference may go on using it while others remove it.
//
//   REFLIST* list = ListCreate(sizeof(ITEM));
//   auto* item = static_cast<ITEM*>(ListNewElement(list));   // reference 1
//   ListInsert(list, item);
//   for (auto* p = static_cast<ITEM*>(ListFirstRef(list)); p;) {
//       use(p);
//       auto* next = static_cast<ITEM*>(ListNextRef(list, p));
//       ListRelease(list, p);
//       p = next;
//   }
//   ListMarkDead(list, item, DestroyItem);
//   ListRelease(list, item);                                  // the creator's
//
// Every operation takes the head's spin lock (at most DISPATCH_LEVEL);
// destructors run after it is released, at the caller's IRQL.
#pragma once

#include <cstddef>

#include <wdm.h>

// Runs on the element's data before the element is freed.
using LIST_DESTRUCTOR = void (*)(PVOID data);

struct LIST_ELEMENT {
    LIST_ELEMENT* Next;
    LIST_ELEMENT* Previous;
    LONG References;
    LIST_DESTRUCTOR Destructor;
    ULONG Flags;
};

constexpr ULONG LIST_ELEMENT_LINKED = 0x1;
constexpr ULONG LIST_ELEMENT_ALIVE = 0x2;

// The head: its first two words are the next and previous links of the
// ring, so an empty list's first and last point to the head itself.
struct REFLIST {
    LIST_ELEMENT* First;
    LIST_ELEMENT* Last;
    SIZE_T DataSize;
    KSPIN_LOCK Lock;
};

static_assert(sizeof(REFLIST) == 32 && offsetof(REFLIST, DataSize) == 16 && offsetof(REFLIST, Lock) == 24);
static_assert(sizeof(LIST_ELEMENT) == 40 && offsetof(LIST_ELEMENT, References) == 16 &&
              offsetof(LIST_ELEMENT, Destructor) == 24 && offsetof(LIST_ELEMENT, Flags) == 32);
static_assert(offsetof(REFLIST, First) == offsetof(LIST_ELEMENT, Next) &&
              offsetof(REFLIST, Last) == offsetof(LIST_ELEMENT, Previous));

// A list of elements with dataSize bytes of data (tag "LST "); nullptr
// when the pool has none.
REFLIST* ListCreate(SIZE_T dataSize);
// Frees the head when the list is empty (TRUE); FALSE leaves it.
BOOLEAN ListDelete(REFLIST* list);

// A zeroed element (tag "LSTI") with one reference, alive and not linked;
// returns its data, or nullptr when the pool has none.
PVOID ListNewElement(REFLIST* list);
// Appends the element at the tail unless it is already linked.
void ListInsert(REFLIST* list, PVOID data);
// When the element is linked and alive: gives it its destructor and
// clears alive (TRUE). FALSE when it was not linked or already dead.
BOOLEAN ListMarkDead(REFLIST* list, PVOID data, LIST_DESTRUCTOR destructor);
// Drops one reference; at the last, a linked element is unlinked, then its
// destructor (if any) runs and it is freed.
void ListRelease(REFLIST* list, PVOID data);

// The first alive element, without a reference: valid only as long as the
// caller otherwise keeps the element from going.
PVOID ListFirst(REFLIST* list);
// The first alive element, or the next alive one after data (which the
// caller holds a reference on), with a reference taken; nullptr at the end.
PVOID ListFirstRef(REFLIST* list);
PVOID ListNextRef(REFLIST* list, PVOID data);
// The first alive element whose pointer field at fieldOffset (in the
// data) equals value, with a reference taken (release it); nullptr when none.
PVOID ListFindByField(REFLIST* list, SIZE_T fieldOffset, PVOID value);
