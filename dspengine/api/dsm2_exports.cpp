// The exports: the common frame (lock the instance, check every handle,
// check the count, do the work, turn internal errors into
// DSM2_DSP_EXCEPTION, unlock) around the model's operations.
#include <cstring>
#include <new>

#include "api/dsm2.h"
#include "common/dsm2_errors.h"
#include "instance/dsm_clients.h"
#include "instance/dsm_instances.h"
#include "model/dsm_links.h"

using dsm2::dsm_channel;
using dsm2::dsm_control;
using dsm2::dsm_mixer;
using dsm2::dsm_routing;
using dsm2::dsm_sum;
using dsm2::element_kind;

namespace {

constexpr std::int32_t code(TDSM2_ERROR e) { return static_cast<std::int32_t>(e); }
constexpr std::int32_t kOk = code(TDSM2_ERROR::DSM2_SUCCESS);
constexpr std::int32_t kDsp = code(TDSM2_ERROR::DSM2_DSP_EXCEPTION);
constexpr std::int32_t kInstance = code(TDSM2_ERROR::DSM2_INVALID_INSTANCE);
constexpr std::int32_t kChannel = code(TDSM2_ERROR::DSM2_INVALID_CHANNEL);
constexpr std::int32_t kSum = code(TDSM2_ERROR::DSM2_INVALID_SUM);
constexpr std::int32_t kFilter = code(TDSM2_ERROR::DSM2_INVALID_FILTER);
constexpr std::int32_t kSignal = code(TDSM2_ERROR::DSM2_INVALID_SIGNAL);
constexpr std::int32_t kRouting = code(TDSM2_ERROR::DSM2_INVALID_ROUTING);
constexpr std::int32_t kControl = code(TDSM2_ERROR::DSM2_INVALID_CONTROL);
constexpr std::int32_t kCount = code(TDSM2_ERROR::DSM2_INVALID_NUMOF_ELEMENTS);
constexpr std::int32_t kUnsupported = code(TDSM2_ERROR::DSM2_UNSUPPORTED_ACTION);

// Runs `work(mixer)` under the instance's lock; its result is the export's.
template <typename F>
std::int32_t with_instance(DSM2_HANDLE instance, F&& work) {
    try {
        dsm2::instance_lock held(instance);
        if (!held) return kInstance;
        try {
            return work(held->mixer());
        } catch (const dsm2::dsp_error& e) {
            (void)dsm2::dsp_error_text(e.code());  // formatted and dropped
            return kDsp;
        }
    } catch (const std::exception&) {
        return kDsp;
    }
}

dsm2::dsm_base* element(const dsm_mixer& m, DSM2_HANDLE h, element_kind kind) {
    dsm2::dsm_base* e = h ? m.find_element(h) : nullptr;
    return e && e->kind() == kind ? e : nullptr;
}
dsm_channel* channel_of(const dsm_mixer& m, DSM2_HANDLE h) {
    return static_cast<dsm_channel*>(element(m, h, element_kind::channel));
}
dsm_routing* routing_of(const dsm_mixer& m, DSM2_HANDLE h) {
    return static_cast<dsm_routing*>(element(m, h, element_kind::routing));
}
dsm_control* control_of(const dsm_mixer& m, DSM2_HANDLE h) { return h ? m.find_control(h) : nullptr; }

// A count export.
template <typename N>
std::int32_t count_of(DSM2_HANDLE instance, std::uint32_t* out, N&& n) {
    return with_instance(instance, [&](dsm_mixer& m) {
        if (!out) return kDsp;
        *out = static_cast<std::uint32_t>(n(m));
        return kOk;
    });
}

// The controls of an element of a kind, or its error.
template <typename Fill>
std::int32_t element_controls(DSM2_HANDLE instance, DSM2_HANDLE h, element_kind kind, std::int32_t error,
                              Fill&& fill) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm2::dsm_base* e = element(m, h, kind);
        if (!e) return error;
        return fill(*e);
    });
}

// Fills `array` from `list` with `put` when the counts agree.
template <typename List, typename Record, typename Put>
std::int32_t fill_list(const List& list, std::uint32_t count, Record* array, Put&& put) {
    if (count != list.size()) return kCount;
    if (count && !array) return kDsp;
    for (std::uint32_t i = 0; i < count; ++i) put(array[i], *list[i]);
    return kOk;
}

std::int32_t control_list(const dsm2::dsm_base& e, std::uint32_t count, TDSM2_CONTROL_DESCRIPTOR* array) {
    return fill_list(e.controls(), count, array, [](TDSM2_CONTROL_DESCRIPTOR& d, const dsm_control& c) {
        d.id = c.handle();
        d.typ = c.type();
    });
}

// The stereo pairs of the mixer's sums, in list order; 21 when a right sum
// has no left one pending (pairs before it were handled).
template <typename F>
std::int32_t for_each_pair(dsm_mixer& m, F&& f) {
    dsm_sum* left = nullptr;
    dsm_sum* right = nullptr;
    for (const auto& s : m.sums()) {
        if (s->side() == TPANNING::LEFT) {
            left = s.get();
            right = nullptr;
        } else if (s->side() == TPANNING::RIGHT) {
            if (!left) return kUnsupported;
            right = s.get();
        }
        if (left && right) {
            f(*left, *right);
            left = right = nullptr;
        }
    }
    return kOk;
}

template <typename Get>
std::int32_t read_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value, Get&& get) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* c = control_of(m, control);
        if (!c) return kControl;
        if (!value) return kDsp;
        *value = get(*c);
        return kOk;
    });
}

}  // namespace

extern "C" {

std::int32_t dsm2_wrapper_init(std::uint32_t product_code) {
    if (product_code == 0) {
        for (std::uint32_t c : dsm2::engine_models()) dsm2::accept_product(c);
        return dsm2_wrapper_init_multifiltered(nullptr, 0);
    }
    return dsm2_wrapper_init_multifiltered(&product_code, 1);
}

std::int32_t dsm2_wrapper_init_multifiltered(const std::uint32_t* product_codes, std::int32_t count) {
    if (count > 0 && !product_codes) return code(TDSM2_ERROR::DSM2_INIT_PID_UNSUPPORTED);
    // Each code names one model; 0 is no model here (only the single form
    // takes it for all).
    for (std::int32_t i = 0; i < count; ++i)
        if (!dsm2::accept_product(product_codes[i])) return code(TDSM2_ERROR::DSM2_INIT_PID_UNSUPPORTED);
    DWORD version = 0x101;
    if (dcif_Init(&version) != DCIF_OK) return code(TDSM2_ERROR::DSM2_INIT_FAILED);
    dsm2::dsm_clients().set_replay_source([] { return dsm2::dsm_instances().replay(); });
    if (dcif_RegisterCallback(dsm2::dsm_core_event, nullptr, 1) != DCIF_OK) return code(TDSM2_ERROR::DSM2_INIT_FAILED);
    return kOk;
}

std::int32_t dsm2_wrapper_done() {
    dsm2::dsm_clients().clear();
    // The handler goes first, so that no card event builds an instance
    // after the release below.
    dcif_UnregisterCallback(dsm2::dsm_core_event, nullptr);
    dsm2::dsm_instances().release_all();
    dsm2::forget_cards();
    dcif_Done();
    return kOk;
}

std::int32_t dsm2_instance_start(DSM2_HANDLE instance) {
    dsm2::instance_lock held(instance);
    if (!held) return kInstance;
    held->restore_block();
    return kOk;
}

std::int32_t dsm2_RegisterCallback(TDSM2_CALLBACK callback, std::uint32_t user_value) {
    if (!callback) return code(TDSM2_ERROR::DSM2_REG_CB_ERROR);
    return code(dsm2::dsm_clients().register_client(callback, user_value));
}

std::int32_t dsm2_UnregisterCallback(TDSM2_CALLBACK callback, std::uint32_t user_value) {
    return code(dsm2::dsm_clients().unregister_client(callback, user_value));
}

// ---------------------------------------------------------------- counts

std::int32_t dsm2_get_numof_inputs(DSM2_HANDLE instance, std::uint32_t* out) {
    return count_of(instance, out, [](dsm_mixer& m) { return m.inputs().size(); });
}
std::int32_t dsm2_get_numof_outputs(DSM2_HANDLE instance, std::uint32_t* out) {
    return count_of(instance, out, [](dsm_mixer& m) { return m.outputs().size(); });
}
std::int32_t dsm2_get_numof_channels(DSM2_HANDLE instance, std::uint32_t* out) {
    return count_of(instance, out, [](dsm_mixer& m) { return m.channels().size(); });
}
std::int32_t dsm2_get_numof_sums(DSM2_HANDLE instance, std::uint32_t* out) {
    return count_of(instance, out, [](dsm_mixer& m) { return m.sums().size(); });
}
std::int32_t dsm2_get_numof_routings(DSM2_HANDLE instance, std::uint32_t* out) {
    return count_of(instance, out, [](dsm_mixer& m) { return m.routings().size(); });
}

std::int32_t dsm2_get_numof_filters(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t* out) {
    return element_controls(instance, channel, element_kind::channel, kChannel, [&](dsm2::dsm_base& e) {
        if (!out) return kDsp;
        *out = static_cast<std::uint32_t>(static_cast<dsm_channel&>(e).filters().size());
        return kOk;
    });
}
std::int32_t dsm2_get_numof_signals(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t* out) {
    return element_controls(instance, sum, element_kind::sum, kSum, [&](dsm2::dsm_base& e) {
        if (!out) return kDsp;
        *out = static_cast<std::uint32_t>(static_cast<dsm_sum&>(e).signals().size());
        return kOk;
    });
}

namespace {
std::int32_t numof_controls(DSM2_HANDLE instance, DSM2_HANDLE h, element_kind kind, std::int32_t error,
                            std::uint32_t* out) {
    return element_controls(instance, h, kind, error, [&](dsm2::dsm_base& e) {
        if (!out) return kDsp;
        *out = static_cast<std::uint32_t>(e.controls().size());
        return kOk;
    });
}
std::int32_t controls(DSM2_HANDLE instance, DSM2_HANDLE h, element_kind kind, std::int32_t error, std::uint32_t count,
                      TDSM2_CONTROL_DESCRIPTOR* array) {
    return element_controls(instance, h, kind, error,
                            [&](dsm2::dsm_base& e) { return control_list(e, count, array); });
}
}  // namespace

std::int32_t dsm2_get_numof_channel_controls(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t* out) {
    return numof_controls(instance, channel, element_kind::channel, kChannel, out);
}
std::int32_t dsm2_get_numof_filter_controls(DSM2_HANDLE instance, DSM2_HANDLE filter, std::uint32_t* out) {
    return numof_controls(instance, filter, element_kind::filter, kFilter, out);
}
std::int32_t dsm2_get_numof_signal_controls(DSM2_HANDLE instance, DSM2_HANDLE signal, std::uint32_t* out) {
    return numof_controls(instance, signal, element_kind::signal, kSignal, out);
}
std::int32_t dsm2_get_numof_sum_controls(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t* out) {
    return numof_controls(instance, sum, element_kind::sum, kSum, out);
}
std::int32_t dsm2_get_numof_routing_controls(DSM2_HANDLE instance, DSM2_HANDLE routing, std::uint32_t* out) {
    return numof_controls(instance, routing, element_kind::routing, kRouting, out);
}

// ---------------------------------------------------------------- lists

std::int32_t dsm2_get_inputs(DSM2_HANDLE instance, std::uint32_t count, TDSM2_INPUT_DESCRIPTOR* array) {
    return with_instance(instance, [&](dsm_mixer& m) {
        return fill_list(m.inputs(), count, array, [](TDSM2_INPUT_DESCRIPTOR& d, const dsm2::dsm_input& in) {
            d.id = in.handle;
            d.typ = in.kind;
            std::memset(&d.name, 0, sizeof d.name);
            std::strncpy(d.name.Ustring, in.name.c_str(), tvalue_text_chars);
        });
    });
}
std::int32_t dsm2_get_outputs(DSM2_HANDLE instance, std::uint32_t count, TDSM2_OUTPUT_DESCRIPTOR* array) {
    return with_instance(instance, [&](dsm_mixer& m) {
        return fill_list(m.outputs(), count, array, [](TDSM2_OUTPUT_DESCRIPTOR& d, const dsm2::dsm_output& out) {
            d.id = out.handle;
            d.typ = out.kind;
            d.default_source = out.default_source;
        });
    });
}
std::int32_t dsm2_get_channels(DSM2_HANDLE instance, std::uint32_t count, TDSM2_CHANNEL_DESCRIPTOR* array) {
    return with_instance(instance, [&](dsm_mixer& m) {
        return fill_list(m.channels(), count, array,
                         [](TDSM2_CHANNEL_DESCRIPTOR& d, const dsm_channel& c) { d.id = c.handle(); });
    });
}
std::int32_t dsm2_get_sums(DSM2_HANDLE instance, std::uint32_t count, TDSM2_SUM_DESCRIPTOR* array) {
    return with_instance(instance, [&](dsm_mixer& m) {
        return fill_list(m.sums(), count, array, [](TDSM2_SUM_DESCRIPTOR& d, const dsm_sum& s) {
            d.id = s.handle();
            d.typ = s.type();
            d.panning = s.side();
        });
    });
}
std::int32_t dsm2_get_routings(DSM2_HANDLE instance, std::uint32_t count, TDSM2_ROUTING_DESCRIPTOR* array) {
    return with_instance(instance, [&](dsm_mixer& m) {
        return fill_list(m.routings(), count, array, [](TDSM2_ROUTING_DESCRIPTOR& d, const dsm_routing& r) {
            d.id = r.handle();
            d.typ = r.output().kind;
        });
    });
}
std::int32_t dsm2_get_filters(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t count,
                              TDSM2_FILTER_DESCRIPTOR* array) {
    return element_controls(instance, channel, element_kind::channel, kChannel, [&](dsm2::dsm_base& e) {
        return fill_list(static_cast<dsm_channel&>(e).filters(), count, array,
                         [](TDSM2_FILTER_DESCRIPTOR& d, const dsm2::dsm_filter& f) { d.id = f.handle(); });
    });
}
std::int32_t dsm2_get_signals(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t count,
                              TDSM2_SIGNAL_DESCRIPTOR* array) {
    return element_controls(instance, sum, element_kind::sum, kSum, [&](dsm2::dsm_base& e) {
        return fill_list(static_cast<dsm_sum&>(e).signals(), count, array,
                         [](TDSM2_SIGNAL_DESCRIPTOR& d, const dsm2::dsm_signal& s) { d.id = s.handle(); });
    });
}
std::int32_t dsm2_get_channel_controls(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t count,
                                       TDSM2_CONTROL_DESCRIPTOR* array) {
    return controls(instance, channel, element_kind::channel, kChannel, count, array);
}
std::int32_t dsm2_get_filter_controls(DSM2_HANDLE instance, DSM2_HANDLE filter, std::uint32_t count,
                                      TDSM2_CONTROL_DESCRIPTOR* array) {
    return controls(instance, filter, element_kind::filter, kFilter, count, array);
}
std::int32_t dsm2_get_signal_controls(DSM2_HANDLE instance, DSM2_HANDLE signal, std::uint32_t count,
                                      TDSM2_CONTROL_DESCRIPTOR* array) {
    return controls(instance, signal, element_kind::signal, kSignal, count, array);
}
std::int32_t dsm2_get_sum_controls(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t count,
                                   TDSM2_CONTROL_DESCRIPTOR* array) {
    return controls(instance, sum, element_kind::sum, kSum, count, array);
}
std::int32_t dsm2_get_routing_controls(DSM2_HANDLE instance, DSM2_HANDLE routing, std::uint32_t count,
                                       TDSM2_CONTROL_DESCRIPTOR* array) {
    return controls(instance, routing, element_kind::routing, kRouting, count, array);
}

// ---------------------------------------------------------------- controls

std::int32_t dsm2_update_levels(DSM2_HANDLE instance) {
    return with_instance(instance, [](dsm_mixer& m) {
        m.mix().update_levels();
        return kOk;
    });
}

std::int32_t dsm2_get_control_type(DSM2_HANDLE instance, DSM2_HANDLE control, std::uint32_t* out) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* c = control_of(m, control);
        if (!c) return kControl;
        if (!out) return kDsp;
        *out = static_cast<std::uint32_t>(c->type());
        return kOk;
    });
}
std::int32_t dsm2_get_control_min_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value) {
    return read_value(instance, control, value, [](const dsm_control& c) { return c.minimum(); });
}
std::int32_t dsm2_get_control_max_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value) {
    return read_value(instance, control, value, [](const dsm_control& c) { return c.maximum(); });
}
std::int32_t dsm2_get_control_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value) {
    return read_value(instance, control, value, [](const dsm_control& c) { return c.get_value(); });
}

std::int32_t dsm2_set_control_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE value) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* c = control_of(m, control);
        if (!c) return kControl;
        c->full_set(value);
        return kOk;
    });
}

std::int32_t dsm2_set_control_client_ref(DSM2_HANDLE instance, DSM2_HANDLE control, std::uint32_t reference) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* c = control_of(m, control);
        if (!c) return kControl;
        c->set_client_ref(reference);
        return kOk;
    });
}

std::int32_t dsm2_link_controls(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* ca = control_of(m, a);
        if (!ca) return kControl;
        dsm_control* cb = control_of(m, b);
        if (!cb) return kControl;
        if (ca == cb) return kUnsupported;
        return dsm2::link_controls(*ca, cb) ? kOk : kUnsupported;
    });
}

std::int32_t dsm2_link_vca_controls(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* ca = control_of(m, a);
        if (!ca) return kControl;
        dsm_control* cb = control_of(m, b);
        if (!cb) return kControl;
        if (ca == cb) return kUnsupported;
        return dsm2::vca_link(*ca, *cb) ? kOk : kUnsupported;
    });
}

std::int32_t dsm2_unlink_vca_control(DSM2_HANDLE instance, DSM2_HANDLE control) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_control* c = control_of(m, control);
        if (!c) return kControl;
        dsm2::vca_leave(*c);
        return kOk;
    });
}

std::int32_t dsm2_link_channels(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_channel* ca = channel_of(m, a);
        if (!ca) return kChannel;
        dsm_channel* cb = channel_of(m, b);
        if (!cb) return kChannel;
        if (ca == cb) return kUnsupported;
        return for_each_pair(m, [&](dsm_sum& l, dsm_sum& r) { dsm2::link_channels(*ca, *cb, l, r); });
    });
}

std::int32_t dsm2_unlink_channels(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_channel* ca = channel_of(m, a);
        if (!ca) return kChannel;
        dsm_channel* cb = channel_of(m, b);
        if (!cb) return kChannel;
        if (ca == cb) return kUnsupported;
        return for_each_pair(m, [&](dsm_sum& l, dsm_sum& r) {
            dsm2::unlink_channels(*ca, *cb, l, r);
            dsm2::unlink_channels(*cb, *ca, l, r);
        });
    });
}

std::int32_t dsm2_link_routings(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_routing* ra = routing_of(m, a);
        if (!ra) return kRouting;
        dsm_routing* rb = routing_of(m, b);
        if (!rb) return kRouting;
        if (ra == rb) return kUnsupported;
        dsm2::link_routings(*ra, *rb);
        return kOk;
    });
}

std::int32_t dsm2_unlink_routings(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b) {
    return with_instance(instance, [&](dsm_mixer& m) {
        dsm_routing* ra = routing_of(m, a);
        if (!ra) return kRouting;
        dsm_routing* rb = routing_of(m, b);
        if (!rb) return kRouting;
        if (ra == rb) return kUnsupported;
        dsm2::unlink_routings(*ra, *rb);
        return kOk;
    });
}

}  // extern "C"
