#include "model/dsm_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/dsm2_errors.h"
#include "model/dsm_gains.h"
#include "model/dsm_handles.h"
#include "model/dsm_links.h"
#include "model/dsm_mixer.h"

namespace dsm2 {

bool by_handle::operator()(const dsm_control* a, const dsm_control* b) const { return a->handle() < b->handle(); }

TVALUE bool_value(bool b) {
    TVALUE v = tvalue_zero();
    v.Ubool = b ? 1 : 0;
    return v;
}
TVALUE float_value(float f) {
    TVALUE v = tvalue_zero();
    v.Ufloat = f;
    return v;
}
TVALUE int_value(std::int32_t i) {
    TVALUE v = tvalue_zero();
    v.Uint = i;
    return v;
}
TVALUE id_value(DSM2_HANDLE id) {
    TVALUE v = tvalue_zero();
    v.Uid = id;
    return v;
}
TVALUE filter_type_value(TBIQUAD_TYPE t) {
    TVALUE v = tvalue_zero();
    v.Ufilter_type = t;
    return v;
}
TVALUE text_value(const char* text) {
    TVALUE v = tvalue_zero();
    if (text) std::strncpy(v.Ustring, text, tvalue_text_chars);
    v.Ustring[tvalue_text_chars] = 0;
    return v;
}

dsm_control::dsm_control(dsm_mixer& mixer, TCONTROL_TYPE type, value_kind kind, const control_owners& owners,
                         bool volume)
    : mixer_(mixer), owners_(owners), type_(type), kind_(kind), volume_(volume), handle_(next_handle()) {}

void dsm_control::float_limits(float max, float min) {
    has_limits_ = true;
    max_.Ufloat = max;
    min_.Ufloat = min;
}

void dsm_control::integer_limits(std::int32_t max, std::int32_t min) {
    has_limits_ = true;
    max_.Uint = max;
    min_.Uint = min;
}

TVALUE dsm_control::normalised(const TVALUE& in) const {
    TVALUE v = tvalue_zero();
    switch (kind_) {
    case value_kind::boolean:
        v.Ubool = in.Ubool ? 1 : 0;
        break;
    case value_kind::real:
    case value_kind::level:
        if (std::isnan(in.Ufloat)) raise(TDSP_ERROR::invalid_volume);
        v.Ufloat = in.Ufloat;
        break;
    case value_kind::integer:
        v.Uint = in.Uint;
        break;
    case value_kind::id:
        v.Uid = in.Uid;
        break;
    case value_kind::filter_type:
        v.Ufilter_type = in.Ufilter_type;
        break;
    case value_kind::text:
        for (std::size_t i = 0; i < tvalue_text_chars && in.Ustring[i]; ++i) v.Ustring[i] = in.Ustring[i];
        break;
    }
    return v;
}

TVALUE dsm_control::limited(const TVALUE& in) const {
    TVALUE v = normalised(in);
    if (!has_limits_) return v;
    if (kind_ == value_kind::real || kind_ == value_kind::level)
        v.Ufloat = std::clamp(v.Ufloat, min_.Ufloat, max_.Ufloat);
    else if (kind_ == value_kind::integer)
        v.Uint = std::clamp(v.Uint, min_.Uint, max_.Uint);
    return v;
}

bool dsm_control::equal(const TVALUE& a, const TVALUE& b) const {
    switch (kind_) {
    case value_kind::boolean:
        return a.Ubool == b.Ubool;
    case value_kind::real:
    case value_kind::level:
        return a.Ufloat == b.Ufloat;
    case value_kind::integer:
        return a.Uint == b.Uint;
    case value_kind::id:
        return a.Uid == b.Uid;
    case value_kind::filter_type:
        return a.Ufilter_type == b.Ufilter_type;
    case value_kind::text:
        return std::memcmp(a.Ustring, b.Ustring, sizeof a.Ustring) == 0;
    }
    return false;
}

void dsm_control::set_value(const TVALUE& in) {
    const TVALUE v = forced(limited(in));
    if (equal(v, value_)) return;
    value_ = v;
    apply();
    notify();
}

void dsm_control::full_set(const TVALUE& in) {
    set_value(in);
    // A copy: a set never changes links, but the walk must not depend on it.
    const std::vector<dsm_control*> linked(linked_.begin(), linked_.end());
    for (dsm_control* c : linked) c->set_value(in);
    if (volume_ && in_group_ && group_) vca_propagate(*this, in.Ufloat);
}

void dsm_control::notify() {
    for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i].callback(observers_[i].user, *this);
}

void dsm_control::store_and_notify(const TVALUE& v, bool only_if_changed) {
    const TVALUE n = normalised(v);
    if (only_if_changed && equal(n, value_)) return;
    value_ = n;
    notify();
}

namespace {

using T = TCONTROL_TYPE;

// Shorthands for the elements of a control.
dsm_channel& channel_of(const dsm_control& c) { return *c.owners().channel; }
dsm_signal& signal_of(const dsm_control& c) { return *c.owners().signal; }
dsm_sum& sum_of(const dsm_control& c) { return *c.owners().sum; }
dsm_routing& routing_of(const dsm_control& c) { return *c.owners().routing; }
dsm_filter& filter_of(const dsm_control& c) { return *c.owners().filter; }

bool flag(const dsm_base& e, T type) {
    const dsm_control* c = e.find_control(type);
    return c && is_true(c->value());
}

// A channel's source routes and digital state.
bool channel_digital(const dsm_channel& c) { return flag(c, T::CHANNEL_DIGITAL_BUTTON); }

// Stores an engine-maintained text and notifies.
void show_text(dsm_base& e, T type, const char* text) {
    if (dsm_control* c = e.find_control(type)) c->store_and_notify(text_value(text));
}

// --- plain controls ---------------------------------------------------------

class dsm_volume_control : public dsm_control {
protected:
    dsm_volume_control(dsm_mixer& m, T t, value_kind k, const control_owners& o) : dsm_control(m, t, k, o, true) {}
};

class dsm_level_control : public dsm_control {
protected:
    using dsm_control::dsm_control;
};

// Level meters: read only; their value is computed when read.
class dsm_meter_control : public dsm_level_control {
public:
    dsm_meter_control(dsm_mixer& m, T t, const control_owners& o, float max)
        : dsm_level_control(m, t, value_kind::level, o) {
        float_limits(max, -144.0f);
    }
    void set_value(const TVALUE&) override {}
    TVALUE get_value() const override {
        // Field by field: the reading's padding bytes are not its value.
        const level_retval r = read();
        TVALUE v = tvalue_zero();
        v.Ulevel.level_dB = r.level_dB;
        v.Ulevel.audible = r.audible;
        return v;
    }
    void initialise(const TVALUE&) override {}

protected:
    virtual level_retval read() const = 0;
};

class dsm_sumlevel_control final : public dsm_meter_control {
public:
    dsm_sumlevel_control(dsm_mixer& m, const control_owners& o) : dsm_meter_control(m, T::SUM_LEVEL, o, 0.0f) {}
    level_retval read() const override { return sum_level(sum_of(*this)); }
};

class dsm_routelevel_control final : public dsm_meter_control {
public:
    dsm_routelevel_control(dsm_mixer& m, const control_owners& o) : dsm_meter_control(m, T::ROUTE_LEVEL, o, 0.0f) {}
    level_retval read() const override { return route_level(routing_of(*this)); }
};

class dsm_signallevel_control final : public dsm_meter_control {
public:
    dsm_signallevel_control(dsm_mixer& m, const control_owners& o) : dsm_meter_control(m, T::SIGNAL_LEVEL, o, 6.0f) {}
    level_retval read() const override { return signal_level(signal_of(*this)); }
};

// Pre-fader buttons of the meters: store and notify only.
class dsm_levelprefader_control : public dsm_level_control {
public:
    dsm_levelprefader_control(dsm_mixer& m, T t, const control_owners& o)
        : dsm_level_control(m, t, value_kind::boolean, o) {}
};

// Kill buttons: clear every signal's solo (mute) of the sum, then show
// whether any is left.
class dsm_sumkill_control : public dsm_control {
public:
    dsm_sumkill_control(dsm_mixer& m, T t, const control_owners& o, T signal_button)
        : dsm_control(m, t, value_kind::boolean, o), button_(signal_button) {}
    void set_value(const TVALUE&) override {
        dsm_sum& u = sum_of(*this);
        for (const auto& s : u.signals())
            if (dsm_control* b = s->find_control(button_)) b->full_set(bool_value(false));
        const std::uint32_t count = button_ == T::SIGNAL_SOLO_BUTTON ? u.solo_count : u.mute_count;
        store_and_notify(bool_value(count != 0), true);
    }

private:
    T button_;
};

class dsm_routevolume_control final : public dsm_volume_control {
public:
    dsm_routevolume_control(dsm_mixer& m, const control_owners& o)
        : dsm_volume_control(m, T::ROUTE_VOLUME, value_kind::real, o) {
        float_limits(0.0f, -102.0f);
    }
    float linear_factor() const override { return db_factor(value_.Ufloat); }

protected:
    TVALUE forced(const TVALUE& v) const override {
        const dsm_channel* c = routing_of(*this).source_channel();
        return c && channel_digital(*c) ? float_value(0.0f) : v;
    }
    void apply() override { compute_route(routing_of(*this)); }
};

class dsm_routemutebutton_control final : public dsm_volume_control {
public:
    dsm_routemutebutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_volume_control(m, T::ROUTE_MUTE_BUTTON, value_kind::boolean, o) {}
    float linear_factor() const override { return value_.Ubool == 1 ? 0.0f : 1.0f; }

protected:
    void apply() override { compute_route(routing_of(*this)); }
};

// Channel volume controls: every signal of the channel, then its routes.
class dsm_channelvolume_control : public dsm_volume_control {
protected:
    using dsm_volume_control::dsm_volume_control;
    void apply() override {
        compute_channel_signals(channel_of(*this));
        compute_channel_routes(channel_of(*this));
    }
};

class dsm_channelmutebutton_control final : public dsm_channelvolume_control {
public:
    dsm_channelmutebutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_channelvolume_control(m, T::CHANNEL_MUTE_BUTTON, value_kind::boolean, o) {}
    float linear_factor() const override { return value_.Ubool == 1 ? 0.0f : 1.0f; }
};

class dsm_channelgain_control final : public dsm_channelvolume_control {
public:
    dsm_channelgain_control(dsm_mixer& m, const control_owners& o)
        : dsm_channelvolume_control(m, T::CHANNEL_GAIN, value_kind::real, o) {
        float_limits(18.0f, -36.0f);
    }
    float linear_factor() const override { return db_factor(value_.Ufloat); }
};

class dsm_channelphasebutton_control final : public dsm_control {
public:
    dsm_channelphasebutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::CHANNEL_PHASE_BUTTON, value_kind::boolean, o) {}

protected:
    TVALUE forced(const TVALUE& v) const override { return channel_digital(channel_of(*this)) ? bool_value(false) : v; }
    void apply() override {
        dsm_channel& c = channel_of(*this);
        for (dsm_signal* s : c.signals()) {
            auto& code = mixer().mix().command(s->command_index());
            code.set_phase_invert(is_true(value_));
            code.encode();
            code.commit();
        }
        compute_channel_routes(c);
    }
};

class dsm_signalvolume_control final : public dsm_volume_control {
public:
    dsm_signalvolume_control(dsm_mixer& m, const control_owners& o)
        : dsm_volume_control(m, T::SIGNAL_VOLUME, value_kind::real, o) {
        float_limits(6.0f, -102.0f);
    }
    float linear_factor() const override { return db_factor(value_.Ufloat); }

protected:
    void apply() override { compute_signal(signal_of(*this)); }
};

// SIGNAL_ACTIVE_BUTTON and SIGNAL_PREFADER_BUTTON: 1 when true.
class dsm_signalswitch_control : public dsm_volume_control {
public:
    dsm_signalswitch_control(dsm_mixer& m, T t, const control_owners& o)
        : dsm_volume_control(m, t, value_kind::boolean, o) {}
    float linear_factor() const override { return is_true(value_) ? 1.0f : 0.0f; }

protected:
    void apply() override { compute_signal(signal_of(*this)); }
};

// SIGNAL_SOLO_BUTTON, SIGNAL_PFL_BUTTON, SIGNAL_MUTE_BUTTON: each keeps a
// count on the sum.
class dsm_signalcounted_control : public dsm_volume_control {
public:
    dsm_signalcounted_control(dsm_mixer& m, T t, const control_owners& o)
        : dsm_volume_control(m, t, value_kind::boolean, o) {}
    float linear_factor() const override {
        const dsm_sum& u = sum_of(*this);
        switch (type()) {
        case T::SIGNAL_SOLO_BUTTON:
            return !is_true(value_) && u.solo_count != 0 ? 0.0f : 1.0f;
        case T::SIGNAL_PFL_BUTTON:
            return !is_true(value_) && u.pfl_count != 0 ? 0.0f : 1.0f;
        default:
            return is_true(value_) ? 0.0f : 1.0f;
        }
    }

protected:
    void apply() override {
        dsm_sum& u = sum_of(*this);
        std::uint32_t& count = type() == T::SIGNAL_SOLO_BUTTON ? u.solo_count
                               : type() == T::SIGNAL_PFL_BUTTON ? u.pfl_count
                                                                 : u.mute_count;
        if (is_true(value_))
            ++count;
        else if (count)
            --count;
        if (type() == T::SIGNAL_SOLO_BUTTON) {
            if (dsm_control* k = u.find_control(T::SUM_KILL_SOLO_BUTTON)) k->store_and_notify(bool_value(count != 0));
            compute_sum_signals(u);
        } else if (type() == T::SIGNAL_PFL_BUTTON) {
            compute_sum_signals(u);
        } else {
            if (dsm_control* k = u.find_control(T::SUM_KILL_MUTE_BUTTON)) k->store_and_notify(bool_value(count != 0));
            compute_signal(signal_of(*this));
        }
    }
};

class dsm_signalpanning_control final : public dsm_volume_control {
public:
    dsm_signalpanning_control(dsm_mixer& m, const control_owners& o)
        : dsm_volume_control(m, T::SIGNAL_PANNING, value_kind::integer, o) {
        integer_limits(100, -100);
    }
    float linear_factor() const override { return pan_factor(value_.Uint, sum_of(*this).side()); }

protected:
    void apply() override { compute_signal(signal_of(*this)); }
};

class dsm_signaleqenablebutton_control final : public dsm_control {
public:
    dsm_signaleqenablebutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::SIGNAL_EQ_ENABLE_BUTTON, value_kind::boolean, o) {}

protected:
    void apply() override {
        auto& code = mixer().mix().command(signal_of(*this).command_index());
        code.set_pre_eq(!is_true(value_));
        code.encode();
        code.commit();
    }
};

class dsm_sumvolume_control final : public dsm_volume_control {
public:
    dsm_sumvolume_control(dsm_mixer& m, const control_owners& o)
        : dsm_volume_control(m, T::SUM_VOLUME, value_kind::real, o) {
        float_limits(0.0f, -102.0f);
    }
    float linear_factor() const override { return db_factor(value_.Ufloat); }

protected:
    void apply() override {
        dsm_sum& u = sum_of(*this);
        compute_sum_signals(u);
        u.set_audible(linear_factor() != 0.0f);
    }
};

class dsm_channelinput_control final : public dsm_control {
public:
    dsm_channelinput_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::CHANNEL_INPUT_SELECTOR, value_kind::id, o) {}
    void set_value(const TVALUE& in) override {
        const TVALUE v = normalised(in);
        if (equal(v, value_)) return;
        const dsm_input* input = mixer().find_input(v.Uid);
        if (!input) raise(TDSP_ERROR::invalid_element);
        value_ = v;
        dsm_channel& c = channel_of(*this);
        c.set_input(*input);
        if (!c.filters().empty()) {
            auto* head = mixer().iir().find(c.filters().front()->filter_index());
            if (!head) raise(TDSP_ERROR::invalid_filter_id);
            if (input->channel > 63) raise(TDSP_ERROR::invalid_source_slot);
            head->set_head_source(input->channel);
        }
        if (dsm_control* d = c.find_control(T::CHANNEL_DIGITAL_BUTTON)) d->full_set(bool_value(mixer().digital(input->id)));
        show_text(c, T::CHANNEL_INPUT_DESCRIPTION, mixer().input_description(input->id));
        show_text(c, T::CHANNEL_INPUT_NAME, mixer().input_name(input->id));
        notify();
    }
};

// Read-only texts: a set stores nothing and sends nothing.
class dsm_readonly_text_control : public dsm_control {
public:
    void set_value(const TVALUE&) override {}
    void initialise(const TVALUE&) override { value_ = text_value(source()); }
    // Takes the text from its source and notifies.
    void refresh() { store_and_notify(text_value(source())); }

protected:
    dsm_readonly_text_control(dsm_mixer& m, T t, const control_owners& o) : dsm_control(m, t, value_kind::text, o) {}
    virtual const char* source() const = 0;
};

class dsm_channelinputname_control final : public dsm_readonly_text_control {
public:
    dsm_channelinputname_control(dsm_mixer& m, const control_owners& o)
        : dsm_readonly_text_control(m, T::CHANNEL_INPUT_NAME, o) {}
    const char* source() const override {
        const dsm_input* in = channel_of(*this).input();
        return in ? mixer().input_name(in->id) : "";
    }
};

class dsm_routeinputname_control final : public dsm_readonly_text_control {
public:
    dsm_routeinputname_control(dsm_mixer& m, const control_owners& o)
        : dsm_readonly_text_control(m, T::ROUTE_INPUT_NAME, o) {}
    const char* source() const override {
        const dsm_routing& r = routing_of(*this);
        if (const dsm_sum* u = r.source_sum()) return mixer().sum_name(u->number());
        if (const dsm_channel* c = r.source_channel()) return mixer().input_name(c->number());
        return "";
    }
};

class dsm_routeinputdescription_control final : public dsm_readonly_text_control {
public:
    dsm_routeinputdescription_control(dsm_mixer& m, const control_owners& o)
        : dsm_readonly_text_control(m, T::ROUTE_INPUT_DESCRIPTION, o) {}
    const char* source() const override {
        const dsm_routing& r = routing_of(*this);
        if (const dsm_sum* u = r.source_sum()) return mixer().sum_description(u->number());
        if (const dsm_channel* c = r.source_channel()) return mixer().channel_name(c->number());
        return "";
    }
};

class dsm_routeoutputname_control final : public dsm_readonly_text_control {
public:
    dsm_routeoutputname_control(dsm_mixer& m, const control_owners& o)
        : dsm_readonly_text_control(m, T::ROUTE_OUTPUT_NAME, o) {}
    const char* source() const override { return mixer().output_name(routing_of(*this).output().id); }
};

void refresh_route_text(dsm_routing& r, T type) {
    if (auto* t = dynamic_cast<dsm_readonly_text_control*>(r.find_control(type))) t->refresh();
}

class dsm_routeinputselector_control final : public dsm_control {
public:
    dsm_routeinputselector_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::ROUTE_INPUT_SELECTOR, value_kind::id, o) {}
    void set_value(const TVALUE& in) override {
        const TVALUE v = normalised(in);
        if (equal(v, value_)) return;
        dsm_routing& r = routing_of(*this);
        auto& mix = mixer().mix();
        if (dsm_channel* c = mixer().find_channel(v.Uid)) {
            value_ = v;
            r.select(*c);
            // The phase flag is the channel's: one without a phase button has none.
            if (!c->find_control(T::CHANNEL_PHASE_BUTTON))
                if (auto* code = mix.find(r.command_index())) code->set_phase_invert(false);
            mix.set_route_source(r.command_index(), mixer().iir(), c->output_stage());
            compute_route_for(r, *c);
            if (dsm_control* d = c->find_control(T::CHANNEL_DIGITAL_BUTTON))
                d->full_set(bool_value(c->input() && mixer().digital(c->input()->id)));
        } else if (dsm_sum* u = mixer().find_sum(v.Uid)) {
            // Both commands are checked before anything changes.
            auto& code = mix.command(r.command_index());
            if (code.op() != mixer_dsp_control::operation::route) raise(TDSP_ERROR::mix_restriction);
            const auto* store = mix.find(u->store_command());
            if (!store) raise(TDSP_ERROR::invalid_signal_id);
            if (store->op() != mixer_dsp_control::operation::store) raise(TDSP_ERROR::mix_restriction);
            value_ = v;
            r.select(*u);
            // A sum carries its signals' phases; the route inverts nothing.
            code.set_phase_invert(false);
            code.set_stored_sum_source(store->stored_sum());
            code.encode();
            code.commit();
            compute_route(r);
            if (dsm_control* eq = r.find_control(T::ROUTE_EQ_ENABLE_BUTTON)) eq->full_set(bool_value(false));
        } else {
            raise(TDSP_ERROR::invalid_element);
        }
        refresh_route_text(r, T::ROUTE_INPUT_NAME);
        refresh_route_text(r, T::ROUTE_INPUT_DESCRIPTION);
        notify();
    }
};

class dsm_routeenableeqbutton_control final : public dsm_control {
public:
    dsm_routeenableeqbutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::ROUTE_EQ_ENABLE_BUTTON, value_kind::boolean, o) {}

protected:
    TVALUE forced(const TVALUE& v) const override {
        const dsm_routing& r = routing_of(*this);
        if (r.source_sum()) return bool_value(false);
        if (const dsm_channel* c = r.source_channel(); c && channel_digital(*c)) return bool_value(false);
        return v;
    }
    void apply() override {
        auto& code = mixer().mix().command(routing_of(*this).command_index());
        code.set_pre_eq(!is_true(value_));
        code.encode();
        code.commit();
    }
};

// Filter controls change the band's design; a design refused leaves the
// band, its stage and the control as they were.
class dsm_filterdesign_control : public dsm_control {
public:
    void set_value(const TVALUE& in) override {
        const TVALUE v = limited(in);
        if (equal(v, value_)) return;
        dsm_filter& f = filter_of(*this);
        const iir_biquad saved = f.design();
        try {
            change(f.design(), v);
            f.write_coefficients();
        } catch (...) {
            f.design() = saved;
            throw;
        }
        value_ = v;
        notify();
    }

protected:
    using dsm_control::dsm_control;
    virtual void change(iir_biquad& d, const TVALUE& v) const = 0;
};

class dsm_filtertypechooser_control final : public dsm_filterdesign_control {
public:
    dsm_filtertypechooser_control(dsm_mixer& m, const control_owners& o)
        : dsm_filterdesign_control(m, T::FILTER_TYPE_CHOOSER, value_kind::filter_type, o) {}
    void change(iir_biquad& d, const TVALUE& v) const override { d.set_type(v.Ufilter_type); }
};

class dsm_filtergain_control final : public dsm_filterdesign_control {
public:
    dsm_filtergain_control(dsm_mixer& m, const control_owners& o)
        : dsm_filterdesign_control(m, T::FILTER_GAIN, value_kind::real, o) {
        float_limits(18.0f, -18.0f);
    }
    void change(iir_biquad& d, const TVALUE& v) const override {
        d.set_gain(v.Ufloat);
        d.design();
    }
};

class dsm_filterQ_control final : public dsm_filterdesign_control {
public:
    dsm_filterQ_control(dsm_mixer& m, const control_owners& o)
        : dsm_filterdesign_control(m, T::FILTER_Q, value_kind::real, o) {
        float_limits(10.0f, 0.2f);
    }
    void change(iir_biquad& d, const TVALUE& v) const override {
        d.set_q(v.Ufloat);
        d.design();
    }
};

class dsm_filterfreq_control final : public dsm_filterdesign_control {
public:
    dsm_filterfreq_control(dsm_mixer& m, const control_owners& o)
        : dsm_filterdesign_control(m, T::FILTER_FREQ, value_kind::integer, o) {
        integer_limits(14000, 40);
    }
    void change(iir_biquad& d, const TVALUE& v) const override {
        d.set_frequency(static_cast<std::uint32_t>(v.Uint));
        d.design();
    }
};

class dsm_filterenablebutton_control final : public dsm_control {
public:
    dsm_filterenablebutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::FILTER_ENABLE_BUTTON, value_kind::boolean, o) {}

protected:
    void apply() override {
        auto& stage = mixer().iir().filter(filter_of(*this).filter_index());
        stage.set_enabled(is_true(value_));
        stage.encode();
        stage.commit();
    }
};

class dsm_channelinputdescription_control final : public dsm_control {
public:
    dsm_channelinputdescription_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::CHANNEL_INPUT_DESCRIPTION, value_kind::text, o) {}

protected:
    void apply() override {
        const dsm_channel& self = channel_of(*this);
        if (!self.input()) return;
        const std::uint32_t id = self.input()->id;
        mixer().set_input_description(id, value_.Ustring);
        for (const auto& c : mixer().channels())
            if (c.get() != &self && c->input() == self.input())
                show_text(*c, T::CHANNEL_INPUT_DESCRIPTION, mixer().input_description(id));
    }
};

// Texts shown by the routings whose source is this channel or sum.
void refresh_routes_of(dsm_mixer& m, const dsm_base& source, T type) {
    for (const auto& r : m.routings())
        if ((r->source_channel() && r->source_channel() == &source) || (r->source_sum() && r->source_sum() == &source))
            refresh_route_text(*r, type);
}

class dsm_channelname_control final : public dsm_control {
public:
    dsm_channelname_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::CHANNEL_NAME, value_kind::text, o) {}
    // Shows the channel-name entry, whatever the start value.
    void initialise(const TVALUE&) override { value_ = text_value(mixer().channel_name(channel_of(*this).number())); }

protected:
    void apply() override {
        mixer().set_channel_name(channel_of(*this).number(), value_.Ustring);
        refresh_routes_of(mixer(), channel_of(*this), T::ROUTE_INPUT_DESCRIPTION);
    }
};

class dsm_sumdescription_control final : public dsm_control {
public:
    dsm_sumdescription_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::SUM_DESCRIPTION, value_kind::text, o) {}

protected:
    void apply() override {
        mixer().set_sum_description(sum_of(*this).number(), value_.Ustring);
        refresh_routes_of(mixer(), sum_of(*this), T::ROUTE_INPUT_DESCRIPTION);
    }
};

class dsm_sumname_control final : public dsm_control {
public:
    dsm_sumname_control(dsm_mixer& m, const control_owners& o) : dsm_control(m, T::SUM_NAME, value_kind::text, o) {}

protected:
    void apply() override {
        mixer().set_sum_name(sum_of(*this).number(), value_.Ustring);
        refresh_routes_of(mixer(), sum_of(*this), T::ROUTE_INPUT_NAME);
    }
};

class dsm_routeoutputdescription_control final : public dsm_control {
public:
    dsm_routeoutputdescription_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::ROUTE_OUTPUT_DESCRIPTION, value_kind::text, o) {}

protected:
    void apply() override { mixer().set_output_description(routing_of(*this).output().id, value_.Ustring); }
};

// Digital mode belongs to the channel's input: routes from the channel lose
// phase inversion and EQ and sit at 0 dB, its signals leave their sums, and
// every channel on the same input follows.
class dsm_channeldigitalbutton_control final : public dsm_control {
public:
    dsm_channeldigitalbutton_control(dsm_mixer& m, const control_owners& o)
        : dsm_control(m, T::CHANNEL_DIGITAL_BUTTON, value_kind::boolean, o) {}
    void set_value(const TVALUE& in) override {
        const TVALUE v = normalised(in);
        if (equal(v, value_)) return;
        value_ = v;
        dsm_channel& c = channel_of(*this);
        const bool on = is_true(v);
        if (c.input()) mixer().set_digital(c.input()->id, on);
        if (on) {
            if (dsm_control* p = c.find_control(T::CHANNEL_PHASE_BUTTON)) p->full_set(bool_value(false));
            for (const auto& r : mixer().routings()) {
                if (r->source_channel() != &c) continue;
                if (dsm_control* eq = r->find_control(T::ROUTE_EQ_ENABLE_BUTTON)) eq->full_set(bool_value(false));
                if (dsm_control* vol = r->find_control(T::ROUTE_VOLUME)) vol->full_set(float_value(0.0f));
            }
        }
        for (dsm_signal* s : c.signals())
            if (dsm_control* a = s->find_control(T::SIGNAL_ACTIVE_BUTTON)) a->full_set(bool_value(!on));
        for (const auto& other : mixer().channels()) {
            if (other.get() == &c || !c.input() || other->input() != c.input()) continue;
            dsm_control* d = other->find_control(T::CHANNEL_DIGITAL_BUTTON);
            if (d && !equal(d->value(), v)) d->set_value(v);
        }
        notify();
    }
};

// One class per control type.
#define DSM_NAMED_CONTROL(name, base, ...)                                                   \
    class name final : public base {                                                          \
    public:                                                                                   \
        name(dsm_mixer& m, const control_owners& o) : base(m, __VA_ARGS__) {}                \
    };
DSM_NAMED_CONTROL(dsm_sumkillsolobutton_control, dsm_sumkill_control, T::SUM_KILL_SOLO_BUTTON, o,
                  T::SIGNAL_SOLO_BUTTON)
DSM_NAMED_CONTROL(dsm_sumkillmutebutton_control, dsm_sumkill_control, T::SUM_KILL_MUTE_BUTTON, o,
                  T::SIGNAL_MUTE_BUTTON)
DSM_NAMED_CONTROL(dsm_signalactivebutton_control, dsm_signalswitch_control, T::SIGNAL_ACTIVE_BUTTON, o)
DSM_NAMED_CONTROL(dsm_signalprefaderbutton_control, dsm_signalswitch_control, T::SIGNAL_PREFADER_BUTTON, o)
DSM_NAMED_CONTROL(dsm_signalsolobutton_control, dsm_signalcounted_control, T::SIGNAL_SOLO_BUTTON, o)
DSM_NAMED_CONTROL(dsm_signalpflbutton_control, dsm_signalcounted_control, T::SIGNAL_PFL_BUTTON, o)
DSM_NAMED_CONTROL(dsm_signalmutebutton_control, dsm_signalcounted_control, T::SIGNAL_MUTE_BUTTON, o)
DSM_NAMED_CONTROL(dsm_signallevelprefaderbutton_control, dsm_levelprefader_control, T::SIGNAL_LEVEL_PREFADER_BUTTON, o)
DSM_NAMED_CONTROL(dsm_sumlevelprefaderbutton_control, dsm_levelprefader_control, T::SUM_LEVEL_PREFADER_BUTTON, o)
DSM_NAMED_CONTROL(dsm_routelevelprefaderbutton_control, dsm_levelprefader_control, T::ROUTE_LEVEL_PREFADER_BUTTON, o)
#undef DSM_NAMED_CONTROL

}  // namespace

std::unique_ptr<dsm_control> make_control(TCONTROL_TYPE type, dsm_mixer& m, const control_owners& o) {
    switch (type) {
    case T::SUM_LEVEL: return std::make_unique<dsm_sumlevel_control>(m, o);
    case T::ROUTE_LEVEL: return std::make_unique<dsm_routelevel_control>(m, o);
    case T::SIGNAL_LEVEL: return std::make_unique<dsm_signallevel_control>(m, o);
    case T::SUM_KILL_SOLO_BUTTON: return std::make_unique<dsm_sumkillsolobutton_control>(m, o);
    case T::ROUTE_INPUT_SELECTOR: return std::make_unique<dsm_routeinputselector_control>(m, o);
    case T::ROUTE_VOLUME: return std::make_unique<dsm_routevolume_control>(m, o);
    case T::ROUTE_MUTE_BUTTON: return std::make_unique<dsm_routemutebutton_control>(m, o);
    case T::CHANNEL_MUTE_BUTTON: return std::make_unique<dsm_channelmutebutton_control>(m, o);
    case T::CHANNEL_GAIN: return std::make_unique<dsm_channelgain_control>(m, o);
    case T::CHANNEL_PHASE_BUTTON: return std::make_unique<dsm_channelphasebutton_control>(m, o);
    case T::SIGNAL_VOLUME: return std::make_unique<dsm_signalvolume_control>(m, o);
    case T::SIGNAL_ACTIVE_BUTTON: return std::make_unique<dsm_signalactivebutton_control>(m, o);
    case T::SIGNAL_PREFADER_BUTTON: return std::make_unique<dsm_signalprefaderbutton_control>(m, o);
    case T::SIGNAL_SOLO_BUTTON: return std::make_unique<dsm_signalsolobutton_control>(m, o);
    case T::SIGNAL_PFL_BUTTON: return std::make_unique<dsm_signalpflbutton_control>(m, o);
    case T::SIGNAL_MUTE_BUTTON: return std::make_unique<dsm_signalmutebutton_control>(m, o);
    case T::SIGNAL_PANNING: return std::make_unique<dsm_signalpanning_control>(m, o);
    case T::SIGNAL_EQ_ENABLE_BUTTON: return std::make_unique<dsm_signaleqenablebutton_control>(m, o);
    case T::SUM_VOLUME: return std::make_unique<dsm_sumvolume_control>(m, o);
    case T::CHANNEL_INPUT_SELECTOR: return std::make_unique<dsm_channelinput_control>(m, o);
    case T::FILTER_TYPE_CHOOSER: return std::make_unique<dsm_filtertypechooser_control>(m, o);
    case T::FILTER_GAIN: return std::make_unique<dsm_filtergain_control>(m, o);
    case T::FILTER_Q: return std::make_unique<dsm_filterQ_control>(m, o);
    case T::FILTER_FREQ: return std::make_unique<dsm_filterfreq_control>(m, o);
    case T::FILTER_ENABLE_BUTTON: return std::make_unique<dsm_filterenablebutton_control>(m, o);
    case T::SIGNAL_LEVEL_PREFADER_BUTTON: return std::make_unique<dsm_signallevelprefaderbutton_control>(m, o);
    case T::SUM_LEVEL_PREFADER_BUTTON: return std::make_unique<dsm_sumlevelprefaderbutton_control>(m, o);
    case T::ROUTE_LEVEL_PREFADER_BUTTON: return std::make_unique<dsm_routelevelprefaderbutton_control>(m, o);
    case T::ROUTE_EQ_ENABLE_BUTTON: return std::make_unique<dsm_routeenableeqbutton_control>(m, o);
    case T::CHANNEL_INPUT_DESCRIPTION: return std::make_unique<dsm_channelinputdescription_control>(m, o);
    case T::CHANNEL_NAME: return std::make_unique<dsm_channelname_control>(m, o);
    case T::SUM_DESCRIPTION: return std::make_unique<dsm_sumdescription_control>(m, o);
    case T::SUM_KILL_MUTE_BUTTON: return std::make_unique<dsm_sumkillmutebutton_control>(m, o);
    case T::CHANNEL_INPUT_NAME: return std::make_unique<dsm_channelinputname_control>(m, o);
    case T::ROUTE_INPUT_NAME: return std::make_unique<dsm_routeinputname_control>(m, o);
    case T::ROUTE_INPUT_DESCRIPTION: return std::make_unique<dsm_routeinputdescription_control>(m, o);
    case T::ROUTE_OUTPUT_NAME: return std::make_unique<dsm_routeoutputname_control>(m, o);
    case T::ROUTE_OUTPUT_DESCRIPTION: return std::make_unique<dsm_routeoutputdescription_control>(m, o);
    case T::SUM_NAME: return std::make_unique<dsm_sumname_control>(m, o);
    case T::CHANNEL_DIGITAL_BUTTON: return std::make_unique<dsm_channeldigitalbutton_control>(m, o);
    default: return nullptr;
    }
}

}  // namespace dsm2
