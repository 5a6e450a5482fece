// Small stand-ins for the core-interface library and the engine, linked in
// their place, whose results a test sets: the failures the real libraries
// cannot give on demand. Every call is noted by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coreif/dcif.h"

namespace fakelibs {

struct Results {
    int dcif_init = DCIF_OK;
    DWORD dcif_version = DCIF_VERSION;
    int dcif_register = DCIF_OK;
    int32_t dsm2_init = 0;
    int32_t dsm2_register = 0;
};
Results& results();
std::vector<std::string>& calls();
// The product codes the engine's initialisation was given.
std::vector<uint32_t>& products();

}  // namespace fakelibs
