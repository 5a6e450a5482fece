#include "simhost/service_channel.h"

#include <algorithm>
#include <cstring>

namespace sim {

bool StatusChannel::valid(const SERVICE_STATUS& s) {
    return s.dwCurrentState >= SERVICE_STOPPED && s.dwCurrentState <= SERVICE_PAUSED;
}

size_t StatusChannel::feed(const void* data, size_t size, std::vector<SERVICE_STATUS>& out) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t dropped = 0;
    while (size) {
        const size_t n = std::min(size, sizeof partial_ - have_);
        std::memcpy(partial_ + have_, p, n);
        have_ += n;
        p += n;
        size -= n;
        if (have_ < sizeof partial_) break;
        SERVICE_STATUS s;
        std::memcpy(&s, partial_, sizeof s);
        have_ = 0;
        if (valid(s))
            out.push_back(s);
        else
            ++dropped;
    }
    return dropped;
}

}  // namespace sim
