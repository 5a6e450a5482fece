// What the mixer model needs of the engine instance that owns it: the card
// it runs on, the DSP-memory writer, the card's identity from its device
// record, and the value-changed notifier it attaches to every control.
#pragma once

#include <cstdint>

#include "dsp/dsp_memory.h"

namespace dsm2 {

class dsm_control;

class dsm_instance_ref {
public:
    virtual ~dsm_instance_ref() = default;
    virtual card_handle card() const = 0;
    virtual dsp_memory& memory() const = 0;
    // Product code and HwFlags of the device record (they select the I/O map).
    virtual std::uint32_t product_code() const = 0;
    virtual std::uint32_t hw_flags() const = 0;
    // dsm_notify_value_change: announces a control's new value to the clients
    // (an instance hands it to dsm_clients().notify_value_change with its card).
    virtual void notify_value_change(dsm_control& control) = 0;
};

}  // namespace dsm2
