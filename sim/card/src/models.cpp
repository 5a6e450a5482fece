#include "simcard/models.h"

#include <array>

namespace simcard {
namespace {

constexpr std::array<Model, 11> kModels{{
    {"Tavrin 8", 0x4980, 0x04, 1},
    {"Tavrin 8+", 0x4981, 0x03, 1},
    {"Tavrin 8 DIDI", 0x4982, 0xFC, 1},
    {"Tavrin 8 DIDI", 0x4982, 0x01, 1},
    {"Tavrin ZX8", 0x4780, 0x02, 1},
    {"Tavrin ZX8 DIDI", 0x4782, 0xFC, 1},
    {"Tavrin ZX8 DIDI", 0x4782, 0x01, 1},
    {"Pexil B", 0x8320, 0x02, 2},
    {"Pexil B", 0x8320, 0x03, 2},
    {"Pexil D1", 0x8110, 0x01, 2},
    {"Pexil B", 0x9320, 0x02, 2},
}};

}  // namespace

std::span<const Model> models() { return kModels; }

std::optional<Model> model_by_device(uint16_t device_id) {
    for (const Model& m : kModels)
        if (m.device_id == device_id) return m;
    return std::nullopt;
}

}  // namespace simcard
