// The exports' result codes: every export with bad handles, null pointers,
// wrong counts and out-of-range values, on a live instance.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "api/dsm2.h"
#include "instance/dsm_instances.h"
#include "maps/io_maps.h"
#include "support/engine_machine.h"

namespace {

using E = TDSM2_EVENT;
using T = TCONTROL_TYPE;

// Brings up one live instance on a card in slot 0 and keeps a handle of each kind from it:
// channel, sum, routing, filter, signal and control. The tests need real handles of the wrong
// kind, not just invalid numbers, to see that each export checks what a handle stands for.
class exports : public dsm2::testing::engine_machine {
protected:
    // Each list is read in two steps, the count and then an array of exactly that length, because
    // the list exports refuse a count that differs from the real one with 20. A fatal failure here
    // makes gtest skip the test body, so the tests can rely on the handles.
    void SetUp() override {
        plug(0, 0x4982);
        init();
        c_ = client();
        mode(0, 3);
        h_ = added(c_);
        ASSERT_NE(h_, 0u);
        std::uint32_t n = 0;
        ASSERT_EQ(dsm2_get_numof_channels(h_, &n), 0);
        std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(n);
        ASSERT_EQ(dsm2_get_channels(h_, n, ch.data()), 0);
        channel_ = ch[0].id;
        ASSERT_EQ(dsm2_get_numof_sums(h_, &n), 0);
        std::vector<TDSM2_SUM_DESCRIPTOR> su(n);
        ASSERT_EQ(dsm2_get_sums(h_, n, su.data()), 0);
        sum_ = su[0].id;
        ASSERT_EQ(dsm2_get_numof_routings(h_, &n), 0);
        std::vector<TDSM2_ROUTING_DESCRIPTOR> ro(n);
        ASSERT_EQ(dsm2_get_routings(h_, n, ro.data()), 0);
        routing_ = ro[0].id;
        // The link tests need a second routing, so the model plugged in must have at least two.
        routing2_ = ro[1].id;
        // No count call for this list: the array has four entries and four is passed as the count.
        TDSM2_FILTER_DESCRIPTOR f[4];
        ASSERT_EQ(dsm2_get_filters(h_, channel_, 4, f), 0);
        filter_ = f[0].id;
        // The starting length has no effect; resize(n) sets the real one before the array is
        // handed over.
        std::vector<TDSM2_SIGNAL_DESCRIPTOR> si(ch.size());
        // Signals belong to a sum, so the sum's handle is the parent here; a channel's handle
        // would give 10.
        ASSERT_EQ(dsm2_get_numof_signals(h_, sum_, &n), 0);
        si.resize(n);
        ASSERT_EQ(dsm2_get_signals(h_, sum_, n, si.data()), 0);
        signal_ = si[0].id;
        control_ = control(channel_, T::CHANNEL_GAIN);
    }
    // Finds a channel's control by type and returns the first match. A channel without one gives
    // 0, which the control exports refuse with 14, so a failed search shows up at the next call.
    // The checks are EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns a handle.
    DSM2_HANDLE control(DSM2_HANDLE channel, T type) {
        std::uint32_t n = 0;
        EXPECT_EQ(dsm2_get_numof_channel_controls(h_, channel, &n), 0);
        std::vector<TDSM2_CONTROL_DESCRIPTOR> list(n);
        EXPECT_EQ(dsm2_get_channel_controls(h_, channel, n, list.data()), 0);
        for (auto& d : list)
            if (d.typ == type) return d.id;
        return 0;
    }

    // The user number the recorder's callback is registered under; the "register twice" row needs
    // it to repeat an existing registration.
    std::uint32_t c_ = 0;
    // Zero until SetUp fills them, and zero is refused as a handle of any kind the rows try: 8 as
    // an instance, 9 as a channel, 13 as a routing, 14 as a control.
    DSM2_HANDLE h_ = 0, channel_ = 0, sum_ = 0, routing_ = 0, routing2_ = 0, filter_ = 0, signal_ = 0, control_ = 0;
};

TEST_F(exports, bad_handles_nulls_and_counts_give_their_result_codes) {
    // Shared by the rows through capture by reference. Nothing checks what ends up in it, since
    // the rows compare result codes alone.
    std::uint32_t out = 0;
    TVALUE v = tvalue_zero();
    // Two entries each, on purpose smaller than the real lists: this model has at least four
    // channels (the next test uses ch[3]). A row passing n + 1 or n - 1 with chd therefore depends
    // on the engine refusing the count before it writes; a partial fill would run past the array.
    TDSM2_CONTROL_DESCRIPTOR cd[2];
    TDSM2_CHANNEL_DESCRIPTOR chd[2];
    // A non-zero handle that belongs to nothing, so the rows cover an unknown handle as well as
    // zero.
    const DSM2_HANDLE bogus = 0x7FFFFFF0;
    // The call is stored and run later in the loop, so the table can be built without touching the
    // engine. std::function is needed because each lambda has its own type.
    struct row {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t want;
    };
    // The code tells which kind of handle was expected, not which was given: 8 instance, 9
    // channel, 10 sum, 11 filter, 12 signal, 13 routing, 14 control. So a sum passed where a
    // channel belongs gives 9, and a channel passed where a sum belongs gives 10.
    const DSM2_HANDLE h = h_, ch = channel_, su = sum_, ro = routing_, fi = filter_, si = signal_, co = control_;
    // The rows also fix the order of the checks. A bogus instance with count 0 and a null array
    // gives 8, so the instance comes first; a filter passed as a channel with a null array gives
    // 9, so the parent handle comes before the pointer; count 0 with a null array gives 20, so the
    // count comes before the pointer too. Code 7 for a null array needs valid handles and the
    // right count.
    const row rows[] = {
        {"start 0", [&] { return dsm2_instance_start(0); }, 8},
        {"start bogus", [&] { return dsm2_instance_start(bogus); }, 8},
        {"inputs 0", [&] { return dsm2_get_numof_inputs(0, &out); }, 8},
        {"outputs bogus", [&] { return dsm2_get_numof_outputs(bogus, &out); }, 8},
        {"channel handle of an element handle", [&] { return dsm2_get_numof_channels(ch, &out); }, 8},
        {"sums null", [&] { return dsm2_get_numof_sums(h, nullptr); }, 7},
        {"routings null", [&] { return dsm2_get_numof_routings(h, nullptr); }, 7},
        {"filters of a sum", [&] { return dsm2_get_numof_filters(h, su, &out); }, 9},
        {"filters of 0", [&] { return dsm2_get_numof_filters(h, 0, &out); }, 9},
        {"signals of a channel", [&] { return dsm2_get_numof_signals(h, ch, &out); }, 10},
        {"channel controls of a routing", [&] { return dsm2_get_numof_channel_controls(h, ro, &out); }, 9},
        {"filter controls of a channel", [&] { return dsm2_get_numof_filter_controls(h, ch, &out); }, 11},
        {"signal controls of a filter", [&] { return dsm2_get_numof_signal_controls(h, fi, &out); }, 12},
        {"sum controls of a signal", [&] { return dsm2_get_numof_sum_controls(h, si, &out); }, 10},
        {"routing controls of a control", [&] { return dsm2_get_numof_routing_controls(h, co, &out); }, 13},
        {"channels one too many", [&] {
             // The count must match exactly: a larger array is refused, not filled with the n
             // entries that exist.
             std::uint32_t n = 0;
             dsm2_get_numof_channels(h, &n);
             return dsm2_get_channels(h, n + 1, chd);
         }, 20},
        {"channels one too few", [&] {
             // A shorter array is refused as well; there is no partial list.
             std::uint32_t n = 0;
             dsm2_get_numof_channels(h, &n);
             return dsm2_get_channels(h, n - 1, chd);
         }, 20},
        {"channels null array", [&] {
             // The right count is needed here, or the call would stop at 20 before looking at the
             // pointer.
             std::uint32_t n = 0;
             dsm2_get_numof_channels(h, &n);
             return dsm2_get_channels(h, n, nullptr);
         }, 7},
        {"inputs count 0", [&] { return dsm2_get_inputs(h, 0, nullptr); }, 20},
        {"outputs bogus", [&] { return dsm2_get_outputs(bogus, 0, nullptr); }, 8},
        {"sums wrong count", [&] { return dsm2_get_sums(h, 1, nullptr); }, 20},
        {"routings wrong count", [&] { return dsm2_get_routings(h, 0, nullptr); }, 20},
        {"filters of a filter", [&] { return dsm2_get_filters(h, fi, 4, nullptr); }, 9},
        {"signals of a routing", [&] { return dsm2_get_signals(h, ro, 1, nullptr); }, 10},
        {"channel controls wrong count", [&] { return dsm2_get_channel_controls(h, ch, 2, cd); }, 20},
        {"filter controls of a sum", [&] { return dsm2_get_filter_controls(h, su, 2, cd); }, 11},
        {"signal controls of a channel", [&] { return dsm2_get_signal_controls(h, ch, 2, cd); }, 12},
        {"sum controls of a routing", [&] { return dsm2_get_sum_controls(h, ro, 2, cd); }, 10},
        {"routing controls of a sum", [&] { return dsm2_get_routing_controls(h, su, 2, cd); }, 13},
        {"levels bogus", [&] { return dsm2_update_levels(bogus); }, 8},
        {"type of a channel", [&] { return dsm2_get_control_type(h, ch, &out); }, 14},
        {"type null", [&] { return dsm2_get_control_type(h, co, nullptr); }, 7},
        {"min of 0", [&] { return dsm2_get_control_min_value(h, 0, &v); }, 14},
        {"max null", [&] { return dsm2_get_control_max_value(h, co, nullptr); }, 7},
        {"value null", [&] { return dsm2_get_control_value(h, co, nullptr); }, 7},
        {"set a sum", [&] { return dsm2_set_control_value(h, su, v); }, 14},
        {"set on a bogus instance", [&] { return dsm2_set_control_value(bogus, co, v); }, 8},
        {"client ref of a filter", [&] { return dsm2_set_control_client_ref(h, fi, 1); }, 14},
        {"link with 0", [&] { return dsm2_link_controls(h, co, 0); }, 14},
        {"link with itself", [&] { return dsm2_link_controls(h, co, co); }, 21},
        {"vca with a channel", [&] { return dsm2_link_vca_controls(h, ch, co); }, 14},
        {"vca of a gain", [&] { return dsm2_link_vca_controls(h, co, co + 0); }, 21},
        {"unlink vca of nothing", [&] { return dsm2_unlink_vca_control(h, 0); }, 14},
        {"unlink vca of a control in no group", [&] { return dsm2_unlink_vca_control(h, co); }, 0},
        {"link channels with a sum", [&] { return dsm2_link_channels(h, ch, su); }, 9},
        {"unlink channels bogus", [&] { return dsm2_unlink_channels(bogus, ch, ch); }, 8},
        {"link routings with a channel", [&] { return dsm2_link_routings(h, ro, ch); }, 13},
        {"unlink routings of 0", [&] { return dsm2_unlink_routings(h, 0, ro); }, 13},
        {"unregister unknown", [&] { return dsm2_UnregisterCallback(dsm2::testing::recorder::callback, 999); }, 6},
        {"register twice", [&] { return dsm2_RegisterCallback(dsm2::testing::recorder::callback, c_); }, 5},
        {"register null", [&] { return dsm2_RegisterCallback(nullptr, 1); }, 5},
    };
    // The rows run in table order on the same instance. EXPECT lets the remaining rows run after a
    // mismatch, and the row's text says which one failed.
    for (const row& r : rows) EXPECT_EQ(r.call(), r.want) << r.what;
    // Each byte is set to a known pattern so that a write would show: four bytes of 0xAB read back
    // as the id 0xABABABAB. The count 1 is wrong for this model, which has more channels than
    // that.
    std::memset(chd, 0xAB, sizeof chd);
    EXPECT_EQ(dsm2_get_channels(h, 1, chd), 20);
    EXPECT_EQ(chd[0].id, 0xABABABABu) << "a refused list writes nothing";
}

// The steps build on each other: the clamped 18 is the value the NaN step expects to find
// unchanged, and the same gain control is linked further down.
TEST_F(exports, values_limits_links_and_descriptors) {
    TVALUE v = tvalue_zero();
    ASSERT_EQ(dsm2_get_control_min_value(h_, control_, &v), 0);
    EXPECT_FLOAT_EQ(v.Ufloat, -36.0f);
    ASSERT_EQ(dsm2_get_control_max_value(h_, control_, &v), 0);
    EXPECT_FLOAT_EQ(v.Ufloat, 18.0f);
    std::uint32_t type = 0;
    // The type comes back as a plain 32-bit number, not as the enum, hence the cast in the
    // comparison.
    ASSERT_EQ(dsm2_get_control_type(h_, control_, &type), 0);
    EXPECT_EQ(type, static_cast<std::uint32_t>(T::CHANNEL_GAIN));
    // Out of range: clamped to the maximum.
    v.Ufloat = 99.0f;
    // Clamping is not reported: the set returns 0 although 99 was stored as 18. A caller that
    // needs the real value has to read it back.
    ASSERT_EQ(dsm2_set_control_value(h_, control_, v), 0);
    // v still holds 99 at this point, so the check for 18 also proves that the call wrote to it.
    ASSERT_EQ(dsm2_get_control_value(h_, control_, &v), 0);
    EXPECT_FLOAT_EQ(v.Ufloat, 18.0f);
    // A NaN is an internal error: 7, and the value stays.
    v.Ufloat = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(dsm2_set_control_value(h_, control_, v), 7);
    // v holds the NaN now, so 18 can only come from the engine, where it was left by the clamped
    // set above.
    ASSERT_EQ(dsm2_get_control_value(h_, control_, &v), 0);
    EXPECT_FLOAT_EQ(v.Ufloat, 18.0f);

    // Sums keep the caller's panningType.
    std::uint32_t n = 0;
    ASSERT_EQ(dsm2_get_numof_sums(h_, &n), 0);
    std::vector<TDSM2_SUM_DESCRIPTOR> sums(n);
    // The field is filled bytewise with a pattern before the call, since the engine is expected to
    // leave it alone. Four bytes of 0x5A read back as 0x5A5A5A5A for each sum below.
    for (auto& s : sums) std::memset(&s.panningType, 0x5A, 4);
    ASSERT_EQ(dsm2_get_sums(h_, n, sums.data()), 0);
    EXPECT_EQ(sums[0].typ, TSUM_TYPE::MASTER);
    EXPECT_EQ(sums[0].panning, TPANNING::LEFT);
    EXPECT_EQ(sums[1].panning, TPANNING::RIGHT);
    for (auto& s : sums) EXPECT_EQ(static_cast<std::uint32_t>(s.panningType), 0x5A5A5A5Au);
    // Inputs: names cut and terminated at byte 29.
    ASSERT_EQ(dsm2_get_numof_inputs(h_, &n), 0);
    std::vector<TDSM2_INPUT_DESCRIPTOR> inputs(n);
    // Filling the descriptors with 0xEE first means a zero found in a name was written by the
    // engine and was not there by luck.
    std::memset(inputs.data(), 0xEE, n * sizeof inputs[0]);
    ASSERT_EQ(dsm2_get_inputs(h_, n, inputs.data()), 0);
    EXPECT_STREQ(inputs[0].name.Ustring, "Analog 1");
    // "Analog 1" ends at byte 8, so the string comparison above says nothing about byte 29; this
    // checks that it was written too.
    EXPECT_EQ(inputs[0].name.Ustring[29], 0);
    EXPECT_EQ(inputs[0].typ, TDSM2_INPUT_TYPE::ANALOG_GENERIC_CODEC_IN);

    // Two gains linked: setting one moves the other, both announced.
    std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(2);
    ASSERT_EQ(dsm2_get_numof_channels(h_, &n), 0);
    ch.resize(n);
    ASSERT_EQ(dsm2_get_channels(h_, n, ch.data()), 0);
    const DSM2_HANDLE other = control(ch[1].id, T::CHANNEL_GAIN);
    ASSERT_EQ(dsm2_link_controls(h_, control_, other), 0);
    // Drops the events recorded so far, so the count below covers the one set call.
    rec(c_).clear();
    v.Ufloat = -3.0f;
    ASSERT_EQ(dsm2_set_control_value(h_, control_, v), 0);
    ASSERT_EQ(dsm2_get_control_value(h_, other, &v), 0);
    EXPECT_FLOAT_EQ(v.Ufloat, -3.0f);
    // One event for the control that was set and one for its linked partner. No wait is needed, as
    // value changes are delivered before the set returns.
    EXPECT_EQ(rec(c_).count(E::dsm2_ev_ValueChange), 2u);
    // A link of different types is refused.
    EXPECT_EQ(dsm2_link_controls(h_, control_, control(ch[1].id, T::CHANNEL_MUTE_BUTTON)), 21);
    // Channels link on every stereo pair, and unlink.
    EXPECT_EQ(dsm2_link_channels(h_, ch[2].id, ch[3].id), 0);
    // Each link made here is undone again, with the same pair of handles given to the unlink call.
    EXPECT_EQ(dsm2_unlink_channels(h_, ch[2].id, ch[3].id), 0);
    EXPECT_EQ(dsm2_link_routings(h_, routing_, routing2_), 0);
    EXPECT_EQ(dsm2_unlink_routings(h_, routing_, routing2_), 0);
    EXPECT_EQ(dsm2_update_levels(h_), 0);
}

// Works without the fixture, because the calls under test are the initialisation itself. The
// accepted codes belong to the process and outlast a test, so the checks must hold whatever ran
// before.
TEST(exports_init, a_code_of_no_model_stops_initialisation_and_earlier_codes_stay) {
    testmachine::Machine m;
    const bool before = dsm2::accepted(dsm2::product_code("4780"));  // an earlier test in this process
    // The order is the point: a known code, then one of no model, then another known code. The
    // first must stay accepted, the call must stop at the second with 3, and the third must not be
    // reached.
    const std::uint32_t codes[] = {dsm2::product_code("4980"), dsm2::product_code("9999"), dsm2::product_code("4780")};
    EXPECT_EQ(dsm2_wrapper_init_multifiltered(codes, 3), 3);
    EXPECT_TRUE(dsm2::accepted(dsm2::product_code("4980")));
    // Compared with the earlier state and not with false, since another test in this process may
    // have accepted the code already.
    EXPECT_EQ(dsm2::accepted(dsm2::product_code("4780")), before) << "not accepted after the refused code";
    // In the list form 0 names no model: refused like any other code.
    const std::uint32_t with_zero[] = {dsm2::product_code("4982"), 0};
    // The list form differs from dsm2_wrapper_init, where a lone 0 is taken and returns 0. The
    // code ahead of the zero stays accepted, as with the refused code above.
    EXPECT_EQ(dsm2_wrapper_init_multifiltered(with_zero, 2), 3);
    EXPECT_TRUE(dsm2::accepted(dsm2::product_code("4982")));
    // With a count of 0 the null list is allowed.
    EXPECT_EQ(dsm2_wrapper_init_multifiltered(nullptr, 0), 0) << "nothing accepted, the library initialised";
    // The single form refuses a code of no model with the same 3, even after the initialisation
    // above succeeded.
    EXPECT_EQ(dsm2_wrapper_init(dsm2::product_code("1234")), 3);
    EXPECT_EQ(dsm2_wrapper_done(), 0);
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
