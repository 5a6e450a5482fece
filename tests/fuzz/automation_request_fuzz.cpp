// The automation records' decoders on arbitrary bytes: a record that
// decodes encodes back to the same bytes, and nothing else decodes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ui/automation.h"
#include "fuzz_check.h"

namespace {

template <class Record>
void round_trip(std::span<const uint8_t> bytes) {
    Record r;
    if (!ui::automation::decode(bytes, &r)) return;
    const std::vector<uint8_t> again = ui::automation::encode(r);
    check(again.size() == bytes.size());
    check(std::equal(again.begin(), again.end(), bytes.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    round_trip<ui::automation::Request>(bytes);
    round_trip<ui::automation::Reply>(bytes);
    return 0;
}
