// The whole mixer model of one card: its two DSP area owners, its inputs and
// outputs from the model's I/O channel map, the lists of channels, sums and
// routings, the set of all controls, the VCA groups and the name and
// description texts that the text controls show.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dsm2_types.h"
#include "dsp/iir_dsp_control.h"
#include "dsp/mixer_dsp_control.h"
#include "maps/io_maps.h"
#include "model/dsm_elements.h"
#include "model/dsm_instance_ref.h"

namespace dsm2 {

struct dsm_input {
    DSM2_HANDLE handle;
    std::uint32_t id;  // row of the map
    std::string name;
    TDSM2_INPUT_TYPE kind;
    std::uint32_t channel;  // DSP source channel
};

struct dsm_output {
    DSM2_HANDLE handle;
    std::uint32_t id;
    std::string name;
    TDSM2_OUTPUT_TYPE kind;
    std::uint32_t channel;  // DSP destination channel
    std::uint32_t default_source;
};

struct vca_group {
    float value = 0.0f;
    control_set members;
};

// A text table entry: at most 29 characters and a zero.
using text30 = std::array<char, tvalue_text_chars + 1>;
text30 make_text(const char* text);

class dsm_mixer {
public:
    static constexpr std::uint32_t channel_texts = 64;
    static constexpr std::uint32_t sum_texts = 32;
    static constexpr std::uint32_t default_sample_rate = 44100;

    // An empty mixer: clears the card's IIR slot 0 and the whole mixer
    // command area, and creates the inputs and outputs of the model's map.
    dsm_mixer(dsm_instance_ref& instance, std::uint32_t dsp_type, std::uint32_t sample_rate);
    // Frees routings, sums, channels (each with its controls), inputs,
    // outputs, the DSP area owners, the VCA groups. Writes nothing.
    ~dsm_mixer();
    dsm_mixer(const dsm_mixer&) = delete;
    dsm_mixer& operator=(const dsm_mixer&) = delete;

    dsm_channel& add_channel();
    dsm_sum& add_sum(TSUM_TYPE type, TPANNING side);
    // The output handle must be one of this mixer's (else TDSP_ERROR 1).
    dsm_routing& add_routing(DSM2_HANDLE output);

    struct rate_change {
        bool accepted;             // false for a rate of 0: nothing changed
        std::uint32_t kept_bands;  // bands whose redesign was refused
    };
    // Redesigns and rewrites every EQ band at the new rate. A band that
    // cannot be designed at that rate keeps its coefficients; the others
    // are still rewritten.
    rate_change set_sample_rate(std::uint32_t rate);

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t dsp_type() const { return dsp_type_; }
    const io_map* map() const { return map_; }
    dsm_instance_ref& instance() const { return instance_; }
    iir_dsp_control& iir() { return *iir_; }
    mixer_dsp_control& mix() { return *mix_; }
    const iir_dsp_control& iir() const { return *iir_; }
    const mixer_dsp_control& mix() const { return *mix_; }

    const std::vector<std::unique_ptr<dsm_channel>>& channels() const { return channels_; }
    const std::vector<std::unique_ptr<dsm_sum>>& sums() const { return sums_; }
    const std::vector<std::unique_ptr<dsm_routing>>& routings() const { return routings_; }
    const std::vector<std::unique_ptr<dsm_input>>& inputs() const { return inputs_; }
    const std::vector<std::unique_ptr<dsm_output>>& outputs() const { return outputs_; }

    // Handle lookups; nullptr when the handle is not this mixer's.
    const dsm_input* find_input(DSM2_HANDLE h) const;
    const dsm_output* find_output(DSM2_HANDLE h) const;
    dsm_base* find_element(DSM2_HANDLE h) const;
    dsm_channel* find_channel(DSM2_HANDLE h) const;
    dsm_sum* find_sum(DSM2_HANDLE h) const;
    dsm_control* find_control(DSM2_HANDLE h) const;
    std::size_t control_count() const { return controls_.size(); }

    // Text tables; an index outside a table reads as an empty text and
    // stores nothing.
    const char* input_name(std::uint32_t i) const { return text_at(input_names_, i); }
    const char* input_description(std::uint32_t i) const { return text_at(input_descriptions_, i); }
    const char* channel_name(std::uint32_t i) const { return text_at(channel_names_, i); }
    const char* sum_name(std::uint32_t i) const { return text_at(sum_names_, i); }
    const char* sum_description(std::uint32_t i) const { return text_at(sum_descriptions_, i); }
    const char* output_name(std::uint32_t i) const { return text_at(output_names_, i); }
    const char* output_description(std::uint32_t i) const { return text_at(output_descriptions_, i); }
    void set_input_description(std::uint32_t i, const char* t) { put(input_descriptions_, i, t); }
    void set_channel_name(std::uint32_t i, const char* t) { put(channel_names_, i, t); }
    void set_sum_name(std::uint32_t i, const char* t) { put(sum_names_, i, t); }
    void set_sum_description(std::uint32_t i, const char* t) { put(sum_descriptions_, i, t); }
    void set_output_description(std::uint32_t i, const char* t) { put(output_descriptions_, i, t); }
    bool digital(std::uint32_t input) const { return input < digital_.size() && digital_[input]; }
    void set_digital(std::uint32_t input, bool on) {
        if (input < digital_.size()) digital_[input] = on;
    }

    // Bookkeeping of elements and controls.
    void register_element(dsm_base& e) { elements_[e.handle()] = &e; }
    void register_control(dsm_control& c) { controls_[c.handle()] = &c; }
    void unregister_control(dsm_control& c) { controls_.erase(c.handle()); }
    vca_group& new_group();
    void delete_group(vca_group& g);
    std::size_t group_count() const { return groups_.size(); }

private:
    template <std::size_t N>
    static const char* text_at(const std::array<text30, N>& t, std::uint32_t i) {
        return i < N ? t[i].data() : "";
    }
    template <std::size_t N>
    static void put(std::array<text30, N>& t, std::uint32_t i, const char* text) {
        if (i < N) t[i] = make_text(text);
    }

    std::uint32_t sample_rate_;
    std::uint32_t channel_counter_ = 0;
    std::uint32_t sum_counter_ = 0;
    std::uint32_t routing_counter_ = 0;
    std::uint32_t dsp_type_;
    dsm_instance_ref& instance_;
    const io_map* map_;
    std::unique_ptr<iir_dsp_control> iir_;
    std::unique_ptr<mixer_dsp_control> mix_;
    std::vector<std::unique_ptr<dsm_channel>> channels_;
    std::vector<std::unique_ptr<dsm_sum>> sums_;
    std::vector<std::unique_ptr<dsm_routing>> routings_;
    std::vector<std::unique_ptr<dsm_input>> inputs_;
    std::vector<std::unique_ptr<dsm_output>> outputs_;
    std::unordered_map<DSM2_HANDLE, dsm_base*> elements_;
    std::unordered_map<DSM2_HANDLE, dsm_control*> controls_;
    std::unordered_map<DSM2_HANDLE, const dsm_input*> input_index_;
    std::unordered_map<DSM2_HANDLE, const dsm_output*> output_index_;
    std::list<vca_group> groups_;
    std::array<text30, channel_texts> input_names_{};
    std::array<text30, channel_texts> input_descriptions_{};
    std::array<text30, channel_texts> channel_names_{};
    std::array<text30, sum_texts> sum_names_{};
    std::array<text30, sum_texts> sum_descriptions_{};
    std::array<text30, channel_texts> output_names_{};
    std::array<text30, channel_texts> output_descriptions_{};
    std::array<bool, channel_texts> digital_{};
};

}  // namespace dsm2
