// Interrupts: connecting service routines to interrupt vectors, and the
// interrupt lines that devices raise. Windows names and signatures.
//
//   PKINTERRUPT irq;
//   NTSTATUS s = IoConnectInterrupt(&irq, Isr, ctx, nullptr, translated.u.Interrupt.Vector,
//                                   (KIRQL)translated.u.Interrupt.Level, (KIRQL)translated.u.Interrupt.Level,
//                                   LevelSensitive, TRUE, translated.u.Interrupt.Affinity, FALSE);
//   KeSynchronizeExecution(irq, Routine, ctx);   // Routine runs under the ISR's lock at its IRQL
//   IoDisconnectInterrupt(irq);
//
// A line is level-triggered: a device holds it asserted until its service
// routine clears the cause. One interrupt processor (a thread of its own)
// serves the lines: while a line with connected routines is asserted it
// raises to the vector's IRQL and calls the routines connected to the
// vector in connection order, each under its interrupt's spin lock, until
// one returns TRUE; then it looks at the line again. A line that stays
// asserted while no routine claims it is masked until it is deasserted
// (counted in LineStats::unclaimed), as a storm would otherwise hang the
// machine. An asserted line without any routine waits for one.
//
// Virtual time: after each step of the machine clock the interrupt
// processor settles (every asserted line served, then the DPCs that the
// service routines queued have run), so a test sees the whole effect of
// an interrupt when advance() returns; kernel::interrupts::wait_idle()
// does the same at any time.
//
// Rules (bug checks): IoConnectInterrupt above PASSIVE_LEVEL; IoDisconnectInterrupt
// of an object that is not connected (twice, or never connected)
// INVALID_DRIVER_HANDLING; a service routine that returns at another IRQL
// or holding a spin lock IRQL_UNEXPECTED_VALUE.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/ke.h"

struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;

enum KINTERRUPT_MODE { LevelSensitive = 0, Latched };
using KAFFINITY = ULONG_PTR;

using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT Interrupt, PVOID ServiceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID SynchronizeContext);

// STATUS_INVALID_PARAMETER for a vector that no line raises, an IRQL
// outside the device levels or a SynchronizeIrql below Irql; STATUS_INVALID_PARAMETER
// also when the vector has a connection that does not share it (or this
// one does not); STATUS_INSUFFICIENT_RESOURCES when no memory is left.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave);
// Waits for a service routine of this interrupt that is running, then frees
// the object. PASSIVE_LEVEL.
void IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
// Runs SynchronizeRoutine at the interrupt's SynchronizeIrql holding its
// spin lock; returns the routine's result.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext);
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql);
