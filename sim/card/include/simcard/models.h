// The card models the simulated PC can hold, by PCI device id and revision.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace simcard {

inline constexpr uint16_t kVendorId = 0x1591;

struct Model {
    const char* name;
    uint16_t device_id;
    uint8_t revision;  // the revision a card of this model carries by default
    unsigned bars;     // memory BARs
};

// Every model, in the order of their device ids; a device id may appear
// with several revisions (the first is the default). 0x9320 is the
// multi-slice variant of the Pexil B.
std::span<const Model> models();
// The default row of a device id, if it is a model.
std::optional<Model> model_by_device(uint16_t device_id);

}  // namespace simcard
