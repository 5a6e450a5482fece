// The manager's end of a service's control channel (win32/service.h): the
// bytes the service process writes, cut into SERVICE_STATUS records. The
// process is outside the machine's trust: a record whose state is not one
// of the seven service states is dropped, the rest pass in order, and the
// channel never affects another service's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "win32/service.h"

namespace sim {

class StatusChannel {
public:
    static bool valid(const SERVICE_STATUS& s);
    // Appends the records the bytes complete; returns how many were dropped.
    size_t feed(const void* data, size_t size, std::vector<SERVICE_STATUS>& out);
    // Bytes of a record not yet complete.
    size_t pending() const { return have_; }

private:
    uint8_t partial_[sizeof(SERVICE_STATUS)]{};
    size_t have_ = 0;
};

}  // namespace sim
