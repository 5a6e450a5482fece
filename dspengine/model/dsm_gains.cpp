#include "model/dsm_gains.h"

#include <cmath>

#include "common/dsm2_errors.h"
#include "model/dsm_mixer.h"

namespace dsm2 {

namespace {

using T = TCONTROL_TYPE;

float factor_of(const dsm_base& e, T type) {
    const dsm_control* c = e.find_control(type);
    return c ? c->linear_factor() : 1.0f;
}

bool flag(const dsm_base& e, T type) {
    const dsm_control* c = e.find_control(type);
    return c && is_true(c->value());
}

// C's signal on sum U, or nullptr.
const dsm_signal* signal_on(const dsm_channel& c, const dsm_sum& u) {
    for (const dsm_signal* s : c.signals())
        if (&s->sum() == &u) return s;
    return nullptr;
}

// The control of `type` of C's signal on the first MASTER sum (in the
// mixer's order, of `side` unless any side will do) that has one.
const dsm_control* master_control(const dsm_channel& c, T type, const TPANNING* side) {
    for (const auto& u : c.mixer().sums()) {
        if (u->type() != TSUM_TYPE::MASTER || (side && u->side() != *side)) continue;
        if (const dsm_signal* s = signal_on(c, *u))
            if (const dsm_control* ctl = s->find_control(type)) return ctl;
    }
    return nullptr;
}

constexpr float q13 = 1.0f / 8192.0f;
constexpr float q21 = 1.0f / 2097152.0f;
constexpr float floor_db = -144.0f;

float to_db(float f) { return 20.0f * std::log10(f); }

}  // namespace

float db_factor(float db) { return static_cast<float>(std::pow(10.0, static_cast<double>(db / 20.0f))); }

float pan_factor(std::int32_t position, TPANNING side) {
    if (side == TPANNING::MONO || position == 0) return 1.0f;
    const float p = static_cast<float>(position);
    const bool towards = side == TPANNING::LEFT ? position < 0 : position > 0;
    float exponent;
    if (towards) {
        const float q = std::fabs(p / -100.0f);
        exponent = (3.0f * q) / 20.0f;
    } else {
        const float q = std::fabs(p / 100.0f);
        const float cube = q * q * q;
        exponent = (-130.0f * cube) / 20.0f;
    }
    return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

float volume_product(const dsm_base& element, float g) {
    for (const auto& c : element.controls())
        if (c->is_volume() && c->type() != T::SIGNAL_PREFADER_BUTTON) g *= c->linear_factor();
    return g;
}

void quantise_gain(mixer_dsp_control& mix, std::uint32_t command_index, float g) {
    if (std::isnan(g)) raise(TDSP_ERROR::invalid_volume);
    if (std::fabs(g) >= gain_limit) g = gain_limit;
    const auto q = static_cast<std::int64_t>(g * 8192.0f);
    auto* code = mix.find(command_index);
    if (!code) raise(TDSP_ERROR::invalid_signal_id);
    if (static_cast<std::uint64_t>(q) > 0x7FFF) raise(TDSP_ERROR::invalid_volume);
    code->set_gain(static_cast<std::uint16_t>(q));
    code->encode();
    code->commit();
}

void compute_signal(dsm_signal& s) {
    dsm_channel& c = s.channel();
    dsm_sum& u = s.sum();
    float g = volume_product(c, 1.0f);
    if (u.pfl_count == 0)
        g = volume_product(s, g);
    else
        g *= factor_of(s, T::SIGNAL_PFL_BUTTON);
    g = volume_product(u, g);
    s.set_audible(g != 0.0f);

    mixer_dsp_control& mix = s.mixer().mix();
    switch (u.type()) {
    case TSUM_TYPE::MASTER: {
        quantise_gain(mix, s.command_index(), g);
        const bool has_volume = s.find_control(T::SIGNAL_VOLUME) != nullptr;
        const bool has_pan = s.find_control(T::SIGNAL_PANNING) != nullptr;
        if (!has_volume && !has_pan) break;
        for (dsm_signal* aux : c.signals())
            if (aux->sum().type() == TSUM_TYPE::AUX && (has_pan || !flag(*aux, T::SIGNAL_PREFADER_BUTTON)))
                compute_signal(*aux);
        break;
    }
    case TSUM_TYPE::AUX: {
        if (u.side() == TPANNING::LEFT || u.side() == TPANNING::RIGHT) {
            const TPANNING side = u.side();
            if (const dsm_control* pan = master_control(c, T::SIGNAL_PANNING, &side)) g *= pan->linear_factor();
        }
        if (!flag(s, T::SIGNAL_PREFADER_BUTTON))
            if (const dsm_control* fader = master_control(c, T::SIGNAL_VOLUME, nullptr)) g *= fader->linear_factor();
        quantise_gain(mix, s.command_index(), g);
        break;
    }
    default:
        break;  // control-room and subgroup sums carry no command gain
    }
}

void compute_sum_signals(dsm_sum& u) {
    for (const auto& s : u.signals()) compute_signal(*s);
}

void compute_channel_signals(dsm_channel& c) {
    for (dsm_signal* s : c.signals()) compute_signal(*s);
}

void compute_route(dsm_routing& r) {
    float g;
    if (const dsm_channel* c = r.source_channel())
        g = volume_product(r, volume_product(*c, 1.0f));
    else if (r.source_sum())
        g = volume_product(r, 1.0f);
    else
        return;
    quantise_gain(r.mixer().mix(), r.command_index(), g);
    r.set_audible(g != 0.0f);
}

void compute_route_for(dsm_routing& r, dsm_channel& c) {
    if (r.source_channel() != &c) return;
    float g = volume_product(c, 1.0f);
    mixer_dsp_control& mix = r.mixer().mix();
    if (const dsm_control* phase = c.find_control(T::CHANNEL_PHASE_BUTTON)) {
        auto* code = mix.find(r.command_index());
        if (!code) raise(TDSP_ERROR::invalid_signal_id);
        code->set_phase_invert(is_true(phase->value()));
        code->encode();
        code->commit();
    }
    g = volume_product(r, g);
    quantise_gain(mix, r.command_index(), g);
    r.set_audible(g != 0.0f);
}

void compute_channel_routes(dsm_channel& c) {
    for (const auto& r : c.mixer().routings()) compute_route_for(*r, c);
}

level_retval route_level(const dsm_routing& r) {
    const auto* code = r.mixer().mix().find(r.command_index());
    if (!code) raise(TDSP_ERROR::invalid_signal_id);
    if (!r.has_source()) raise(TDSP_ERROR::invalid_element);
    const std::uint32_t raw = code->decode_level(!flag(r, T::ROUTE_EQ_ENABLE_BUTTON));
    level_retval out{floor_db, static_cast<std::uint8_t>(r.audible() ? 1 : 0)};
    if (raw == 0) return out;
    const dsm_channel* c = r.source_channel();
    float f = static_cast<float>(raw) * (c ? q13 : q21);
    if (!flag(r, T::ROUTE_LEVEL_PREFADER_BUTTON)) f *= factor_of(r, T::ROUTE_VOLUME);
    if (c) f *= factor_of(*c, T::CHANNEL_GAIN);
    out.level_dB = to_db(f);
    return out;
}

level_retval signal_level(const dsm_signal& s) {
    const auto* code = s.mixer().mix().find(s.command_index());
    if (!code) raise(TDSP_ERROR::invalid_signal_id);
    const std::uint32_t word = s.mixer().mix().filtered_levels()[code->source_stage()->mixer_output()];
    const std::uint32_t raw = flag(s, T::SIGNAL_EQ_ENABLE_BUTTON) ? word >> 16 : word & 0xFFFF;
    level_retval out{floor_db, static_cast<std::uint8_t>(s.audible() ? 1 : 0)};
    if (raw == 0) return out;
    const dsm_channel& c = s.channel();
    float comp = factor_of(c, T::CHANNEL_GAIN);
    if (!flag(s, T::SIGNAL_LEVEL_PREFADER_BUTTON)) {
        comp *= factor_of(s, T::SIGNAL_VOLUME);
        if (s.sum().type() == TSUM_TYPE::AUX && !flag(s, T::SIGNAL_PREFADER_BUTTON))
            if (const dsm_control* fader = master_control(c, T::SIGNAL_VOLUME, nullptr))
                comp *= fader->linear_factor();
    }
    if (comp > gain_limit) comp = gain_limit;
    const float f = static_cast<float>(raw) * q13 * gain_limit * comp;
    out.level_dB = to_db(f);
    return out;
}

level_retval sum_level(const dsm_sum& u) {
    const auto* store = u.mixer().mix().find(u.store_command());
    if (!store) raise(TDSP_ERROR::invalid_signal_id);
    const std::uint32_t raw = (u.mixer().mix().filtered_levels()[64 + store->stored_sum()] & 0x3FFFFF) * 4;
    level_retval out{floor_db, static_cast<std::uint8_t>(u.audible() ? 1 : 0)};
    if (raw == 0) return out;
    float f = static_cast<float>(raw) * q21;
    const float v = factor_of(u, T::SUM_VOLUME);
    if (flag(u, T::SUM_LEVEL_PREFADER_BUTTON) && v != 0.0f) f /= v;
    out.level_dB = to_db(f);
    return out;
}

}  // namespace dsm2
