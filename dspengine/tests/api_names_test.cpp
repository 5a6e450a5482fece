// Name and text tables of the engine's enumerations and internal errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/dsm2_errors.h"
#include "common/dsm2_types.h"

namespace {

TEST(api_names, tables_name_every_value_and_nothing_else) {
    struct name_case {
        const char* (*lookup)(std::int64_t);
        std::int64_t value;
        const char* want;
    };
    auto error = [](std::int64_t v) { return dsm2::error_name(static_cast<std::int32_t>(v)); };
    auto control = [](std::int64_t v) { return dsm2::control_type_name(static_cast<std::uint32_t>(v)); };
    auto event = [](std::int64_t v) { return dsm2::event_name(static_cast<std::uint32_t>(v)); };
    auto text = [](std::int64_t v) { return dsm2::dsp_error_text(static_cast<TDSP_ERROR>(v)); };
    const name_case cases[] = {
        {error, 0, "DSM2_SUCCESS"},
        {error, 1, "__REAL_ERRORS_BEGIN"},
        {error, 7, "DSM2_DSP_EXCEPTION"},
        {error, 21, "DSM2_UNSUPPORTED_ACTION"},
        {error, 24, "__NOTIFICATIONS_END"},
        {error, 25, ""},
        {error, -1, ""},
        {control, 0, "SUM_LEVEL"},
        {control, 23, "FILTER_Q"},
        {control, 41, "CHANNEL_DIGITAL_BUTTON"},
        {control, 42, ""},
        {event, 0, "dsm2_ev_none"},
        {event, 5, "dsm2_ev_pnp_HwUnAvailable"},
        {event, 6, ""},
        {text, 0, ""},
        {text, 1, "caller tries to access an invalid DSP element"},
        {text, 6, "coefficient(s) are out of range"},
        {text, 14, "sum buffer full or no more DSP commands allowed"},
        {text, 15, ""},
    };
    for (const name_case& c : cases) EXPECT_STREQ(c.lookup(c.value), c.want) << c.value;

    // Every value in range has a name, and the tables follow the enumerations.
    for (std::int32_t v = 0; v < result_code_count; ++v) EXPECT_STRNE(dsm2::error_name(v), "") << v;
    for (std::uint32_t v = 0; v < control_type_count; ++v) EXPECT_STRNE(dsm2::control_type_name(v), "") << v;
    for (std::uint32_t v = 1; v <= 14; ++v) EXPECT_STRNE(dsm2::dsp_error_text(static_cast<TDSP_ERROR>(v)), "") << v;
    EXPECT_STREQ(dsm2::error_name(static_cast<std::int32_t>(TDSM2_ERROR::DSM2_INVALID_NUMOF_ELEMENTS)),
                 "DSM2_INVALID_NUMOF_ELEMENTS");
    EXPECT_STREQ(dsm2::control_type_name(static_cast<std::uint32_t>(TCONTROL_TYPE::ROUTE_OUTPUT_DESCRIPTION)),
                 "ROUTE_OUTPUT_DESCRIPTION");
}

TEST(api_names, a_thrown_error_carries_its_code_and_text) {
    try {
        dsm2::raise(TDSP_ERROR::mix_full);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "sum buffer full or no more DSP commands allowed");
        ASSERT_NE(dynamic_cast<const dsm2::dsp_error*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const dsm2::dsp_error&>(e).code(), TDSP_ERROR::mix_full);
        return;
    }
    ADD_FAILURE() << "nothing thrown";
}

}  // namespace
