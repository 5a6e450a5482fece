#include "model/dsm_links.h"

#include <vector>

#include "model/dsm_mixer.h"

namespace dsm2 {

namespace {

using T = TCONTROL_TYPE;

const dsm_signal* signal_on(const dsm_channel& c, const dsm_sum& u) {
    for (const dsm_signal* s : c.signals())
        if (&s->sum() == &u) return s;
    return nullptr;
}

void join(dsm_control& c, vca_group& g) {
    c.join(g, g.value);
    g.members.insert(&c);
}

void mutual_unlink(dsm_control& a, dsm_control* b) {
    if (!b) return;
    unlink_controls(a, *b);
    unlink_controls(*b, a);
}

// Couples a control of A's side with B's control of the same type.
void couple(dsm_control& a, dsm_control* b) {
    if (is_vca_type(a.type())) {
        if (b) vca_link(a, *b);
    } else {
        link_controls(a, b);
    }
}

void uncouple(dsm_control& a, dsm_control* b) {
    if (is_vca_type(a.type())) {
        vca_leave(a);
        if (b) vca_leave(*b);
    } else {
        mutual_unlink(a, b);
    }
}

// The channel link's pairs: channel controls, filters first with first (as
// far as the shorter list goes), A's signal on L with B's on L and on R.
template <typename PlainLink, typename SignalLink>
void walk_channel_pairs(dsm_channel& a, dsm_channel& b, dsm_sum& left, dsm_sum& right, PlainLink plain,
                        SignalLink signal) {
    for (const auto& c : a.controls())
        if (is_channel_link_type(c->type())) plain(*c, b.find_control(c->type()));
    const std::size_t n = std::min(a.filters().size(), b.filters().size());
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& c : a.filters()[i]->controls())
            if (is_channel_link_type(c->type())) plain(*c, b.filters()[i]->find_control(c->type()));
    const dsm_signal* a_left = signal_on(a, left);
    const dsm_signal* b_left = signal_on(b, left);
    const dsm_signal* b_right = signal_on(b, right);
    if (!a_left || !b_left || !b_right) return;
    for (const auto& c : a_left->controls()) {
        if (!is_channel_link_type(c->type())) continue;
        signal(*c, b_left->find_control(c->type()));
        signal(*c, b_right->find_control(c->type()));
    }
}

}  // namespace

bool is_channel_link_type(TCONTROL_TYPE t) {
    switch (t) {
    case T::CHANNEL_MUTE_BUTTON:
    case T::SIGNAL_VOLUME:
    case T::SIGNAL_ACTIVE_BUTTON:
    case T::SIGNAL_SOLO_BUTTON:
    case T::SIGNAL_EQ_ENABLE_BUTTON:
    case T::FILTER_TYPE_CHOOSER:
    case T::FILTER_GAIN:
    case T::FILTER_Q:
    case T::FILTER_FREQ:
    case T::FILTER_ENABLE_BUTTON:
    case T::SIGNAL_LEVEL_PREFADER_BUTTON:
    case T::SIGNAL_MUTE_BUTTON:
    case T::CHANNEL_DIGITAL_BUTTON:
        return true;
    default:
        return false;
    }
}

bool is_routing_link_type(TCONTROL_TYPE t) {
    return t == T::ROUTE_VOLUME || t == T::ROUTE_MUTE_BUTTON || t == T::ROUTE_LEVEL_PREFADER_BUTTON ||
           t == T::ROUTE_EQ_ENABLE_BUTTON;
}

bool is_vca_type(TCONTROL_TYPE t) { return t == T::ROUTE_VOLUME || t == T::SIGNAL_VOLUME || t == T::SUM_VOLUME; }

bool link_controls(dsm_control& first, dsm_control* second) {
    if (!second || second->type() != first.type()) return false;
    first.add_link(*second);
    second->add_link(first);
    second->full_set(first.value());
    return true;
}

void unlink_controls(dsm_control& a, dsm_control& b) { a.remove_link(b); }

bool vca_link(dsm_control& first, dsm_control& second) {
    if (!is_vca_type(first.type()) || !is_vca_type(second.type())) return false;
    if (!first.in_group() && !second.in_group()) {
        vca_group& g = first.mixer().new_group();
        join(first, g);
        join(second, g);
    } else if (first.in_group() && !second.in_group()) {
        join(second, *first.group());
    } else if (!first.in_group() && second.in_group()) {
        join(first, *second.group());
    }
    return true;
}

void vca_leave(dsm_control& c) {
    vca_group* g = c.group();
    if (!c.in_group() || !g) return;
    g->members.erase(&c);
    c.leave();
    if (g->members.empty()) c.mixer().delete_group(*g);
}

void vca_propagate(dsm_control& x, float requested) {
    vca_group& g = *x.group();
    g.value = requested - x.own_value_at_join().Ufloat + x.group_value_at_join();
    const std::vector<dsm_control*> members(g.members.begin(), g.members.end());
    for (dsm_control* m : members) {
        if (m == &x) continue;
        const TVALUE v = float_value(g.value - m->group_value_at_join() + m->own_value_at_join().Ufloat);
        m->set_value(v);
        const std::vector<dsm_control*> linked(m->linked().begin(), m->linked().end());
        for (dsm_control* l : linked) l->set_value(v);
    }
}

void link_channels(dsm_channel& a, dsm_channel& b, dsm_sum& left, dsm_sum& right) {
    walk_channel_pairs(
        a, b, left, right, [](dsm_control& x, dsm_control* y) { link_controls(x, y); }, couple);
}

void unlink_channels(dsm_channel& a, dsm_channel& b, dsm_sum& left, dsm_sum& right) {
    walk_channel_pairs(a, b, left, right, mutual_unlink, uncouple);
}

void link_routings(dsm_routing& first, dsm_routing& second) {
    for (const auto& c : first.controls())
        if (is_routing_link_type(c->type())) couple(*c, second.find_control(c->type()));
}

void unlink_routings(dsm_routing& first, dsm_routing& second) {
    for (const auto& c : first.controls())
        if (is_routing_link_type(c->type())) uncouple(*c, second.find_control(c->type()));
}

}  // namespace dsm2
