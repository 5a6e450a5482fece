#include "worker/worker.h"

#include <cstddef>

#include "core/card_context.h"
#include <wdm.h>
#include "kservice/pooltags.h"

namespace {

LIST_ELEMENT* ElementOf(WORKER_JOB* job) {
    return reinterpret_cast<LIST_ELEMENT*>(reinterpret_cast<UCHAR*>(job) - sizeof(LIST_ELEMENT));
}
WORKER_JOB* JobOf(LIST_ELEMENT* e) {
    return reinterpret_cast<WORKER_JOB*>(reinterpret_cast<UCHAR*>(e) + sizeof(LIST_ELEMENT));
}

void WorkerLoop(PVOID start) {
    auto* worker = static_cast<WORKER_THREAD*>(start);
    for (;;) {
        KeWaitForSingleObject(&worker->Event, Executive, KernelMode, FALSE, nullptr);
        while (auto* job = static_cast<WORKER_JOB*>(ListFirstRef(worker->Jobs))) {
            ListMarkDead(worker->Jobs, job, nullptr);
            const WORKER_ROUTINE routine = job->Routine;
            if (routine) routine(job);
            ListRelease(worker->Jobs, job);  // ours
            ListRelease(worker->Jobs, job);  // the queue's
            if (!routine) return;           // quit
        }
    }
}

int Queue(CARD_CONTEXT* context, WORKER_ROUTINE routine, LONG priority) {
    WORKER_THREAD* worker = context->Worker;
    if (!worker) return 0;
    if (auto* queued = static_cast<WORKER_JOB*>(
            ListFindByField(worker->Jobs, offsetof(WORKER_JOB, Routine), reinterpret_cast<PVOID>(routine)))) {
        ListRelease(worker->Jobs, queued);
        return 1;
    }
    auto* job = static_cast<WORKER_JOB*>(ListNewElement(worker->Jobs));
    if (!job) return 0;
    job->Priority = priority;
    job->Routine = routine;
    job->Context = context;
    ListInsertByPriority(worker->Jobs, job);
    KeSetEvent(&worker->Event, 8, FALSE);
    return 1;
}

// Jobs still queued when the thread has ended are dropped.
void FreeWorker(WORKER_THREAD* worker) {
    if (worker->Jobs) {
        while (auto* job = static_cast<WORKER_JOB*>(ListFirstRef(worker->Jobs))) {
            ListMarkDead(worker->Jobs, job, nullptr);
            ListRelease(worker->Jobs, job);
            ListRelease(worker->Jobs, job);
        }
        if (worker->QuitJob) ListRelease(worker->Jobs, worker->QuitJob);  // never queued
        ListDelete(worker->Jobs);
    }
    ExFreePoolWithTag(worker, TAG_UNI);
}

}  // namespace

void ListInsertByPriority(REFLIST* list, WORKER_JOB* job) {
    LIST_ELEMENT* e = ElementOf(job);
    auto* sentinel = reinterpret_cast<LIST_ELEMENT*>(list);
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    if (!(e->Flags & LIST_ELEMENT_LINKED)) {
        LIST_ELEMENT* before = list->First;
        while (before != sentinel && JobOf(before)->Priority <= job->Priority) before = before->Next;
        e->Next = before;
        e->Previous = before->Previous;
        before->Previous->Next = e;
        before->Previous = e;
        e->Flags |= LIST_ELEMENT_LINKED;
    }
    KeReleaseSpinLock(&list->Lock, old);
}

int CreateWorker(CARD_CONTEXT* context) {
    auto* worker = static_cast<WORKER_THREAD*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(WORKER_THREAD), TAG_UNI));
    if (!worker) return 0;
    worker->Jobs = ListCreate(sizeof(WORKER_JOB));
    if (worker->Jobs) worker->QuitJob = static_cast<WORKER_JOB*>(ListNewElement(worker->Jobs));
    if (!worker->QuitJob) {
        FreeWorker(worker);
        return 0;
    }
    worker->QuitJob->Priority = -1;
    worker->QuitJob->Context = context;
    KeInitializeEvent(&worker->Event, SynchronizationEvent, FALSE);
    if (!NT_SUCCESS(PsCreateSystemThread(&worker->Thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerLoop,
                                         worker))) {
        FreeWorker(worker);
        return 0;
    }
    if (!NT_SUCCESS(ObReferenceObjectByHandle(worker->Thread, SYNCHRONIZE, *PsThreadType, KernelMode,
                                              &worker->ThreadObject, nullptr))) {
        // The thread cannot be waited for: it is told to end and the record
        // it uses is left to it.
        ListInsertByPriority(worker->Jobs, worker->QuitJob);
        KeSetEvent(&worker->Event, 8, FALSE);
        ZwClose(worker->Thread);
        return 0;
    }
    context->Worker = worker;
    return 1;
}

int QueueJob(CARD_CONTEXT* context, WORKER_ROUTINE routine) {
    // A job without routine is the quit job, queued only by StopWorker.
    return routine ? Queue(context, routine, 0) : 0;
}

void StopWorker(CARD_CONTEXT* context) {
    WORKER_THREAD* worker = context->Worker;
    if (!worker) return;
    WORKER_JOB* quit = worker->QuitJob;
    worker->QuitJob = nullptr;  // the queue owns it now
    ListInsertByPriority(worker->Jobs, quit);
    KeSetEvent(&worker->Event, 8, FALSE);
    KeWaitForSingleObject(worker->ThreadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(worker->ThreadObject);
    ZwClose(worker->Thread);
    context->Worker = nullptr;
    FreeWorker(worker);
}
