// The engine's exported functions. Every one returns a TDSM2_ERROR value;
// engine objects cross as DSM2_HANDLE, values as TVALUE. Any export may be
// called from any thread; an instance's exports are serialised by its lock.
//
//   dsm2_wrapper_init(0);                       // every model
//   dsm2_RegisterCallback(OnEvent, 0);          // present instances replayed (event 1)
//   ... OnEvent(0, card, dsm2_ev_pnp_AddHw, info): dsm2_instance_start(info.instance.instance)
//   dsm2_get_numof_channels(instance, &n); ...
//   dsm2_UnregisterCallback(OnEvent, 0);
//   dsm2_wrapper_done();
//
// A null pointer where an export writes or reads a record is refused with
// DSM2_DSP_EXCEPTION after the handles were checked (a list export with a
// count of 0 needs no array); linking an element or control with itself is
// refused with DSM2_UNSUPPORTED_ACTION; a null callback is refused with
// DSM2_REG_CB_ERROR.
#pragma once

#include <cstdint>

#include "common/dsm2_types.h"

#if defined(_WIN32)
#define DSM2_EXPORT __declspec(dllexport)
#else
#define DSM2_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

DSM2_EXPORT std::int32_t dsm2_wrapper_init(std::uint32_t product_code);
DSM2_EXPORT std::int32_t dsm2_wrapper_init_multifiltered(const std::uint32_t* product_codes, std::int32_t count);
DSM2_EXPORT std::int32_t dsm2_wrapper_done();
DSM2_EXPORT std::int32_t dsm2_instance_start(DSM2_HANDLE instance);
DSM2_EXPORT std::int32_t dsm2_RegisterCallback(TDSM2_CALLBACK callback, std::uint32_t user_value);
DSM2_EXPORT std::int32_t dsm2_UnregisterCallback(TDSM2_CALLBACK callback, std::uint32_t user_value);

DSM2_EXPORT std::int32_t dsm2_get_numof_inputs(DSM2_HANDLE instance, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_outputs(DSM2_HANDLE instance, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_channels(DSM2_HANDLE instance, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_sums(DSM2_HANDLE instance, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_routings(DSM2_HANDLE instance, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_filters(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_signals(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_channel_controls(DSM2_HANDLE instance, DSM2_HANDLE channel,
                                                          std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_filter_controls(DSM2_HANDLE instance, DSM2_HANDLE filter, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_signal_controls(DSM2_HANDLE instance, DSM2_HANDLE signal, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_sum_controls(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_numof_routing_controls(DSM2_HANDLE instance, DSM2_HANDLE routing,
                                                          std::uint32_t* out);

DSM2_EXPORT std::int32_t dsm2_get_inputs(DSM2_HANDLE instance, std::uint32_t count, TDSM2_INPUT_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_outputs(DSM2_HANDLE instance, std::uint32_t count, TDSM2_OUTPUT_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_channels(DSM2_HANDLE instance, std::uint32_t count, TDSM2_CHANNEL_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_sums(DSM2_HANDLE instance, std::uint32_t count, TDSM2_SUM_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_routings(DSM2_HANDLE instance, std::uint32_t count, TDSM2_ROUTING_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_filters(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t count,
                                          TDSM2_FILTER_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_signals(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t count,
                                          TDSM2_SIGNAL_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_channel_controls(DSM2_HANDLE instance, DSM2_HANDLE channel, std::uint32_t count,
                                                   TDSM2_CONTROL_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_filter_controls(DSM2_HANDLE instance, DSM2_HANDLE filter, std::uint32_t count,
                                                  TDSM2_CONTROL_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_signal_controls(DSM2_HANDLE instance, DSM2_HANDLE signal, std::uint32_t count,
                                                  TDSM2_CONTROL_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_sum_controls(DSM2_HANDLE instance, DSM2_HANDLE sum, std::uint32_t count,
                                               TDSM2_CONTROL_DESCRIPTOR* array);
DSM2_EXPORT std::int32_t dsm2_get_routing_controls(DSM2_HANDLE instance, DSM2_HANDLE routing, std::uint32_t count,
                                                   TDSM2_CONTROL_DESCRIPTOR* array);

DSM2_EXPORT std::int32_t dsm2_update_levels(DSM2_HANDLE instance);
DSM2_EXPORT std::int32_t dsm2_get_control_type(DSM2_HANDLE instance, DSM2_HANDLE control, std::uint32_t* out);
DSM2_EXPORT std::int32_t dsm2_get_control_min_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value);
DSM2_EXPORT std::int32_t dsm2_get_control_max_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value);
DSM2_EXPORT std::int32_t dsm2_get_control_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE* value);
DSM2_EXPORT std::int32_t dsm2_set_control_value(DSM2_HANDLE instance, DSM2_HANDLE control, TVALUE value);
DSM2_EXPORT std::int32_t dsm2_set_control_client_ref(DSM2_HANDLE instance, DSM2_HANDLE control,
                                                     std::uint32_t reference);
DSM2_EXPORT std::int32_t dsm2_link_controls(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b);
DSM2_EXPORT std::int32_t dsm2_link_vca_controls(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b);
DSM2_EXPORT std::int32_t dsm2_unlink_vca_control(DSM2_HANDLE instance, DSM2_HANDLE control);
DSM2_EXPORT std::int32_t dsm2_link_channels(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b);
DSM2_EXPORT std::int32_t dsm2_unlink_channels(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b);
DSM2_EXPORT std::int32_t dsm2_link_routings(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b);
DSM2_EXPORT std::int32_t dsm2_unlink_routings(DSM2_HANDLE instance, DSM2_HANDLE a, DSM2_HANDLE b);

}  // extern "C"
