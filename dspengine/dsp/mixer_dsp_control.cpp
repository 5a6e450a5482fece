#include "dsp/mixer_dsp_control.h"

#include <algorithm>

#include "common/dsm2_errors.h"

namespace dsm2 {

namespace {
constexpr std::uint32_t op_bits_store = 3u << 16;
constexpr std::uint32_t op_bits_route_iir = 1u << 16;
constexpr std::uint32_t op_bits_route_sum = 2u << 16;
constexpr std::uint32_t sum_level_mask = 0x3FFFFF;
}  // namespace

mixer_dsp_control::mixer_code::mixer_code(mixer_dsp_control& owner, operation op, std::uint32_t position,
                                          const iir_dsp_control::iir_filter& stage)
    : owner_(owner), stage_(&stage), position_(position), op_(op), source_field_(stage.mixer_output()) {}

void mixer_dsp_control::mixer_code::set_stored_sum_source(std::uint32_t number) {
    kind_ = source_kind::stored_sum;
    stored_sum_ = number;
    source_field_ = number;
}

void mixer_dsp_control::mixer_code::encode() {
    std::uint32_t w = pre_eq_ ? bit_pre_eq : 0;
    w |= phase_invert_ ? (0x10000u - gain_) & 0xFFFFu : gain_;
    if (op_ == operation::store)
        w |= (stored_sum_ & 0x3F) << 18 | op_bits_store;
    else if (op_ == operation::route)
        w |= (output_channel_ & 0x3F) << 18 | (kind_ == source_kind::iir_output ? op_bits_route_iir : op_bits_route_sum);
    w |= (source_field_ & 0x7F) << 25;
    word_ = w;
}

void mixer_dsp_control::mixer_code::commit() {
    owner_.write_word(dsp_address::mixer_command + dsp_address::command_stride * position_, word_);
}

std::uint32_t mixer_dsp_control::mixer_code::decode_level(bool pre_eq) const {
    const level_block& levels = owner_.filtered_;
    if (kind_ == source_kind::iir_output) {
        const std::uint32_t output = stage_->mixer_output();
        if (output >= iir_dsp_control::mixer_output_limit) return 0;
        const std::uint32_t word = levels[output];
        return (pre_eq ? word & 0xFFFF : word >> 16) * 4;
    }
    if (kind_ == source_kind::stored_sum && stored_sum_ < stored_sum_limit)
        return (levels[iir_dsp_control::mixer_output_limit + stored_sum_] & sum_level_mask) * 4;
    return 0;
}

std::uint32_t mixer_dsp_control::budget_for(std::uint32_t dsp_type) {
    switch (dsp_type) {
    case 1:
        return 512;
    case 2:
        return 256;
    default:
        return 1024;
    }
}

mixer_dsp_control::mixer_dsp_control(dsp_memory& memory, card_handle card, std::uint32_t dsp_type)
    : dsp_control(memory, card), budget_(budget_for(dsp_type)), next_top_(budget_ - 1) {
    commands_.reserve(budget_);
}

mixer_dsp_control::~mixer_dsp_control() {
    while (!commands_.empty()) commands_.pop_back();
}

void mixer_dsp_control::init_dsp_area() {
    for (std::uint32_t a = dsp_address::mixer_command; a < dsp_address::mixer_area_end; a += dsp_address::command_stride)
        write_word(a, 0);
}

const iir_dsp_control::iir_filter& mixer_dsp_control::mixer_source_stage(const iir_dsp_control& iir,
                                                                         std::uint32_t filter_index) const {
    const iir_dsp_control::iir_filter& stage = iir.filter(filter_index);
    if (!stage.mixer_source()) raise(TDSP_ERROR::mix_restriction);
    return stage;
}

mixer_dsp_control::mixer_code& mixer_dsp_control::append(std::unique_ptr<mixer_code> code) {
    code->encode();
    code->commit();
    commands_.push_back(std::move(code));
    return *commands_.back();
}

std::uint32_t mixer_dsp_control::add_sum_command(bool store, const iir_dsp_control& iir, std::uint32_t filter_index) {
    if (command_count() >= budget_) raise(TDSP_ERROR::mix_full);
    const auto& stage = mixer_source_stage(iir, filter_index);
    if (store && stored_sums_ >= stored_sum_limit) raise(TDSP_ERROR::mix_full);

    std::unique_ptr<mixer_code> code(new mixer_code(*this, store ? operation::store : operation::sum_input, next_bottom_, stage));
    if (store) code->stored_sum_ = stored_sums_;
    append(std::move(code));
    ++next_bottom_;
    if (store) ++stored_sums_;
    return command_count() - 1;
}

std::uint32_t mixer_dsp_control::add_route_command(std::uint32_t output_channel, const iir_dsp_control& iir,
                                                   std::uint32_t filter_index) {
    if (command_count() >= budget_) raise(TDSP_ERROR::mix_full);
    const auto& stage = iir.filter(filter_index);
    if (output_channel >= output_channel_limit) raise(TDSP_ERROR::invalid_mix_destination);
    if (!stage.mixer_source()) raise(TDSP_ERROR::mix_restriction);

    std::unique_ptr<mixer_code> code(new mixer_code(*this, operation::route, next_top_, stage));
    code->output_channel_ = output_channel;
    append(std::move(code));
    --next_top_;
    return command_count() - 1;
}

void mixer_dsp_control::set_route_source(std::uint32_t command_index, const iir_dsp_control& iir,
                                         std::uint32_t filter_index) {
    mixer_code& code = command(command_index);
    const auto& stage = mixer_source_stage(iir, filter_index);
    if (code.op_ != operation::route) raise(TDSP_ERROR::mix_restriction);
    code.stage_ = &stage;
    code.kind_ = source_kind::iir_output;
    code.source_field_ = stage.mixer_output();
    code.encode();
    code.commit();
}

void mixer_dsp_control::update_levels() {
    level_block& raw = raw_[next_raw_];
    memory_.read_dsp_mem(card(), 0, dsp_address::level_block, raw.data(), dsp_address::level_words);
    for (std::size_t i = 0; i < filtered_.size(); ++i) {
        const std::uint32_t a = raw_[0][i], b = raw_[1][i], c = raw_[2][i];
        filtered_[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    next_raw_ = (next_raw_ + 1) % 3;
}

mixer_dsp_control::mixer_code* mixer_dsp_control::find(std::uint32_t command_index) const {
    return command_index < commands_.size() ? commands_[command_index].get() : nullptr;
}

mixer_dsp_control::mixer_code& mixer_dsp_control::command(std::uint32_t command_index) const {
    mixer_code* code = find(command_index);
    if (!code) raise(TDSP_ERROR::invalid_signal_id);
    return *code;
}

}  // namespace dsm2
