// Memory ranges that buses decode, and the mappings made (no driver includes this).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include "kernel/hal.h"

namespace kernel::hal {

// What a device does with an access to one of its memory ranges. Offsets
// are from the start of the range; size is 1, 2 or 4.
class IoSpaceHandler {
public:
    virtual ~IoSpaceHandler() = default;
    virtual uint32_t io_read(uint64_t offset, unsigned size) = 0;
    virtual void io_write(uint64_t offset, unsigned size, uint32_t value) = 0;
};

struct IoSpace {
    uint64_t physical = 0;  // bus address of the range
    uint64_t length = 0;
    void* backing = nullptr;  // memory of length bytes, alive as long as the handler
    std::shared_ptr<IoSpaceHandler> handler;
};

// A bus decodes the range from now on; false when it overlaps a registered one.
bool register_io_space(const IoSpace& space);
// The bus stops decoding the range: accesses through mappings still alive
// read all ones and are dropped.
void unregister_io_space(uint64_t physical);

struct MappingInfo {
    uint64_t physical = 0;
    uint64_t length = 0;
    void* address = nullptr;
};
std::vector<MappingInfo> mappings();

// Machine shutdown: forgets every space and mapping.
void reset();

}  // namespace kernel::hal
