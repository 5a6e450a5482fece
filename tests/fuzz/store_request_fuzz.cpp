// simhost's decoding of pnputil's control requests on arbitrary bodies:
// a request is taken only when its counts match its tail exactly, and then
// its strings hold exactly the tail's units.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "machine/hostchannel.h"
#include "simhost/store_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hostproto::Message m;
    m.header.type = 200;
    m.body.resize(size);
    if (size) std::memcpy(m.body.data(), data, size);
    hostproto::StoreRequest q{};
    std::vector<std::u16string> strings;
    if (!sim::decode_store_request(m, &q, &strings)) return 0;
    size_t units = 0;
    for (const auto& s : strings) units += s.size() + 1;
    if (strings.size() != q.strings || units != q.units || size != sizeof q + size_t{q.units} * 2) std::abort();
    return 0;
}
