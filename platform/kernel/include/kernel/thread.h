// System threads and the calling thread.
//
//   HANDLE h;
//   PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, ctx);
//   PVOID thread;
//   ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
//   ZwClose(h);
//   ... KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);  // signalled at exit
//   ObDereferenceObject(thread);
//
// A system thread starts at PASSIVE_LEVEL with priority 8 and ends when its
// routine returns or it calls PsTerminateSystemThread. Ending at a raised
// IRQL or holding a spin lock is a bug check (IRQL_UNEXPECTED_VALUE); a
// status raised and not handled is SYSTEM_THREAD_EXCEPTION_NOT_HANDLED.
// Mutexes it still owns are abandoned. Host threads that call into the
// kernel get a thread object of their own on first use (same rules).
// PsTerminateSystemThread unwinds the thread's stack with an exception of
// its own: driver code must not swallow it with catch (...).
#pragma once

#include "kernel/ke.h"
#include "kernel/ntdef.h"
#include "kernel/obref.h"

using PKSTART_ROUTINE = void (*)(PVOID StartContext);

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

// The id of the system process, the owner of every system thread.
constexpr ULONG_PTR kSystemProcessId = 4;

// ProcessHandle must be nullptr (the system process); others give
// STATUS_NOT_SUPPORTED. PASSIVE_LEVEL.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread; STATUS_INVALID_PARAMETER on a thread the
// kernel did not create.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetThreadId(PETHREAD Thread);
BOOLEAN PsIsSystemThread(PETHREAD Thread);
// The exit status of an ended thread; STATUS_PENDING while it runs.
NTSTATUS PsGetThreadExitStatus(PETHREAD Thread);

// Priorities 0 .. 31; returns the previous priority.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
