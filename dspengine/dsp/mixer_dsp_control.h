// The card's mixer command table (sum inputs, stores and routes) and its
// level-meter block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/dsp_address_map.h"
#include "dsp/dsp_control.h"
#include "dsp/iir_dsp_control.h"

namespace dsm2 {

class mixer_dsp_control final : public dsp_control {
public:
    static constexpr std::uint32_t stored_sum_limit = 32;
    static constexpr std::uint32_t output_channel_limit = 64;
    static constexpr std::uint16_t unity_gain = 8192;  // Q2.13
    static constexpr std::uint32_t bit_pre_eq = 0x01000000u;

    enum class source_kind : std::uint32_t { iir_output = 0, stored_sum = 1 };
    enum class operation : std::uint32_t { sum_input = 0, store = 1, route = 2 };

    using level_block = std::array<std::uint32_t, dsp_address::level_words>;

    class mixer_code final : public dsp_element {
    public:
        void encode() override;
        void commit() override;
        // Raw level of the command's source from the filtered meter block:
        // an IIR output before (pre_eq) or after its EQ chain, or a stored sum.
        std::uint32_t decode_level(bool pre_eq) const;

        // Setters store only; encode and commit put the word into the card.
        void set_gain(std::uint16_t q2_13) { gain_ = q2_13; }
        void set_phase_invert(bool invert) { phase_invert_ = invert; }
        void set_pre_eq(bool pre_eq) { pre_eq_ = pre_eq; }
        // A route reads stored sum `number` instead of an IIR output.
        void set_stored_sum_source(std::uint32_t number);

        const iir_dsp_control::iir_filter* source_stage() const { return stage_; }
        std::uint32_t position() const { return position_; }
        source_kind kind() const { return kind_; }
        operation op() const { return op_; }
        std::uint32_t stored_sum() const { return stored_sum_; }
        std::uint32_t source_field() const { return source_field_; }
        std::uint32_t output_channel() const { return output_channel_; }
        std::uint16_t gain() const { return gain_; }
        bool phase_invert() const { return phase_invert_; }
        bool pre_eq() const { return pre_eq_; }
        std::uint32_t word() const { return word_; }

    private:
        friend class mixer_dsp_control;
        mixer_code(mixer_dsp_control& owner, operation op, std::uint32_t position,
                   const iir_dsp_control::iir_filter& stage);

        mixer_dsp_control& owner_;
        const iir_dsp_control::iir_filter* stage_;
        std::uint32_t position_;
        source_kind kind_ = source_kind::iir_output;
        operation op_;
        std::uint32_t stored_sum_ = 0;
        std::uint32_t source_field_;
        std::uint32_t output_channel_ = 0;
        std::uint16_t gain_ = unity_gain;
        bool phase_invert_ = false;
        bool pre_eq_ = true;
        std::uint32_t word_ = 0;
    };

    // The command budget by DSP type: 1 gives 512, 2 gives 256, any other 1024.
    static std::uint32_t budget_for(std::uint32_t dsp_type);

    mixer_dsp_control(dsp_memory& memory, card_handle card, std::uint32_t dsp_type);
    ~mixer_dsp_control() override;

    // Clears all 1024 command words, one call per word, whatever the budget.
    void init_dsp_area() override;
    // A sum input (or, with `store`, a sum input that also stores the sum)
    // reading the stage with that filter index. Returns the command index.
    std::uint32_t add_sum_command(bool store, const iir_dsp_control& iir, std::uint32_t filter_index);
    // A route of the stage with that filter index to DSP output channel
    // `output_channel`. Returns the command index.
    std::uint32_t add_route_command(std::uint32_t output_channel, const iir_dsp_control& iir,
                                    std::uint32_t filter_index);
    // Points a route command at another IIR stage.
    void set_route_source(std::uint32_t command_index, const iir_dsp_control& iir, std::uint32_t filter_index);
    // Reads the meter block and keeps each word's median of the last three reads.
    void update_levels();

    // The command with that index, or nullptr.
    mixer_code* find(std::uint32_t command_index) const;
    // The command with that index (none: TDSP_ERROR 9).
    mixer_code& command(std::uint32_t command_index) const;

    std::uint32_t budget() const { return budget_; }
    std::uint32_t command_count() const { return static_cast<std::uint32_t>(commands_.size()); }
    std::uint32_t stored_sums() const { return stored_sums_; }
    const level_block& filtered_levels() const { return filtered_; }

private:
    const iir_dsp_control::iir_filter& mixer_source_stage(const iir_dsp_control& iir,
                                                          std::uint32_t filter_index) const;
    mixer_code& append(std::unique_ptr<mixer_code> code);

    std::uint32_t budget_;
    std::uint32_t stored_sums_ = 0;
    std::uint32_t next_bottom_ = 0;
    std::uint32_t next_top_;
    std::vector<std::unique_ptr<mixer_code>> commands_;  // by command index
    std::array<level_block, 3> raw_{};
    level_block filtered_{};
    std::uint32_t next_raw_ = 0;
};

}  // namespace dsm2
