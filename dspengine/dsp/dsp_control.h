// Base classes of the DSP command layer: an owner of one area of a card's
// DSP memory, and one DSP word object inside such an area.
#pragma once

#include <cstdint>

#include "dsp/dsp_memory.h"

namespace dsm2 {

class dsp_control {
public:
    dsp_control(dsp_memory& memory, card_handle card) : memory_(memory), card_(card) {}
    dsp_control(const dsp_control&) = delete;
    dsp_control& operator=(const dsp_control&) = delete;

    // Clears the owner's DSP words at start-up.
    virtual void init_dsp_area() = 0;
    virtual ~dsp_control() = default;

    card_handle card() const { return card_; }
    // Writes one word with its own core-interface call; the result is not
    // examined.
    void write_word(std::uint32_t address, std::uint32_t word) const {
        memory_.write_dsp_mem(card_, 0, &word, address, 1);
    }

protected:
    dsp_memory& memory_;

private:
    card_handle card_;
};

class dsp_element {
public:
    dsp_element() = default;
    dsp_element(const dsp_element&) = delete;
    dsp_element& operator=(const dsp_element&) = delete;

    // Rebuilds the DSP word from the object's fields.
    virtual void encode() = 0;
    // Writes the word into the card.
    virtual void commit() = 0;
    virtual ~dsp_element() = default;
};

}  // namespace dsm2
