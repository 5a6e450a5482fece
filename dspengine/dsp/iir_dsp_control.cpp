#include "dsp/iir_dsp_control.h"

#include <cmath>

#include "common/dsm2_errors.h"
#include "dsp/dsp_address_map.h"

namespace dsm2 {

std::uint32_t coefficient_word(double value) {
    const double scaled = std::trunc(value * 134217728.0);  // 2^27
    if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) raise(TDSP_ERROR::coefficient_out_of_range);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled));
}

iir_dsp_control::iir_filter::iir_filter(iir_dsp_control& owner, std::uint32_t kind, std::uint32_t slot,
                                        std::uint32_t source, std::uint32_t mixer_output, bool mixer_source)
    : owner_(owner),
      head_(kind == kind_head),
      mixer_source_(mixer_source),
      slot_(slot),
      mixer_output_(mixer_output),
      source_(source),
      kind_(kind) {}

void iir_dsp_control::iir_filter::encode() {
    word_ = bit_always | (enabled_ ? 0 : bit_disabled) | (mixer_source_ ? bit_mixer_source : 0) |
            (head_ ? bit_head : 0) | (mixer_output_ & 0xFF) << 16 | (slot_ & 0xFF) << 8 | (source_ & 0xFF);
}

void iir_dsp_control::iir_filter::commit() {
    owner_.write_word(dsp_address::iir_control + dsp_address::slot_stride * slot_, word_);
}

void iir_dsp_control::iir_filter::set_head_source(std::uint32_t input_channel) {
    if (!head_) raise(TDSP_ERROR::iir_restriction);
    if (input_channel >= input_channel_limit) raise(TDSP_ERROR::invalid_source_slot);
    source_ = input_channel;
    encode();
    commit();
}

void iir_dsp_control::iir_filter::write_coefficients(double a1, double a2, double b0, double b1, double b2) {
    // Convert all five first, so a refused value leaves the stage as it was.
    const std::uint32_t w_b0 = coefficient_word(b0);
    const std::uint32_t w_b1 = coefficient_word(b1);
    const std::uint32_t w_b2 = coefficient_word(b2);
    const std::uint32_t w_a1 = coefficient_word(-a1);
    const std::uint32_t w_a2 = coefficient_word(-a2);
    const std::uint32_t offset = dsp_address::slot_stride * slot_;
    owner_.write_word(dsp_address::iir_b0 + offset, w_b0);
    owner_.write_word(dsp_address::iir_b1 + offset, w_b1);
    owner_.write_word(dsp_address::iir_b2 + offset, w_b2);
    owner_.write_word(dsp_address::iir_minus_a1 + offset, w_a1);
    owner_.write_word(dsp_address::iir_minus_a2 + offset, w_a2);
}

iir_dsp_control::~iir_dsp_control() {
    while (!filters_.empty()) filters_.pop_back();
}

void iir_dsp_control::init_dsp_area() {
    for (std::uint32_t address : {dsp_address::iir_control, dsp_address::iir_b0, dsp_address::iir_b1,
                                  dsp_address::iir_b2, dsp_address::iir_minus_a1, dsp_address::iir_minus_a2})
        write_word(address, 0);
}

std::uint32_t iir_dsp_control::add_filter_stage(std::uint32_t kind, std::uint32_t source, bool mixer_source) {
    if (kind != kind_head && kind != kind_cascaded) return 0;
    if (mixer_source && mixer_outputs_ >= mixer_output_limit) raise(TDSP_ERROR::iir_slots_full);
    std::uint32_t first = 0;
    if (kind == kind_head) {
        if (source >= input_channel_limit) raise(TDSP_ERROR::invalid_source_slot);
    } else {
        first = filter(source).slot() + cascade_distance;
    }
    std::uint32_t slot = first;
    while (slot < slot_count && in_use_[slot]) ++slot;
    if (slot >= slot_count) raise(TDSP_ERROR::iir_slots_full);

    const std::uint32_t stage_source = kind == kind_head ? source : filter(source).slot();
    filters_.reserve(filters_.size() + 1);
    std::unique_ptr<iir_filter> stage(new iir_filter(*this, kind, slot, stage_source, mixer_outputs_, mixer_source));
    stage->encode();
    stage->commit();
    in_use_[slot] = true;
    filters_.push_back(std::move(stage));
    if (mixer_source) ++mixer_outputs_;
    return static_cast<std::uint32_t>(filters_.size() - 1);
}

iir_dsp_control::iir_filter* iir_dsp_control::find(std::uint32_t filter_index) const {
    return filter_index < filters_.size() ? filters_[filter_index].get() : nullptr;
}

iir_dsp_control::iir_filter& iir_dsp_control::filter(std::uint32_t filter_index) const {
    iir_filter* f = find(filter_index);
    if (!f) raise(TDSP_ERROR::invalid_filter_id);
    return *f;
}

}  // namespace dsm2
