// Links, VCA groups, linked channels and routings; and the event and DSP
// write sequences of a control set, a linked control, a VCA move and a
// linked channel pair, compared with reviewed logs (tests/data/log_*.txt):
// what a client sees, in the order it sees it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model/dsm_links.h"
#include "support/mixer_fixture.h"
#include "base/build_paths.h"

namespace {

using namespace dsm2;
using dsm2::testing::test_card;
using T = TCONTROL_TYPE;

// Model "8110" without the TDM bus at 192 kHz (budget 256): 34 channels,
// 34 routings, sums Master L/R, HP L/R, Aux 1, Aux 2.
class links : public ::testing::Test {
protected:
    // Members are built before this body runs, so m already refers to the mixer of card when the
    // standard set-up is made on it.
    links() : card("8110", 2, 48000, 0x9016) { dsm2::testing::build_standard(m); }
    // Throws when the element has no control of that type, so a wrong lookup ends the test with an
    // error instead of dereferencing null.
    dsm_control& ctl(const dsm_base& e, T type) {
        dsm_control* c = e.find_control(type);
        if (!c) throw std::runtime_error("no control");
        return *c;
    }
    dsm_channel& channel(int k) { return *m.channels()[k]; }
    dsm_sum& sum(int k) { return *m.sums()[k]; }
    // Signals are reached through their sum: signal(1, 4) is the second channel's signal on the
    // fifth sum, Aux 1. Both indices count from 0.
    dsm_signal& signal(int ch, int k) { return *sum(k).signals()[ch]; }
    dsm_routing& routing(int k) { return *m.routings()[k]; }
    float volume(const dsm_base& e, T t = T::SIGNAL_VOLUME) { return ctl(e, t).value().Ufloat; }

    // Compares the whole of card.log, in order, with a file whose blank lines and lines starting
    // with '#' are dropped. The number in a failure message counts the entries kept, not the lines
    // of the file.
    void expect_log(const char* file) {
        std::ifstream f(std::string(base::build_path("DSM2_TEST_DATA")) + "/" + file);
        std::vector<std::string> want;
        for (std::string l; std::getline(f, l);)
            if (!l.empty() && l[0] != '#') want.push_back(l);
        std::string got;
        for (const auto& l : card.log) got += l + "\n";
        // A file that cannot be opened also leaves the list empty. Without this check it would
        // match an empty log; the message prints the log that was recorded.
        ASSERT_FALSE(want.empty()) << file << ":\n" << got;
        SCOPED_TRACE("the log was:\n" + got);
        // Runs to the longer of the two lists, so a missing or an extra entry fails against
        // "(end)".
        for (std::size_t i = 0; i < std::max(want.size(), card.log.size()); ++i)
            ASSERT_EQ(i < card.log.size() ? card.log[i] : "(end)", i < want.size() ? want[i] : "(end)")
                << file << " line " << i + 1;
    }

    // Must stay declared before m, which is bound to this card's mixer during construction.
    test_card card;
    dsm_mixer& m = *card.mixer;
};

TEST_F(links, sums_are_built_as_the_budget_allows) {
    ASSERT_EQ(m.sums().size(), 6u);
    EXPECT_STREQ(m.sum_name(5), "Aux 2");
}

TEST_F(links, linked_controls_are_symmetric_not_transitive) {
    // Aux signals are used because those on Master L and R are already coupled as a pair; here the
    // only links are the ones the test makes.
    dsm_control& a = ctl(signal(0, 4), T::SIGNAL_VOLUME);
    dsm_control& b = ctl(signal(1, 4), T::SIGNAL_VOLUME);
    dsm_control& c = ctl(signal(2, 4), T::SIGNAL_VOLUME);
    // A control of another type is refused, and so is a null partner; both return false.
    EXPECT_FALSE(link_controls(a, &ctl(*channel(0).filters()[0], T::FILTER_GAIN)));
    EXPECT_FALSE(link_controls(a, nullptr));
    a.full_set(float_value(-30));
    ASSERT_TRUE(link_controls(a, &b));
    EXPECT_EQ(volume(signal(1, 4)), -30.0f) << "the second takes the first's value";
    // The order of the arguments matters: the second control gives up its own value for the
    // first's. Linking B to C below therefore brings C to -30.
    ASSERT_TRUE(link_controls(b, &c));
    a.full_set(float_value(-12));
    EXPECT_EQ(volume(signal(1, 4)), -12.0f);
    EXPECT_EQ(volume(signal(2, 4)), -30.0f) << "A sets B, not C";
    // B is linked to both neighbours, so a set on it reaches A and C in one step.
    b.full_set(float_value(-6));
    EXPECT_EQ(volume(signal(0, 4)), -6.0f);
    EXPECT_EQ(volume(signal(2, 4)), -6.0f);
    unlink_controls(a, b);
    // The link is already gone, so the repeat with swapped arguments must do nothing; above all, B
    // keeps its link to C.
    unlink_controls(b, a);
    EXPECT_FALSE(a.is_linked());
    EXPECT_TRUE(b.is_linked());
    a.full_set(float_value(-20));
    EXPECT_EQ(volume(signal(1, 4)), -6.0f);
}

TEST_F(links, vca_groups_keep_their_offsets) {
    dsm_control& a = ctl(signal(0, 4), T::SIGNAL_VOLUME);
    dsm_control& b = ctl(signal(1, 4), T::SIGNAL_VOLUME);
    a.full_set(float_value(-10));
    b.full_set(float_value(-20));
    // A channel gain cannot share a group with a signal volume, whereas a sum volume can, as the
    // third member below shows.
    EXPECT_FALSE(vca_link(a, ctl(channel(0), T::CHANNEL_GAIN)));
    ASSERT_TRUE(vca_link(a, b));
    EXPECT_EQ(m.group_count(), 1u);
    // Each member is its offset plus the group value, with offsets -10 and -20 here. Asking A for
    // -4 makes the group 6 and B -20 + 6 = -14; asking B for -30 then makes the group -10 and A
    // -20.
    a.full_set(float_value(-4));
    EXPECT_EQ(a.group()->value, 6.0f);
    EXPECT_EQ(volume(signal(1, 4)), -14.0f);
    b.full_set(float_value(-30));
    EXPECT_EQ(a.group()->value, -10.0f);
    EXPECT_EQ(volume(signal(0, 4)), -20.0f);
    // Above the maximum: the group moves by the full request (to 30), the
    // members stop at +6; the next move starts from the group value.
    a.full_set(float_value(20));
    EXPECT_EQ(a.group()->value, 30.0f);
    EXPECT_EQ(volume(signal(0, 4)), 6.0f);
    EXPECT_EQ(volume(signal(1, 4)), 6.0f);
    // The offsets survive the stop at +6: 0 is -10 + 10, so the group becomes 10 and B -20 + 10 =
    // -10. Offsets taken from the capped values would have put B level with A.
    a.full_set(float_value(0));
    EXPECT_EQ(volume(signal(1, 4)), -10.0f);

    // Two controls in two groups: nothing changes, still a success.
    dsm_control& c = ctl(signal(2, 4), T::SIGNAL_VOLUME);
    dsm_control& d = ctl(signal(3, 4), T::SIGNAL_VOLUME);
    ASSERT_TRUE(vca_link(c, d));
    vca_group* first = a.group();
    EXPECT_TRUE(vca_link(a, c));
    EXPECT_EQ(a.group(), first);
    EXPECT_EQ(m.group_count(), 2u);
    // A third control joins the group of the one that has one.
    dsm_control& e = ctl(sum(4), T::SUM_VOLUME);
    ASSERT_TRUE(vca_link(e, a));
    EXPECT_EQ(e.group(), first);
    // The group of C and D is untouched, which is why one group remains.
    for (dsm_control* x : {&a, &b, &e}) vca_leave(*x);
    EXPECT_EQ(m.group_count(), 1u) << "a group goes with its last member";
    a.full_set(float_value(-40));
    EXPECT_EQ(volume(signal(1, 4)), -10.0f);
}

TEST_F(links, linked_routings_share_buttons_and_join_one_group) {
    dsm_routing& r1 = routing(32);  // "AES L"
    dsm_routing& r2 = routing(33);  // "AES R"
    ctl(r1, T::ROUTE_MUTE_BUTTON).full_set(bool_value(true));
    ctl(r1, T::ROUTE_LEVEL_PREFADER_BUTTON).full_set(bool_value(true));
    ctl(r1, T::ROUTE_EQ_ENABLE_BUTTON).full_set(bool_value(true));
    ctl(r1, T::ROUTE_VOLUME).full_set(float_value(-3));
    ctl(r2, T::ROUTE_VOLUME).full_set(float_value(-9));
    // Button states go from the first routing to the second. The volumes are grouped instead, so
    // the move from -3 to -6 takes the other from -9 to -12.
    link_routings(r1, r2);
    EXPECT_TRUE(is_true(ctl(r2, T::ROUTE_MUTE_BUTTON).value()));
    EXPECT_TRUE(is_true(ctl(r2, T::ROUTE_LEVEL_PREFADER_BUTTON).value()));
    EXPECT_TRUE(is_true(ctl(r2, T::ROUTE_EQ_ENABLE_BUTTON).value()));
    EXPECT_EQ(volume(r2, T::ROUTE_VOLUME), -9.0f) << "volumes keep their values";
    ctl(r1, T::ROUTE_VOLUME).full_set(float_value(-6));
    EXPECT_EQ(volume(r2, T::ROUTE_VOLUME), -12.0f);
    // Takes both volumes out of their group, which disappears with them, and separates the buttons
    // while leaving their states as they are.
    unlink_routings(r1, r2);
    EXPECT_EQ(m.group_count(), 0u);
    ctl(r1, T::ROUTE_MUTE_BUTTON).full_set(bool_value(false));
    EXPECT_TRUE(is_true(ctl(r2, T::ROUTE_MUTE_BUTTON).value()));
}

TEST_F(links, linked_channels_couple_channel_filter_and_signal_controls) {
    dsm_channel& a = channel(0);
    dsm_channel& b = channel(1);
    // Set before linking, to show that the link itself carries A's existing filter settings over
    // to B.
    ctl(*a.filters()[2], T::FILTER_FREQ).full_set(int_value(3000));
    ctl(a, T::CHANNEL_GAIN).full_set(float_value(5));
    ctl(signal(1, 0), T::SIGNAL_VOLUME).full_set(float_value(-8));  // B on Master L (and R, by the pair)
    link_channels(a, b, sum(0), sum(1));
    EXPECT_EQ(ctl(*b.filters()[2], T::FILTER_FREQ).value().Uint, 3000);
    EXPECT_EQ(volume(b, T::CHANNEL_GAIN), 0.0f) << "gain is no channel-link type";
    EXPECT_EQ(volume(signal(1, 0)), -8.0f) << "signal volumes join a group instead";
    ctl(a, T::CHANNEL_MUTE_BUTTON).full_set(bool_value(true));
    EXPECT_TRUE(is_true(ctl(b, T::CHANNEL_MUTE_BUTTON).value()));
    // A moves from 0 to -4, so B goes from -8 to -12, on Master L and on Master R alike.
    ctl(signal(0, 0), T::SIGNAL_VOLUME).full_set(float_value(-4));
    EXPECT_EQ(volume(signal(1, 0)), -12.0f);
    EXPECT_EQ(volume(signal(1, 1)), -12.0f);
    unlink_channels(a, b, sum(0), sum(1));
    ctl(a, T::CHANNEL_MUTE_BUTTON).full_set(bool_value(false));
    EXPECT_TRUE(is_true(ctl(b, T::CHANNEL_MUTE_BUTTON).value()));
    EXPECT_FALSE(ctl(signal(0, 0), T::SIGNAL_VOLUME).in_group());
}

// A two-band and a four-band channel link as far as the shorter list goes.
TEST(links_walk, filter_lists_of_different_length_stop_at_the_shorter) {
    test_card card("4980", 0);
    dsm_mixer& m = *card.mixer;
    dsm2::testing::build_channel(m, *m.inputs()[0], 2);
    dsm2::testing::build_channel(m, *m.inputs()[1], 4);
    dsm_sum& l = m.add_sum(TSUM_TYPE::MASTER, TPANNING::LEFT);
    dsm_sum& r = m.add_sum(TSUM_TYPE::MASTER, TPANNING::RIGHT);
    // Linked in both orders, so that each list is once the first argument; a walk bounded by only
    // one of them would run past the end of the two-band list.
    link_channels(*m.channels()[1], *m.channels()[0], l, r);
    link_channels(*m.channels()[0], *m.channels()[1], l, r);
    // The second band is the last one both channels have; the third exists only in the longer list
    // and must stay unlinked.
    EXPECT_TRUE(m.channels()[0]->filters()[1]->find_control(T::FILTER_GAIN)->is_linked());
    EXPECT_FALSE(m.channels()[1]->filters()[2]->find_control(T::FILTER_GAIN)->is_linked());
}

TEST_F(links, control_set_log) {
    card.start_log();
    ctl(channel(0), T::CHANNEL_GAIN).full_set(float_value(-6));
    expect_log("log_control_set.txt");
}

TEST_F(links, linked_control_log) {
    card.start_log();
    // No link is made here: the signal on Master L already has its partner on Master R.
    ctl(signal(0, 0), T::SIGNAL_VOLUME).full_set(float_value(-6));
    expect_log("log_linked_control.txt");
}

TEST_F(links, vca_group_log) {
    ctl(signal(0, 4), T::SIGNAL_VOLUME).full_set(float_value(-10));
    ctl(signal(1, 4), T::SIGNAL_VOLUME).full_set(float_value(-20));
    ASSERT_TRUE(vca_link(ctl(signal(0, 4), T::SIGNAL_VOLUME), ctl(signal(1, 4), T::SIGNAL_VOLUME)));
    // Started once the group exists, so the log covers the move alone: -10 to -4 on one member,
    // -20 to -14 on the other.
    card.start_log();
    ctl(signal(0, 4), T::SIGNAL_VOLUME).full_set(float_value(-4));
    expect_log("log_vca_group.txt");
}

TEST_F(links, linked_channel_pair_log) {
    ctl(signal(1, 0), T::SIGNAL_MUTE_BUTTON).full_set(bool_value(true));  // and on Master R, by the pair
    card.start_log();
    link_channels(channel(0), channel(1), sum(0), sum(1));
    // Separates the entries of the linking from those of the mute. It is compared like any other
    // entry, so the expected file needs the same line, and it must not begin with '#', which would
    // be dropped there.
    card.log.push_back("-- mute");
    ctl(channel(0), T::CHANNEL_MUTE_BUTTON).full_set(bool_value(true));
    expect_log("log_linked_channels.txt");
}

}  // namespace
