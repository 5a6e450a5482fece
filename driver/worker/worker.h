// The card's worker: one system thread per card context that runs the jobs
// queued to it, one after another, at PASSIVE_LEVEL.
//
//   CreateWorker(ctx);                  // when the context is built
//   QueueJob(ctx, MeasureClocks);       // 1 queued, 0 not
//   StopWorker(ctx);                    // quit job first, waits for the thread
#pragma once

#include <wdm.h>
#include "kservice/reflist.h"

struct CARD_CONTEXT;
struct WORKER_JOB;

using WORKER_ROUTINE = void (*)(WORKER_JOB* job);

struct WORKER_JOB {
    LONG Priority;
    WORKER_ROUTINE Routine;  // none: the thread ends
    CARD_CONTEXT* Context;
};

struct WORKER_THREAD {
    KEVENT Event;             // synchronisation, set when a job is queued
    HANDLE Thread;        // kernel handle of the thread
    PVOID ThreadObject;   // referenced; signalled when the thread has ended
    REFLIST* Jobs;        // WORKER_JOB, by priority
    WORKER_JOB* QuitJob;  // made with the worker, so that stopping cannot fail
};

// Allocates the worker (tag "UNI ") and starts its thread: 1, or 0 when
// anything could not be had (nothing is left behind).
int CreateWorker(CARD_CONTEXT* context);
// Queues the routine with priority 0 behind every queued job of lower or
// equal priority, unless a job of that routine is queued already (1). 0
// when there is no worker or no memory.
int QueueJob(CARD_CONTEXT* context, WORKER_ROUTINE routine);
// Queues the quit job before all others, waits until the thread has ended
// and frees the worker. Nothing for a context without worker.
void StopWorker(CARD_CONTEXT* context);

// Inserts a job before the first queued job of higher priority (after all
// of lower or equal priority), under the list's lock.
void ListInsertByPriority(REFLIST* list, WORKER_JOB* job);
