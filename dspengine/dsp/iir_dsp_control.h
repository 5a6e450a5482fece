// The card's table of 256 IIR slots: each a biquad stage with a control word
// and five coefficients. Hands out slots and mixer outputs and encodes the
// stages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/dsp_control.h"

namespace dsm2 {

// A coefficient as the DSP holds it: signed 32-bit with 27 fraction bits,
// the value times 2^27 truncated toward zero. A value the format cannot
// hold (outside -16 .. 16, NaN, infinity) is refused with
// TDSP_ERROR::coefficient_out_of_range.
std::uint32_t coefficient_word(double value);

class iir_dsp_control final : public dsp_control {
public:
    static constexpr std::uint32_t slot_count = 256;
    static constexpr std::uint32_t mixer_output_limit = 64;
    static constexpr std::uint32_t input_channel_limit = 64;
    // A cascaded stage sits at least this many slots behind the one it reads.
    static constexpr std::uint32_t cascade_distance = 4;

    static constexpr std::uint32_t kind_head = 0;
    static constexpr std::uint32_t kind_cascaded = 1;

    static constexpr std::uint32_t bit_disabled = 0x80000000u;
    static constexpr std::uint32_t bit_always = 0x40000000u;
    static constexpr std::uint32_t bit_mixer_source = 0x20000000u;
    static constexpr std::uint32_t bit_head = 0x10000000u;

    class iir_filter final : public dsp_element {
    public:
        void encode() override;
        void commit() override;
        // Head stages only (else TDSP_ERROR 7): reads another DSP input
        // channel (64 or above: TDSP_ERROR 4). Encodes and commits.
        void set_head_source(std::uint32_t input_channel);
        // Writes the normalised biquad (a0 = 1): b0, b1, b2, -a1, -a2, one
        // word each. Nothing is written when any value cannot be held.
        void write_coefficients(double a1, double a2, double b0, double b1, double b2);
        // Stores the flag; encode and commit put it into the card.
        void set_enabled(bool enabled) { enabled_ = enabled; }

        bool enabled() const { return enabled_; }
        bool head() const { return head_; }
        bool mixer_source() const { return mixer_source_; }
        std::uint32_t kind() const { return kind_; }
        std::uint32_t slot() const { return slot_; }
        std::uint32_t mixer_output() const { return mixer_output_; }
        std::uint32_t source() const { return source_; }
        std::uint32_t word() const { return word_; }

    private:
        friend class iir_dsp_control;
        iir_filter(iir_dsp_control& owner, std::uint32_t kind, std::uint32_t slot, std::uint32_t source,
                   std::uint32_t mixer_output, bool mixer_source);

        iir_dsp_control& owner_;
        bool head_;
        bool mixer_source_;
        bool enabled_ = true;
        std::uint32_t slot_;
        std::uint32_t mixer_output_;
        std::uint32_t source_;
        std::uint32_t kind_;
        std::uint32_t word_ = 0;
    };

    iir_dsp_control(dsp_memory& memory, card_handle card) : dsp_control(memory, card) {}
    ~iir_dsp_control() override;

    // Clears slot 0's six words.
    void init_dsp_area() override;
    // Kind 0: a head stage reading DSP input channel `source`; kind 1: a stage
    // behind the stage with filter index `source`. Returns the new filter
    // index; any other kind does nothing and returns 0.
    std::uint32_t add_filter_stage(std::uint32_t kind, std::uint32_t source, bool mixer_source);

    // The stage with that filter index, or nullptr.
    iir_filter* find(std::uint32_t filter_index) const;
    // The stage with that filter index (none: TDSP_ERROR 2).
    iir_filter& filter(std::uint32_t filter_index) const;

    std::uint32_t stage_count() const { return static_cast<std::uint32_t>(filters_.size()); }
    std::uint32_t mixer_outputs() const { return mixer_outputs_; }
    bool slot_in_use(std::uint32_t slot) const { return slot < slot_count && in_use_[slot]; }

private:
    std::array<bool, slot_count> in_use_{};
    std::uint32_t mixer_outputs_ = 0;
    std::vector<std::unique_ptr<iir_filter>> filters_;  // by filter index
};

}  // namespace dsm2
