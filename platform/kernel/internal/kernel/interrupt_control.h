// Interrupt lines as buses and tests drive them (no driver includes this).
#pragma once

#include <cstdint>
#include <vector>
#include "kernel/interrupt.h"

namespace kernel::interrupts {

// A line that a bus routes (its vector and IRQL, the translated resource).
// Declaring a line again keeps its state.
void declare_line(ULONG vector, KIRQL irql);
// A source on the line asserts or deasserts it; the line is asserted while
// any of its sources is (sources are told apart by an id of the caller's).
void set_line(ULONG vector, uintptr_t source, bool asserted);

struct LineStats {
    ULONG vector = 0;
    KIRQL irql = 0;
    bool asserted = false;
    size_t connections = 0;
    uint64_t served = 0;     // service-routine calls that returned TRUE
    uint64_t unclaimed = 0;  // times the line was masked with no routine claiming it
};
// The pin event of the calling thread begins and ends (kernel::pci::PinEvent):
// a line asserted in between by a thread that may take an interrupt is
// serviced on it at the end.
void begin_pin_event();
void end_pin_event() noexcept;

std::vector<LineStats> lines();
// Interrupt objects connected now (leak checks).
size_t connected_count();

// Waits until no connected line is asserted and unmasked and no service
// routine runs, and the DPC queue is empty.
void wait_idle();

// Machine boot and shutdown (kernel::boot / kernel::shutdown call them).
void start();
void stop();

}  // namespace kernel::interrupts
