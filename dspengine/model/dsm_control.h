// The base of every control of the mixer model: a type id, a 32-byte value
// with its maximum and minimum, the links to other controls, the observers
// called after each change, and the VCA membership of volume controls.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/dsm2_types.h"

namespace dsm2 {

class dsm_mixer;
class dsm_channel;
class dsm_filter;
class dsm_signal;
class dsm_sum;
class dsm_routing;
class dsm_control;
struct vca_group;

// How a type reads its TVALUE.
enum class value_kind : std::uint8_t { boolean, real, integer, id, filter_type, text, level };

// Orders linked sets and VCA groups by control handle (creation order).
struct by_handle {
    bool operator()(const dsm_control* a, const dsm_control* b) const;
};
using control_set = std::set<dsm_control*, by_handle>;

// The elements a control belongs to (only those of its type are set).
struct control_owners {
    dsm_channel* channel = nullptr;
    dsm_filter* filter = nullptr;
    dsm_signal* signal = nullptr;
    dsm_sum* sum = nullptr;
    dsm_routing* routing = nullptr;
};

class dsm_control {
public:
    struct observer {
        void (*callback)(void* user, dsm_control& control);
        void* user;
    };

    dsm_control(const dsm_control&) = delete;
    dsm_control& operator=(const dsm_control&) = delete;
    virtual ~dsm_control() = default;

    // Applies a value to this control alone: normalise (Booleans to 0 or 1,
    // texts to at most 29 characters and zeros), limit, compare with the
    // stored value, store, update the model and the DSP, notify observers.
    virtual void set_value(const TVALUE& value);
    // The value as the control reports it. Level controls compute theirs
    // from the last filtered meter block; that read raises TDSP_ERROR 9 when
    // the path's mixer command is missing and 1 for a routing without a
    // source, which the export reports as DSM2_DSP_EXCEPTION.
    virtual TVALUE get_value() const { return value_; }
    // The set a client makes: this control, then each linked control with
    // the same value, then the members of its VCA group.
    void full_set(const TVALUE& value);
    // The value right after creation, before the notifier is attached.
    virtual void initialise(const TVALUE& value) { set_value(value); }

    DSM2_HANDLE handle() const { return handle_; }
    TCONTROL_TYPE type() const { return type_; }
    value_kind kind() const { return kind_; }
    const TVALUE& value() const { return value_; }
    const TVALUE& maximum() const { return max_; }
    const TVALUE& minimum() const { return min_; }
    std::uint32_t client_ref() const { return client_ref_; }
    void set_client_ref(std::uint32_t ref) { client_ref_ = ref; }
    const control_owners& owners() const { return owners_; }
    dsm_mixer& mixer() const { return mixer_; }
    bool is_volume() const { return volume_; }
    // The factor a volume control contributes to gain products (1 otherwise).
    virtual float linear_factor() const { return 1.0f; }

    void add_observer(const observer& o) { observers_.push_back(o); }
    // Calls every observer in list order.
    void notify();
    // Stores a value the engine maintains and notifies, with no set and no
    // DSP write; `only_if_changed` skips both for an equal value.
    void store_and_notify(const TVALUE& value, bool only_if_changed = false);

    // Links (the linking layer).
    const control_set& linked() const { return linked_; }
    bool is_linked() const { return linked_flag_; }
    void add_link(dsm_control& other) {
        linked_.insert(&other);
        linked_flag_ = true;
    }
    void remove_link(dsm_control& other) {
        linked_.erase(&other);
        linked_flag_ = !linked_.empty();
    }

    // VCA membership.
    bool in_group() const { return in_group_; }
    vca_group* group() const { return group_; }
    const TVALUE& own_value_at_join() const { return own_at_join_; }
    float group_value_at_join() const { return group_at_join_; }
    void join(vca_group& group, float group_value) {
        in_group_ = true;
        group_ = &group;
        group_at_join_ = group_value;
        own_at_join_ = value_;
    }
    void leave() {
        in_group_ = false;
        group_ = nullptr;
    }

    // The value normalised for this control's kind.
    TVALUE normalised(const TVALUE& value) const;
    // Normalised and limited to minimum .. maximum.
    TVALUE limited(const TVALUE& value) const;
    bool equal(const TVALUE& a, const TVALUE& b) const;

protected:
    dsm_control(dsm_mixer& mixer, TCONTROL_TYPE type, value_kind kind, const control_owners& owners,
                bool volume = false);
    void float_limits(float max, float min);
    void integer_limits(std::int32_t max, std::int32_t min);
    // A value forced by the model's state (digital mode, sum sources).
    virtual TVALUE forced(const TVALUE& value) const { return value; }
    // Updates the model and the DSP after the value was stored.
    virtual void apply() {}

    TVALUE value_ = tvalue_zero();

private:
    dsm_mixer& mixer_;
    control_owners owners_;
    control_set linked_;
    bool linked_flag_ = false;
    TCONTROL_TYPE type_;
    value_kind kind_;
    bool volume_;
    bool has_limits_ = false;
    TVALUE max_ = tvalue_zero();
    TVALUE min_ = tvalue_zero();
    std::uint32_t client_ref_ = 0;
    std::vector<observer> observers_;
    bool in_group_ = false;
    TVALUE own_at_join_ = tvalue_zero();
    float group_at_join_ = 0.0f;
    vca_group* group_ = nullptr;
    DSM2_HANDLE handle_;
};

// Value helpers.
TVALUE bool_value(bool b);
TVALUE float_value(float f);
TVALUE int_value(std::int32_t i);
TVALUE id_value(DSM2_HANDLE id);
TVALUE filter_type_value(TBIQUAD_TYPE t);
TVALUE text_value(const char* text);
inline bool is_true(const TVALUE& v) { return v.Ubool != 0; }

// The control of `type` that an element creates, or nullptr for a type the
// model never creates (5, 8 and unknown ids).
std::unique_ptr<dsm_control> make_control(TCONTROL_TYPE type, dsm_mixer& mixer, const control_owners& owners);

}  // namespace dsm2
