#include "simcard/pre_dsp.h"

#include <cstring>

namespace simcard {

void pre_dsp(const PreDspBlock& b) {
    const size_t bytes = size_t(b.channels) * b.frames * sizeof(int32_t);
    std::memcpy(b.outputs, b.played, bytes);
    std::memcpy(b.record, b.converters, bytes);
}

}  // namespace simcard
