// Object references by handle and by pointer (ObReferenceObjectByHandle,
// ObReferenceObject, ObDereferenceObject), on the handle table of
// "kernel/ob.h".
//
// The pointer a reference gives is the object's body: for a thread the
// PETHREAD (waitable with KeWaitForSingleObject). An object type whose body
// is not the kernel::Object itself implements kernel::ObjectBody. The type
// argument is matched by name against Object::type_name(); nullptr accepts
// any type. A kernel-mode reference is not access-checked; a user-mode one
// needs every desired right granted on the handle.
#pragma once

#include "kernel/ke.h"
#include "kernel/ob.h"

struct _OBJECT_TYPE {
    const char* Name;
};
using POBJECT_TYPE = _OBJECT_TYPE*;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// The thread type ("Thread").
extern POBJECT_TYPE* PsThreadType;
// The event type ("Event"). A user-mode reference with it names an event of
// the current process's program (kernel::ClientProcess::reference_event):
// the body is a KEVENT whose KeSetEvent sets the program's event (the
// kernel-side state stays clear, so the body is never waited on).
extern POBJECT_TYPE* ExEventObjectType;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// Adds a reference to an object the caller already holds one on (or a
// thread object from KeGetCurrentThread).
void ObReferenceObject(PVOID Object);
void ObDereferenceObject(PVOID Object);

namespace kernel {

class ObjectBody {
public:
    virtual ~ObjectBody() = default;
    virtual void* body() = 0;
};

// References taken by pointer and not yet released (for leak checks).
size_t object_reference_count();

}  // namespace kernel
