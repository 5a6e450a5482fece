#include "model/dsm_elements.h"

#include <algorithm>
#include <initializer_list>

#include "common/dsm2_errors.h"
#include "model/dsm_handles.h"
#include "model/dsm_mixer.h"

namespace dsm2 {

namespace {

using T = TCONTROL_TYPE;

bool owns(std::initializer_list<T> types, T t) { return std::find(types.begin(), types.end(), t) != types.end(); }

void notify_thunk(void* instance, dsm_control& c) { static_cast<dsm_instance_ref*>(instance)->notify_value_change(c); }

}  // namespace

// --- base ---------------------------------------------------------------------

dsm_base::dsm_base(dsm_mixer& mixer, element_kind kind, std::uint32_t dsp_index)
    : dsp_index_(dsp_index), mixer_(mixer), kind_(kind), handle_(next_handle()) {}

dsm_base::~dsm_base() = default;

dsm_control* dsm_base::find_control(TCONTROL_TYPE type) const {
    for (const auto& c : controls_)
        if (c->type() == type) return c.get();
    return nullptr;
}

dsm_control* dsm_base::adopt(std::unique_ptr<dsm_control> owned, const TVALUE& initial) {
    dsm_control& c = *owned;
    controls_.push_back(std::move(owned));
    mixer_.register_control(c);
    try {
        c.initialise(initial);
    } catch (...) {
        mixer_.unregister_control(c);
        controls_.pop_back();
        throw;
    }
    c.add_observer({&notify_thunk, &mixer_.instance()});
    return &c;
}

dsm_control* dsm_base::create_owned(TCONTROL_TYPE type, const TVALUE& initial, const control_owners& owners) {
    auto c = make_control(type, mixer_, owners);
    return c ? adopt(std::move(c), initial) : nullptr;
}

// --- channel ------------------------------------------------------------------

dsm_channel::dsm_channel(dsm_mixer& mixer, std::uint32_t number)
    : dsm_base(mixer, element_kind::channel, no_output_stage),
      number_(number),
      input_(mixer.inputs().empty() ? nullptr : mixer.inputs().front().get()) {}

dsm_channel::~dsm_channel() = default;

dsm_control* dsm_channel::create_control(TCONTROL_TYPE type, const TVALUE& initial) {
    if (!owns({T::CHANNEL_MUTE_BUTTON, T::CHANNEL_GAIN, T::CHANNEL_PHASE_BUTTON, T::CHANNEL_INPUT_SELECTOR,
               T::CHANNEL_INPUT_DESCRIPTION, T::CHANNEL_NAME, T::CHANNEL_INPUT_NAME, T::CHANNEL_DIGITAL_BUTTON},
              type))
        return nullptr;
    if (filters_.empty() || find_control(type)) raise(TDSP_ERROR::iir_restriction);
    return create_owned(type, initial, {.channel = this});
}

dsm_filter& dsm_channel::add_filter(bool last) {
    if (!input_) raise(TDSP_ERROR::invalid_element);
    iir_dsp_control& iir = mixer().iir();
    const bool first = filters_.empty();
    const std::uint32_t index =
        first ? iir.add_filter_stage(iir_dsp_control::kind_head, input_->channel, last)
              : iir.add_filter_stage(iir_dsp_control::kind_cascaded, filters_.back()->filter_index(), last);

    struct band {
        TBIQUAD_TYPE type;
        float gain, q;
        std::uint32_t hz;
    };
    const band b = first ? (last ? band{TBIQUAD_TYPE::IIR_HIGHPASS, 1.0f, 1.2f, 100}
                                 : band{TBIQUAD_TYPE::IIR_LOWSHELVE, 0.0f, 0.7f, 90})
                         : (last ? band{TBIQUAD_TYPE::IIR_HIGHSHELVE, 0.0f, 0.7f, 12000}
                                 : band{TBIQUAD_TYPE::IIR_PEAK, 0.0f, 1.2f, 2500});
    iir_biquad design(b.type, b.gain, b.q, b.hz, mixer().sample_rate());
    design.design();

    auto f = std::make_unique<dsm_filter>(mixer(), *this, index, design);
    f->write_coefficients();
    auto& stage = iir.filter(index);
    stage.set_enabled(false);
    stage.encode();
    stage.commit();
    if (last) dsp_index_ = index;
    mixer().register_element(*f);
    filters_.push_back(std::move(f));
    return *filters_.back();
}

// --- filter -------------------------------------------------------------------

dsm_filter::dsm_filter(dsm_mixer& mixer, dsm_channel& channel, std::uint32_t filter_index, const iir_biquad& design)
    : dsm_base(mixer, element_kind::filter, filter_index),
      channel_(channel),
      design_(design),
      created_type_(design.type()) {}

dsm_control* dsm_filter::create_control(TCONTROL_TYPE type, const TVALUE& initial) {
    if (!owns({T::FILTER_TYPE_CHOOSER, T::FILTER_GAIN, T::FILTER_Q, T::FILTER_FREQ, T::FILTER_ENABLE_BUTTON}, type))
        return nullptr;
    if (find_control(type)) raise(TDSP_ERROR::iir_restriction);
    return create_owned(type, initial, {.channel = &channel_, .filter = this});
}

void dsm_filter::write_coefficients() const {
    mixer().iir().filter(filter_index()).write_coefficients(design_.a1(), design_.a2(), design_.b0(), design_.b1(),
                                                           design_.b2());
}

// --- signal -------------------------------------------------------------------

dsm_signal::dsm_signal(dsm_mixer& mixer, dsm_channel& channel, dsm_sum& sum, std::uint32_t command_index)
    : dsm_base(mixer, element_kind::signal, command_index), channel_(channel), sum_(sum) {}

dsm_control* dsm_signal::create_control(TCONTROL_TYPE type, const TVALUE& initial) {
    if (!owns({T::SIGNAL_LEVEL, T::SIGNAL_VOLUME, T::SIGNAL_ACTIVE_BUTTON, T::SIGNAL_SOLO_BUTTON, T::SIGNAL_PFL_BUTTON,
               T::SIGNAL_PANNING, T::SIGNAL_EQ_ENABLE_BUTTON, T::SIGNAL_PREFADER_BUTTON,
               T::SIGNAL_LEVEL_PREFADER_BUTTON, T::SIGNAL_MUTE_BUTTON},
              type))
        return nullptr;
    if (dsm_control* existing = find_control(type)) return existing;
    if (type == T::SIGNAL_PREFADER_BUTTON && sum_.type() != TSUM_TYPE::AUX) raise(TDSP_ERROR::mix_restriction);
    return create_owned(type, initial, {.channel = &channel_, .signal = this, .sum = &sum_});
}

// --- sum ----------------------------------------------------------------------

dsm_sum::dsm_sum(dsm_mixer& mixer, TSUM_TYPE type, TPANNING side, std::uint32_t number)
    : dsm_base(mixer, element_kind::sum, no_store_command), side_(side), type_(type), number_(number) {}

dsm_sum::~dsm_sum() = default;

dsm_control* dsm_sum::create_control(TCONTROL_TYPE type, const TVALUE& initial) {
    if (!owns({T::SUM_LEVEL, T::SUM_KILL_SOLO_BUTTON, T::SUM_VOLUME, T::SUM_LEVEL_PREFADER_BUTTON, T::SUM_DESCRIPTION,
               T::SUM_KILL_MUTE_BUTTON, T::SUM_NAME},
              type))
        return nullptr;
    if (find_control(type) || signals_.empty() || dsp_index_ == no_store_command) raise(TDSP_ERROR::mix_restriction);
    return create_owned(type, initial, {.sum = this});
}

dsm_signal& dsm_sum::add_signal(dsm_channel& channel, bool store) {
    mixer_dsp_control& mix = mixer().mix();
    const std::uint32_t index = mix.add_sum_command(store, mixer().iir(), channel.output_stage());
    if (store) dsp_index_ = index;
    auto s = std::make_unique<dsm_signal>(mixer(), channel, *this, index);
    if (const dsm_control* phase = channel.find_control(T::CHANNEL_PHASE_BUTTON)) {
        auto& code = mix.command(index);
        code.set_phase_invert(is_true(phase->value()));
        code.encode();
        code.commit();
    }
    mixer().register_element(*s);
    channel.append_signal(*s);
    signals_.push_back(std::move(s));
    return *signals_.back();
}

// --- routing ------------------------------------------------------------------

dsm_routing::dsm_routing(dsm_mixer& mixer, const dsm_output& output, std::uint32_t number)
    : dsm_base(mixer, element_kind::routing, 0), output_(output), number_(number) {
    if (output.channel > 64) raise(TDSP_ERROR::invalid_mix_destination);
    const auto& channels = mixer.channels();
    if (channels.empty() || channels.front()->filters().empty() ||
        channels.front()->output_stage() >= iir_dsp_control::slot_count)
        raise(TDSP_ERROR::mix_restriction);
    dsp_index_ = mixer.mix().add_route_command(output.channel, mixer.iir(), channels.front()->output_stage());
}

dsm_control* dsm_routing::create_control(TCONTROL_TYPE type, const TVALUE& initial) {
    if (!owns({T::ROUTE_LEVEL, T::ROUTE_INPUT_SELECTOR, T::ROUTE_VOLUME, T::ROUTE_MUTE_BUTTON,
               T::ROUTE_LEVEL_PREFADER_BUTTON, T::ROUTE_EQ_ENABLE_BUTTON, T::ROUTE_INPUT_NAME,
               T::ROUTE_INPUT_DESCRIPTION, T::ROUTE_OUTPUT_NAME, T::ROUTE_OUTPUT_DESCRIPTION},
              type))
        return nullptr;
    if (find_control(type)) raise(TDSP_ERROR::mix_restriction);
    return create_owned(type, initial, {.routing = this});
}

}  // namespace dsm2
