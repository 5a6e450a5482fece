#include "model/dsm_mixer.h"

#include <cstring>
#include <string>

#include "common/dsm2_errors.h"
#include "model/dsm_handles.h"

namespace dsm2 {

text30 make_text(const char* text) {
    text30 t{};
    if (text) std::strncpy(t.data(), text, tvalue_text_chars);
    t[tvalue_text_chars] = 0;
    return t;
}

dsm_mixer::dsm_mixer(dsm_instance_ref& instance, std::uint32_t dsp_type, std::uint32_t sample_rate)
    : sample_rate_(sample_rate ? sample_rate : default_sample_rate),
      dsp_type_(dsp_type),
      instance_(instance),
      map_(find_io_map(instance.product_code(), instance.hw_flags(), dsp_type)) {
    iir_ = std::make_unique<iir_dsp_control>(instance.memory(), instance.card());
    iir_->init_dsp_area();
    mix_ = std::make_unique<mixer_dsp_control>(instance.memory(), instance.card(), dsp_type);
    mix_->init_dsp_area();

    if (map_) {
        for (std::uint32_t i = 0; i < map_->sources.size(); ++i) {
            const io_source_row& row = map_->sources[i];
            inputs_.push_back(std::make_unique<dsm_input>(dsm_input{next_handle(), i, row.name, row.kind, row.channel}));
            input_index_[inputs_.back()->handle] = inputs_.back().get();
            input_names_[i] = make_text(row.name.c_str());
            input_descriptions_[i] = make_text(row.name.c_str());
            channel_names_[i] = make_text(("Channel " + std::to_string(i + 1)).c_str());
            digital_[i] = false;
        }
        for (std::uint32_t i = 0; i < map_->destinations.size(); ++i) {
            const io_destination_row& row = map_->destinations[i];
            outputs_.push_back(std::make_unique<dsm_output>(
                dsm_output{next_handle(), i, row.name, row.kind, row.channel, row.default_source}));
            output_index_[outputs_.back()->handle] = outputs_.back().get();
            output_names_[i] = make_text(row.name.c_str());
            output_descriptions_[i] = make_text(row.name.c_str());
        }
    }
    const auto names = default_sum_names();
    for (std::uint32_t k = 0; k < sum_texts && k < names.size(); ++k) {
        sum_names_[k] = make_text(names[k].c_str());
        sum_descriptions_[k] = make_text(names[k].c_str());
    }
}

dsm_mixer::~dsm_mixer() {
    routings_.clear();
    sums_.clear();
    channels_.clear();
    inputs_.clear();
    outputs_.clear();
    mix_.reset();
    iir_.reset();
    groups_.clear();
    controls_.clear();
}

dsm_channel& dsm_mixer::add_channel() {
    channels_.push_back(std::make_unique<dsm_channel>(*this, channel_counter_++));
    register_element(*channels_.back());
    return *channels_.back();
}

dsm_sum& dsm_mixer::add_sum(TSUM_TYPE type, TPANNING side) {
    sums_.push_back(std::make_unique<dsm_sum>(*this, type, side, sum_counter_++));
    register_element(*sums_.back());
    return *sums_.back();
}

dsm_routing& dsm_mixer::add_routing(DSM2_HANDLE output) {
    const dsm_output* out = find_output(output);
    if (!out) raise(TDSP_ERROR::invalid_element);
    auto r = std::make_unique<dsm_routing>(*this, *out, routing_counter_);
    ++routing_counter_;
    register_element(*r);
    routings_.push_back(std::move(r));
    return *routings_.back();
}

dsm_mixer::rate_change dsm_mixer::set_sample_rate(std::uint32_t rate) {
    if (rate == 0) return {false, 0};
    std::uint32_t kept = 0;
    for (const auto& c : channels_)
        for (const auto& f : c->filters()) {
            iir_biquad& d = f->design();
            d.set_sample_rate(rate);
            try {
                d.design();
            } catch (const dsp_error& e) {
                if (e.code() != TDSP_ERROR::coefficient_out_of_range) throw;
                ++kept;  // a refused design: the band keeps its last stable coefficients
                continue;
            }
            f->write_coefficients();
        }
    sample_rate_ = rate;
    return {true, kept};
}

const dsm_input* dsm_mixer::find_input(DSM2_HANDLE h) const {
    const auto it = input_index_.find(h);
    return it == input_index_.end() ? nullptr : it->second;
}

const dsm_output* dsm_mixer::find_output(DSM2_HANDLE h) const {
    const auto it = output_index_.find(h);
    return it == output_index_.end() ? nullptr : it->second;
}

dsm_base* dsm_mixer::find_element(DSM2_HANDLE h) const {
    const auto it = elements_.find(h);
    return it == elements_.end() ? nullptr : it->second;
}

dsm_channel* dsm_mixer::find_channel(DSM2_HANDLE h) const {
    dsm_base* e = find_element(h);
    return e && e->kind() == element_kind::channel ? static_cast<dsm_channel*>(e) : nullptr;
}

dsm_sum* dsm_mixer::find_sum(DSM2_HANDLE h) const {
    dsm_base* e = find_element(h);
    return e && e->kind() == element_kind::sum ? static_cast<dsm_sum*>(e) : nullptr;
}

dsm_control* dsm_mixer::find_control(DSM2_HANDLE h) const {
    const auto it = controls_.find(h);
    return it == controls_.end() ? nullptr : it->second;
}

vca_group& dsm_mixer::new_group() { return groups_.emplace_back(); }

void dsm_mixer::delete_group(vca_group& g) {
    groups_.remove_if([&g](const vca_group& x) { return &x == &g; });
}

}  // namespace dsm2
