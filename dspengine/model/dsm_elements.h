// The mixer model's elements: channels with their EQ filters, sums with
// their signals (one channel's contribution each), and routings to the
// card's outputs. Each owns its controls; a channel owns its filters and a
// sum its signals.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/dsm2_types.h"
#include "filter/iir_biquad.h"
#include "model/dsm_control.h"

namespace dsm2 {

class dsm_mixer;
struct dsm_input;
struct dsm_output;

enum class element_kind : std::uint8_t { channel, filter, signal, sum, routing };

class dsm_base {
public:
    dsm_base(const dsm_base&) = delete;
    dsm_base& operator=(const dsm_base&) = delete;
    // Deletes the controls.
    virtual ~dsm_base();

    // Creates the control of `type` with its initial value; nullptr for a
    // type the element does not own. Refusals throw TDSP_ERROR.
    virtual dsm_control* create_control(TCONTROL_TYPE type, const TVALUE& initial) = 0;

    DSM2_HANDLE handle() const { return handle_; }
    element_kind kind() const { return kind_; }
    std::uint32_t dsp_index() const { return dsp_index_; }
    dsm_mixer& mixer() const { return mixer_; }
    const std::vector<std::unique_ptr<dsm_control>>& controls() const { return controls_; }
    // The control of that type, or nullptr.
    dsm_control* find_control(TCONTROL_TYPE type) const;

protected:
    dsm_base(dsm_mixer& mixer, element_kind kind, std::uint32_t dsp_index);
    // Appends a new control, registers it with the mixer, gives it its
    // initial value and attaches the instance's notifier. A control whose
    // initial value is refused is removed again.
    dsm_control* adopt(std::unique_ptr<dsm_control> control, const TVALUE& initial);
    dsm_control* create_owned(TCONTROL_TYPE type, const TVALUE& initial, const control_owners& owners);

    std::uint32_t dsp_index_;

private:
    dsm_mixer& mixer_;
    std::vector<std::unique_ptr<dsm_control>> controls_;
    element_kind kind_;
    DSM2_HANDLE handle_;
};

class dsm_filter;
class dsm_signal;
class dsm_sum;

class dsm_channel final : public dsm_base {
public:
    static constexpr std::uint32_t no_output_stage = 257;

    dsm_channel(dsm_mixer& mixer, std::uint32_t number);
    ~dsm_channel() override;
    dsm_control* create_control(TCONTROL_TYPE type, const TVALUE& initial) override;

    // Appends an EQ band; `last` makes its stage the channel's output.
    dsm_filter& add_filter(bool last);

    // Filter index of the last band's stage (257 until it exists).
    std::uint32_t output_stage() const { return dsp_index_; }
    std::uint32_t number() const { return number_; }
    const dsm_input* input() const { return input_; }
    void set_input(const dsm_input& input) { input_ = &input; }
    const std::vector<std::unique_ptr<dsm_filter>>& filters() const { return filters_; }
    const std::vector<dsm_signal*>& signals() const { return signals_; }
    void append_signal(dsm_signal& s) { signals_.push_back(&s); }

private:
    std::uint32_t number_;
    const dsm_input* input_;
    std::vector<dsm_signal*> signals_;
    std::vector<std::unique_ptr<dsm_filter>> filters_;
};

class dsm_filter final : public dsm_base {
public:
    dsm_filter(dsm_mixer& mixer, dsm_channel& channel, std::uint32_t filter_index, const iir_biquad& design);
    dsm_control* create_control(TCONTROL_TYPE type, const TVALUE& initial) override;

    std::uint32_t filter_index() const { return dsp_index_; }
    dsm_channel& channel() const { return channel_; }
    iir_biquad& design() { return design_; }
    const iir_biquad& design() const { return design_; }
    TBIQUAD_TYPE created_type() const { return created_type_; }
    // Writes the design's coefficients into the band's IIR stage.
    void write_coefficients() const;

private:
    dsm_channel& channel_;
    iir_biquad design_;
    TBIQUAD_TYPE created_type_;
};

class dsm_signal final : public dsm_base {
public:
    dsm_signal(dsm_mixer& mixer, dsm_channel& channel, dsm_sum& sum, std::uint32_t command_index);
    dsm_control* create_control(TCONTROL_TYPE type, const TVALUE& initial) override;

    std::uint32_t command_index() const { return dsp_index_; }
    dsm_channel& channel() const { return channel_; }
    dsm_sum& sum() const { return sum_; }
    bool audible() const { return audible_; }
    void set_audible(bool a) { audible_ = a; }

private:
    dsm_channel& channel_;
    dsm_sum& sum_;
    bool audible_ = false;
};

class dsm_sum final : public dsm_base {
public:
    static constexpr std::uint32_t no_store_command = 9999999;

    dsm_sum(dsm_mixer& mixer, TSUM_TYPE type, TPANNING side, std::uint32_t number);
    ~dsm_sum() override;
    dsm_control* create_control(TCONTROL_TYPE type, const TVALUE& initial) override;

    // Appends the signal of `channel`; `store` makes its command store the sum.
    dsm_signal& add_signal(dsm_channel& channel, bool store);

    std::uint32_t store_command() const { return dsp_index_; }
    TSUM_TYPE type() const { return type_; }
    TPANNING side() const { return side_; }
    std::uint32_t number() const { return number_; }
    const std::vector<std::unique_ptr<dsm_signal>>& signals() const { return signals_; }
    bool audible() const { return audible_; }
    void set_audible(bool a) { audible_ = a; }

    std::uint32_t solo_count = 0;
    std::uint32_t mute_count = 0;
    std::uint32_t pfl_count = 0;

private:
    TPANNING side_;
    TSUM_TYPE type_;
    std::uint32_t number_;
    bool audible_ = false;
    std::vector<std::unique_ptr<dsm_signal>> signals_;
};

class dsm_routing final : public dsm_base {
public:
    enum class source_kind : std::uint32_t { channel = 0, sum = 1 };

    // Refusals: output not of this mixer (1), its DSP channel above 64 (12),
    // no first channel with an output stage (10); route command refusals.
    dsm_routing(dsm_mixer& mixer, const dsm_output& output, std::uint32_t number);
    dsm_control* create_control(TCONTROL_TYPE type, const TVALUE& initial) override;

    std::uint32_t command_index() const { return dsp_index_; }
    const dsm_output& output() const { return output_; }
    std::uint32_t number() const { return number_; }
    source_kind source() const { return source_kind_; }
    // The source channel or sum, nullptr while none is selected.
    dsm_channel* source_channel() const { return source_kind_ == source_kind::channel ? channel_ : nullptr; }
    dsm_sum* source_sum() const { return source_kind_ == source_kind::sum ? sum_ : nullptr; }
    bool has_source() const { return channel_ || sum_; }
    void select(dsm_channel& c) {
        source_kind_ = source_kind::channel;
        channel_ = &c;
        sum_ = nullptr;
    }
    void select(dsm_sum& s) {
        source_kind_ = source_kind::sum;
        sum_ = &s;
        channel_ = nullptr;
    }
    bool audible() const { return audible_; }
    void set_audible(bool a) { audible_ = a; }

private:
    source_kind source_kind_ = source_kind::channel;
    dsm_channel* channel_ = nullptr;
    dsm_sum* sum_ = nullptr;
    const dsm_output& output_;
    std::uint32_t number_;
    bool audible_ = false;
};

}  // namespace dsm2
