#include "instance/dsm_default_mixer.h"

#include <cstdio>

#include "common/dsm2_errors.h"
#include "model/dsm_links.h"
#include "model/dsm_mixer.h"

namespace dsm2 {

namespace {

using T = TCONTROL_TYPE;

// Runs one step; a step the model refuses is left out.
template <typename F>
void step(F&& f) {
    try {
        f();
    } catch (const dsp_error&) {
    }
}

void create(dsm_base& element, T type, const TVALUE& start) {
    step([&] { element.create_control(type, start); });
}

// Creates a read-only text control and returns the value it shows (all
// zeros when it was refused).
TVALUE create_and_read(dsm_base& element, T type) {
    TVALUE shown = tvalue_zero();
    step([&] {
        if (dsm_control* c = element.create_control(type, tvalue_zero())) shown = c->get_value();
    });
    return shown;
}

struct band {
    TBIQUAD_TYPE type;
    float q;
    std::int32_t hz;
};
constexpr band eq_bands[4] = {{TBIQUAD_TYPE::IIR_LOWSHELVE, 0.7f, 125},
                              {TBIQUAD_TYPE::IIR_PEAK, 1.2f, 300},
                              {TBIQUAD_TYPE::IIR_PEAK, 1.2f, 2500},
                              {TBIQUAD_TYPE::IIR_HIGHSHELVE, 0.7f, 8000}};

}  // namespace

std::optional<mixer_size> mixer_size_for_clock_mode(std::uint32_t clock_mode) {
    switch (clock_mode) {
    case 1:  // _cm192
    case 4:  // _cm192max
        return mixer_size{2, 256};
    case 2:  // _cm96
    case 5:  // _cm96max
        return mixer_size{1, 512};
    case 3:  // _cm48
        return mixer_size{0, 1024};
    default:
        return std::nullopt;
    }
}

void add_default_channel(dsm_mixer& mixer, const dsm_input& input) {
    dsm_channel* c = nullptr;
    step([&] { c = &mixer.add_channel(); });
    if (!c) return;
    for (std::size_t b = 0; b < 4; ++b) {
        dsm_filter* f = nullptr;
        step([&] { f = &c->add_filter(b == 3); });
        if (!f) continue;
        create(*f, T::FILTER_GAIN, float_value(0.0f));
        create(*f, T::FILTER_TYPE_CHOOSER, filter_type_value(eq_bands[b].type));
        create(*f, T::FILTER_Q, float_value(eq_bands[b].q));
        create(*f, T::FILTER_FREQ, int_value(eq_bands[b].hz));
        create(*f, T::FILTER_ENABLE_BUTTON, bool_value(false));
    }
    create(*c, T::CHANNEL_INPUT_SELECTOR, id_value(input.handle));
    create(*c, T::CHANNEL_MUTE_BUTTON, bool_value(false));
    create(*c, T::CHANNEL_GAIN, float_value(0.0f));
    create(*c, T::CHANNEL_PHASE_BUTTON, bool_value(false));
    create(*c, T::CHANNEL_DIGITAL_BUTTON, bool_value(false));
    const TVALUE name = create_and_read(*c, T::CHANNEL_INPUT_NAME);
    create(*c, T::CHANNEL_INPUT_DESCRIPTION, name);
    create(*c, T::CHANNEL_NAME, name);
}

void add_default_routing(dsm_mixer& mixer, const dsm_output& output) {
    const auto& channels = mixer.channels();
    if (channels.empty()) return;
    dsm_routing* r = nullptr;
    step([&] { r = &mixer.add_routing(output.handle); });
    if (!r) return;
    const dsm_channel& source = *channels[output.default_source < channels.size() ? output.default_source : 0];
    create(*r, T::ROUTE_INPUT_SELECTOR, id_value(source.handle()));
    create(*r, T::ROUTE_MUTE_BUTTON, bool_value(false));
    create(*r, T::ROUTE_VOLUME, float_value(0.0f));
    create(*r, T::ROUTE_LEVEL, tvalue_zero());
    create(*r, T::ROUTE_LEVEL_PREFADER_BUTTON, bool_value(false));
    create(*r, T::ROUTE_EQ_ENABLE_BUTTON, bool_value(false));
    const TVALUE name = create_and_read(*r, T::ROUTE_OUTPUT_NAME);
    create(*r, T::ROUTE_OUTPUT_DESCRIPTION, name);
    create(*r, T::ROUTE_INPUT_NAME, name);
    create(*r, T::ROUTE_INPUT_DESCRIPTION, name);
}

dsm_sum* add_default_sum(dsm_mixer& mixer, const default_sum& plan) {
    dsm_sum* u = nullptr;
    step([&] { u = &mixer.add_sum(plan.type, plan.side); });
    if (!u) return nullptr;
    const auto& channels = mixer.channels();
    for (std::size_t i = 0; i < channels.size(); ++i)
        step([&] { u->add_signal(*channels[i], i + 1 == channels.size()); });
    for (std::size_t k = 0; k < u->signals().size(); ++k) {
        dsm_signal& s = *u->signals()[k];
        create(s, T::SIGNAL_VOLUME, float_value(plan.master_variant ? 0.0f : -102.0f));
        create(s, T::SIGNAL_MUTE_BUTTON, bool_value(false));
        create(s, T::SIGNAL_ACTIVE_BUTTON, bool_value(true));
        create(s, T::SIGNAL_EQ_ENABLE_BUTTON, bool_value(false));
        create(s, T::SIGNAL_SOLO_BUTTON, bool_value(false));
        create(s, T::SIGNAL_LEVEL_PREFADER_BUTTON, bool_value(false));
        create(s, T::SIGNAL_LEVEL, tvalue_zero());
        // Pan by the channel's position, so that a refused signal shifts nothing.
        if (plan.master_variant)
            create(s, T::SIGNAL_PANNING, int_value(s.channel().number() % 2 ? 100 : -100));
        else
            create(s, T::SIGNAL_PREFADER_BUTTON, bool_value(false));
    }
    create(*u, T::SUM_VOLUME, float_value(plan.volume));
    create(*u, T::SUM_KILL_SOLO_BUTTON, bool_value(false));
    create(*u, T::SUM_KILL_MUTE_BUTTON, bool_value(false));
    create(*u, T::SUM_LEVEL_PREFADER_BUTTON, bool_value(false));
    create(*u, T::SUM_LEVEL, tvalue_zero());
    create(*u, T::SUM_NAME, text_value(plan.name));
    create(*u, T::SUM_DESCRIPTION, text_value(plan.name));
    return u;
}

void link_stereo_pair(dsm_sum& left, dsm_sum& right) {
    for (const auto& l : left.signals())
        for (const auto& r : right.signals()) {
            if (&l->channel() != &r->channel()) continue;
            const auto& a = l->controls();
            const auto& b = r->controls();
            if (a.size() == b.size())
                for (std::size_t i = 0; i < a.size(); ++i) step([&] { link_controls(*a[i], b[i].get()); });
            break;
        }
    const auto& a = left.controls();
    const auto& b = right.controls();
    if (a.size() != b.size()) return;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i]->type() == T::SUM_LEVEL_PREFADER_BUTTON && b[i]->type() == T::SUM_LEVEL_PREFADER_BUTTON)
            step([&] { link_controls(*a[i], b[i].get()); });
}

void build_default_mixer(dsm_mixer& mixer, std::uint32_t budget) {
    for (const auto& in : mixer.inputs()) add_default_channel(mixer, *in);
    const std::uint32_t n = static_cast<std::uint32_t>(mixer.channels().size());
    if (n == 0) return;
    for (const auto& out : mixer.outputs()) add_default_routing(mixer, *out);
    const std::uint32_t routings = static_cast<std::uint32_t>(mixer.routings().size());
    // Every routing and every signal takes one mixer command.
    std::uint32_t p = budget > routings ? (budget - routings) / n : 0;
    std::uint32_t count = 0;
    auto pair = [&](TSUM_TYPE type, const char* l, const char* r, bool master) {
        dsm_sum* left = add_default_sum(mixer, {type, TPANNING::LEFT, l, master, -3.0f});
        dsm_sum* right = add_default_sum(mixer, {type, TPANNING::RIGHT, r, master, -3.0f});
        if (left && right) link_stereo_pair(*left, *right);
        p -= 2;
        count += 2;
    };
    if (p >= 2) pair(TSUM_TYPE::MASTER, "Master L", "Master R", true);
    if (count == 2 && p >= 3) pair(TSUM_TYPE::AUX, "HP L", "HP R", false);
    for (std::uint32_t number = 1; p > 0 && count < 8; ++number, --p, ++count) {
        char name[tvalue_text_chars + 1];
        std::snprintf(name, sizeof name, "Aux %u", number);
        add_default_sum(mixer, {TSUM_TYPE::AUX, TPANNING::MONO, name, false, 0.0f});
    }
}

}  // namespace dsm2
