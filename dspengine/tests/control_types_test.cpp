// Every control type of the model, read and set once through the exports on
// two cards of different models with two clients: limits, read-back, both
// clients' value-change events in registration order on the setting thread,
// and the words the set puts into the card model's DSP memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/dsm2_errors.h"
#include "dsp/dsp_address_map.h"
#include "instance/dsm_instances.h"
#include "model/dsm_control.h"
#include "support/engine_machine.h"

namespace {

using dsm2::testing::card_in_slot;
using dsm2::testing::seen_event;
using E = TDSM2_EVENT;
using T = TCONTROL_TYPE;
namespace addr = dsm2::dsp_address;

// Both clients' events in the order their callbacks ran.
std::mutex g_log_lock;
// Filled from the client callbacks through log_event and drained by take_log. Access goes through
// g_log_lock because a callback may run on a thread other than the test's, for example when a
// meter reports.
std::vector<seen_event> g_log;
void log_event(const seen_event& e) {
    std::lock_guard hold(g_log_lock);
    g_log.push_back(e);
}
// Returns what has been logged so far and leaves the log empty in one locked step, so no event can
// slip in between reading and clearing. A call whose result is ignored serves to discard old
// events.
std::vector<seen_event> take_log() {
    std::lock_guard hold(g_log_lock);
    return std::exchange(g_log, {});
}

// Used only for failure messages, because a TVALUE does not say which of its members is in use.
// Reading unsigned bytes keeps a byte such as 0xff at two digits, so with the terminator the
// four-character buffer is enough.
std::string hex_bytes(const TVALUE& v) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < sizeof v; ++i) {
        std::snprintf(b, sizeof b, "%02x", reinterpret_cast<const std::uint8_t*>(&v)[i]);
        s += b;
    }
    return s;
}
// Compares the raw bytes, including those outside the member in use. Both values must therefore
// have had their unused bytes filled alike. Floats compare by bit pattern, so 0 and -0 would count
// as different.
bool same(const TVALUE& a, const TVALUE& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The mixer of one instance as the exports show it.
struct walk {
    // The handle lists are a snapshot taken at construction, while filters, signals and controls
    // ask the exports anew on each call. A control added after the walk was built is therefore
    // still found, which run relies on for the PFL button.
    DSM2_HANDLE h = 0;
    std::vector<DSM2_HANDLE> channels, sums, routings;
    // Runs parallel to sums: entry k is the type of sums[k].
    std::vector<TSUM_TYPE> sum_types;

    // Each list is read in two calls, first the count and then that many descriptors. The checks
    // are EXPECT because the ASSERT macros return from the enclosing function and cannot be used
    // in a constructor.
    explicit walk(DSM2_HANDLE instance) : h(instance) {
        std::uint32_t n = 0;
        EXPECT_EQ(dsm2_get_numof_channels(h, &n), 0);
        std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(n);
        EXPECT_EQ(dsm2_get_channels(h, n, ch.data()), 0);
        for (auto& c : ch) channels.push_back(c.id);
        EXPECT_EQ(dsm2_get_numof_sums(h, &n), 0);
        std::vector<TDSM2_SUM_DESCRIPTOR> su(n);
        EXPECT_EQ(dsm2_get_sums(h, n, su.data()), 0);
        for (auto& s : su) {
            sums.push_back(s.id);
            sum_types.push_back(s.typ);
        }
        EXPECT_EQ(dsm2_get_numof_routings(h, &n), 0);
        std::vector<TDSM2_ROUTING_DESCRIPTOR> ro(n);
        EXPECT_EQ(dsm2_get_routings(h, n, ro.data()), 0);
        for (auto& r : ro) routings.push_back(r.id);
    }
    // Keeps the order of the export, so the first entry is the channel's first band. A failed
    // check is recorded but does not stop the test, since this function returns a value and cannot
    // use ASSERT.
    std::vector<DSM2_HANDLE> filters(DSM2_HANDLE channel) const {
        std::uint32_t n = 0;
        EXPECT_EQ(dsm2_get_numof_filters(h, channel, &n), 0);
        std::vector<TDSM2_FILTER_DESCRIPTOR> f(n);
        EXPECT_EQ(dsm2_get_filters(h, channel, n, f.data()), 0);
        std::vector<DSM2_HANDLE> out;
        for (auto& d : f) out.push_back(d.id);
        return out;
    }
    // The order is that of the export as well. run picks signals by position, taking entry 2 of a
    // sum as the signal of channel 2.
    std::vector<DSM2_HANDLE> signals(DSM2_HANDLE sum) const {
        std::uint32_t n = 0;
        EXPECT_EQ(dsm2_get_numof_signals(h, sum, &n), 0);
        std::vector<TDSM2_SIGNAL_DESCRIPTOR> s(n);
        EXPECT_EQ(dsm2_get_signals(h, sum, n, s.data()), 0);
        std::vector<DSM2_HANDLE> out;
        for (auto& d : s) out.push_back(d.id);
        return out;
    }
    // The controls of an element through the list export of its kind.
    using numof_fn = std::int32_t (*)(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t*);
    using list_fn = std::int32_t (*)(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t, TDSM2_CONTROL_DESCRIPTOR*);
    // The two functions must be the count and list exports of the same element kind, and that kind
    // must match the element. The pair is passed in so that five kinds of element can share this
    // one routine.
    std::vector<TDSM2_CONTROL_DESCRIPTOR> controls(DSM2_HANDLE element, numof_fn numof, list_fn list) const {
        std::uint32_t n = 0;
        EXPECT_EQ(numof(h, element, &n), 0);
        std::vector<TDSM2_CONTROL_DESCRIPTOR> c(n);
        EXPECT_EQ(list(h, element, n, c.data()), 0);
        return c;
    }
    // Every control type that some element of the mixer has.
    std::set<T> every_type() const {
        // A set, because the same type turns up on many elements: a gain per channel or a volume
        // per signal counts once here.
        std::set<T> types;
        auto add = [&](const std::vector<TDSM2_CONTROL_DESCRIPTOR>& list) {
            for (auto& d : list) types.insert(d.typ);
        };
        // Filters are reached through their channel and signals through their sum, because the
        // exports list them only per parent.
        for (DSM2_HANDLE c : channels) {
            add(controls(c, dsm2_get_numof_channel_controls, dsm2_get_channel_controls));
            for (DSM2_HANDLE f : filters(c))
                add(controls(f, dsm2_get_numof_filter_controls, dsm2_get_filter_controls));
        }
        for (DSM2_HANDLE s : sums) {
            add(controls(s, dsm2_get_numof_sum_controls, dsm2_get_sum_controls));
            for (DSM2_HANDLE g : signals(s))
                add(controls(g, dsm2_get_numof_signal_controls, dsm2_get_signal_controls));
        }
        for (DSM2_HANDLE r : routings) add(controls(r, dsm2_get_numof_routing_controls, dsm2_get_routing_controls));
        return types;
    }
};

// Selects both an element in places and the list exports find_control uses. signal and aux_signal
// use the same exports but stand for different elements, since the prefader and PFL rows address
// the signal on the aux sum.
enum class owner { channel, filter, signal, aux_signal, sum, routing };
// The address range a set may write. mixer runs from mixer_command up to mixer_area_end, iir from
// iir_minus_a1 up to level_block, both without their end. none means that dsp_writes must find
// nothing.
enum class area { none, mixer, iir };

// Where the rows' controls live: channel 1 (its first band), channel 2's
// signal on the first master sum, the first mono aux sum's signal of
// channel 2, the first master sum and routing 0.
struct places {
    DSM2_HANDLE channel, filter, signal, aux_signal, sum, routing;
    DSM2_HANDLE signal_b, signal_c;  // two more signals of the master sum
    DSM2_HANDLE other_channel;       // a source for routing 0
    DSM2_HANDLE input;               // an input for channel 1
};

// Lists the element's controls through the exports of its kind and returns the handle of the first
// one with the wanted type. The result is 0 when the element has no such control, so the table
// loop checks for 0 before using it.
DSM2_HANDLE find_control(const walk& w, DSM2_HANDLE element, owner o, T type) {
    std::vector<TDSM2_CONTROL_DESCRIPTOR> list;
    switch (o) {
    case owner::channel:
        list = w.controls(element, dsm2_get_numof_channel_controls, dsm2_get_channel_controls);
        break;
    case owner::filter:
        list = w.controls(element, dsm2_get_numof_filter_controls, dsm2_get_filter_controls);
        break;
    case owner::signal:
    case owner::aux_signal:
        list = w.controls(element, dsm2_get_numof_signal_controls, dsm2_get_signal_controls);
        break;
    case owner::sum:
        list = w.controls(element, dsm2_get_numof_sum_controls, dsm2_get_sum_controls);
        break;
    case owner::routing:
        list = w.controls(element, dsm2_get_numof_routing_controls, dsm2_get_routing_controls);
        break;
    }
    for (auto& d : list)
        if (d.typ == type) return d.id;
    return 0;
}

TVALUE b(bool v) { return dsm2::bool_value(v); }
TVALUE f(float v) { return dsm2::float_value(v); }
TVALUE i(std::int32_t v) { return dsm2::int_value(v); }
TVALUE id(DSM2_HANDLE v) { return dsm2::id_value(v); }
TVALUE text(const char* v) { return dsm2::text_value(v); }
// Starts from an all-zero value because only level_dB is filled in. Leftover bytes in the other
// members would make same report a difference that is not there.
TVALUE level(float db) {
    TVALUE v = tvalue_zero();
    v.Ulevel.level_dB = db;
    return v;
}

// The card's DSP words match what the engine's model last encoded: every
// mixer command, every IIR stage's control word and every band's five
// coefficients.
void expect_card_mirrors_model(simcard::Card& card, DSM2_HANDLE h) {
    // The model is read directly here and not through the exports, so the instance stays locked
    // until the comparison is finished.
    dsm2::instance_lock held(h);
    // ASSERT leaves only this function. The caller's loop goes on with its next check, although
    // the failure is recorded.
    ASSERT_TRUE(held);
    dsm2::dsm_mixer& m = held->mixer();
    // Counts all mismatches but prints the first four, because the increment runs only after a
    // mismatch and the message needs a count below 5. One wrong base address would otherwise flood
    // the output.
    int wrong = 0;
    for (std::uint32_t k = 0; k < m.mix().command_count(); ++k) {
        const auto* code = m.mix().find(k);
        // The address follows from the command's own position and not from the loop index k. A
        // command at position 3 is expected at mixer_command plus three strides, wherever the
        // search by k found it.
        const std::uint32_t a = addr::mixer_command + addr::command_stride * code->position();
        if (card.reg(0, a) != code->word() && ++wrong < 5)
            ADD_FAILURE() << "command " << k << " at 0x" << std::hex << a << ": card 0x" << card.reg(0, a)
                          << ", model 0x" << code->word();
    }
    for (const auto& c : m.channels())
        for (const auto& band : c->filters()) {
            // Two steps lead to the address: the band's filter index selects the stage, and the
            // stage's slot gives the offset shared by its six words.
            const auto& stage = m.iir().filter(band->filter_index());
            const std::uint32_t o = addr::slot_stride * stage.slot();
            const auto& d = band->design();
            // The two feedback coefficients are negated before they are encoded, as their address
            // names say. Comparing them with the plain a1 and a2 would fail for nonzero values.
            const std::pair<std::uint32_t, std::uint32_t> words[] = {
                {addr::iir_control + o, stage.word()},
                {addr::iir_b0 + o, dsm2::coefficient_word(d.b0())},
                {addr::iir_b1 + o, dsm2::coefficient_word(d.b1())},
                {addr::iir_b2 + o, dsm2::coefficient_word(d.b2())},
                {addr::iir_minus_a1 + o, dsm2::coefficient_word(-d.a1())},
                {addr::iir_minus_a2 + o, dsm2::coefficient_word(-d.a2())},
            };
            for (auto [a, want] : words)
                if (card.reg(0, a) != want && ++wrong < 5)
                    ADD_FAILURE() << "slot " << stage.slot() << " at 0x" << std::hex << a << ": card 0x"
                                  << card.reg(0, a) << ", model 0x" << want;
        }
    EXPECT_EQ(wrong, 0);
}

// The DSP words a set wrote (the program's areas below the meter block).
std::vector<simcard::RegisterWrite> dsp_writes(simcard::Card& card, std::uint64_t since) {
    // Keeps the order of the writes. `since` is an earlier write_count, so only later writes are
    // looked at. Writes through other windows and those from level_block upwards are left out,
    // because they are not part of the settings checked here.
    std::vector<simcard::RegisterWrite> out;
    for (const auto& w : card.writes_since(since))
        if (w.window == 0 && w.offset >= addr::mixer_command && w.offset < addr::level_block) out.push_back(w);
    return out;
}

class control_types : public dsm2::testing::engine_machine {
protected:
    // One line of the table: a control type, where to find it, what to set, what to expect back
    // and which DSP area may change.
    struct row {
        T type;
        owner on;
        // A function and not a value, so it is evaluated when the row runs. Rows that need a
        // handle capture places by reference and read it at that moment.
        std::function<TVALUE()> set;
        // The value read back; none: the control keeps what it had (read-only).
        std::function<TVALUE()> want;
        area writes;
        // Both zero stands for a type without limits. One nonzero bound is enough to mark real
        // limits, so a volume from -102 to 0 still has its maximum of 0 checked as a float.
        float max = 0, min = 0;  // as floats or integers by the type's value
        // Brings the mixer into the state the row needs. It runs before the old value is read, and
        // its events are discarded, so neither counts as an effect of the set under test.
        std::function<void()> prepare = nullptr;
    };

    // Runs the table on one instance; `c1` and `c2` are the clients in
    // registration order.
    void run(DSM2_HANDLE h, int card_id, std::uint32_t c1, std::uint32_t c2) {
        // Taken before the PFL button is added. That is harmless for the coverage check, because
        // the walk stores elements and asks for their controls later.
        const walk w(h);
        // The size checks come first because the indexes below, up to channel 5 and sum 4, are not
        // checked by operator[].
        ASSERT_GE(w.channels.size(), 8u);
        ASSERT_GE(w.sums.size(), 5u);
        ASSERT_EQ(w.sum_types[0], TSUM_TYPE::MASTER);
        ASSERT_EQ(w.sum_types[4], TSUM_TYPE::AUX);
        // Sum 0 supplies the master signals and sum 4 the aux ones. The type checks above make a
        // changed default layout fail here and not as a puzzling result in some row.
        const auto master = w.signals(w.sums[0]);
        const auto aux = w.signals(w.sums[4]);
        places p{};
        // Numbering starts at 0, so this is the second channel. The filter rows work on its first
        // band, and the routing row takes channel 5 as its new source.
        p.channel = w.channels[1];
        p.filter = w.filters(p.channel).at(0);
        p.signal = master.at(2);
        p.signal_b = master.at(4);
        p.signal_c = master.at(6);
        p.aux_signal = aux.at(2);
        p.sum = w.sums[0];
        p.routing = w.routings[0];
        p.other_channel = w.channels[5];
        {
            std::uint32_t n = 0;
            ASSERT_EQ(dsm2_get_numof_inputs(h, &n), 0);
            std::vector<TDSM2_INPUT_DESCRIPTOR> in(n);
            ASSERT_EQ(dsm2_get_inputs(h, n, in.data()), 0);
            p.input = in.at(3).id;
        }
        // The default set-up creates no PFL button; the model's own
        // operation adds one to the aux signal, with the instance's notifier.
        {
            // The lock covers only this block and is released before the exports are used again
            // below.
            dsm2::instance_lock held(h);
            ASSERT_TRUE(held);
            // find_element looks up elements of different kinds, so the cast confirms that the
            // handle names a signal. It gives null for any other kind.
            auto* sig = dynamic_cast<dsm2::dsm_signal*>(held->mixer().find_element(p.aux_signal));
            ASSERT_NE(sig, nullptr);
            ASSERT_NE(sig->create_control(T::SIGNAL_PFL_BUTTON, b(false)), nullptr);
        }
        auto element = [&](owner o) {
            switch (o) {
            case owner::channel: return p.channel;
            case owner::filter: return p.filter;
            case owner::signal: return p.signal;
            case owner::aux_signal: return p.aux_signal;
            case owner::sum: return p.sum;
            case owner::routing: return p.routing;
            }
            return DSM2_HANDLE(0);
        };
        // Sets a button on another signal of the master sum through the export. A failed ASSERT
        // inside the lambda ends only the lambda, and the row then continues.
        auto set_on = [&](DSM2_HANDLE signal, T type, bool v) {
            ASSERT_EQ(dsm2_set_control_value(h, find_control(w, signal, owner::signal, type), b(v)), 0);
        };
        // An empty function tests as false. The loop then expects the value read before the set
        // instead of calling it.
        const std::function<TVALUE()> keeps = nullptr;  // a read-only control keeps its value
        // This is 39 characters long, while the name row expects only the first 29 back. The row
        // thus shows where a long name is cut, which the short texts of the other rows cannot.
        const char* long_name = "Lead vocal, close microphone, left side";

        // The rows share one mixer and run from top to bottom, so each starts from what the
        // earlier ones left. The solo row leaves the signal of channel 2 soloed, and the kill
        // row's preparation then solos that of channel 4, so at least two signals must be cleared.
        // Moving a row can change its starting value.
        const row rows[] = {
            // Meters and read-only texts: a set changes nothing.
            {T::SUM_LEVEL, owner::sum, [] { return level(-10); }, keeps, area::none, 0, -144},
            {T::ROUTE_LEVEL, owner::routing, [] { return level(-10); }, keeps, area::none, 0, -144},
            {T::SIGNAL_LEVEL, owner::signal, [] { return level(-10); }, keeps, area::none, 6, -144},
            {T::CHANNEL_INPUT_NAME, owner::channel, [] { return text("Renamed"); }, keeps, area::none},
            {T::ROUTE_INPUT_NAME, owner::routing, [] { return text("Renamed"); }, keeps, area::none},
            {T::ROUTE_INPUT_DESCRIPTION, owner::routing, [] { return text("Renamed"); }, keeps, area::none},
            {T::ROUTE_OUTPUT_NAME, owner::routing, [] { return text("Renamed"); }, keeps, area::none},
            // Channel.
            {T::CHANNEL_GAIN, owner::channel, [] { return f(-6); }, [] { return f(-6); }, area::mixer, 18, -36},
            {T::CHANNEL_MUTE_BUTTON, owner::channel, [] { return b(true); }, [] { return b(true); }, area::mixer},
            {T::CHANNEL_PHASE_BUTTON, owner::channel, [] { return b(true); }, [] { return b(true); }, area::mixer},
            {T::CHANNEL_INPUT_SELECTOR, owner::channel, [&] { return id(p.input); }, [&] { return id(p.input); },
             area::iir},
            {T::CHANNEL_INPUT_DESCRIPTION, owner::channel, [] { return text("Vocal mic"); },
             [] { return text("Vocal mic"); }, area::none},
            {T::CHANNEL_NAME, owner::channel, [&] { return text(long_name); },
             [] { return text("Lead vocal, close microphone,"); }, area::none},
            // Filter (band 1 of channel 1).
            {T::FILTER_TYPE_CHOOSER, owner::filter, [] { return dsm2::filter_type_value(TBIQUAD_TYPE::IIR_PEAK); },
             [] { return dsm2::filter_type_value(TBIQUAD_TYPE::IIR_PEAK); }, area::iir},
            {T::FILTER_GAIN, owner::filter, [] { return f(6); }, [] { return f(6); }, area::iir, 18, -18},
            {T::FILTER_Q, owner::filter, [] { return f(2); }, [] { return f(2); }, area::iir, 10, 0.2f},
            {T::FILTER_FREQ, owner::filter, [] { return i(1000); }, [] { return i(1000); }, area::iir, 14000, 40},
            {T::FILTER_ENABLE_BUTTON, owner::filter, [] { return b(true); }, [] { return b(true); }, area::iir},
            // Signal of channel 2 on the master sum.
            {T::SIGNAL_VOLUME, owner::signal, [] { return f(-10); }, [] { return f(-10); }, area::mixer, 6, -102},
            {T::SIGNAL_ACTIVE_BUTTON, owner::signal, [] { return b(false); }, [] { return b(false); }, area::mixer},
            {T::SIGNAL_PANNING, owner::signal, [] { return i(40); }, [] { return i(40); }, area::mixer, 100, -100},
            {T::SIGNAL_EQ_ENABLE_BUTTON, owner::signal, [] { return b(true); }, [] { return b(true); }, area::mixer},
            {T::SIGNAL_LEVEL_PREFADER_BUTTON, owner::signal, [] { return b(true); }, [] { return b(true); },
             area::none},
            {T::SIGNAL_SOLO_BUTTON, owner::signal, [] { return b(true); }, [] { return b(true); }, area::mixer},
            {T::SIGNAL_MUTE_BUTTON, owner::signal, [] { return b(true); }, [] { return b(true); }, area::mixer},
            // The kill buttons clear what two signals of the sum hold (any
            // value does).
            {T::SUM_KILL_SOLO_BUTTON, owner::sum, [] { return b(false); }, [] { return b(false); }, area::mixer, 0,
             0, [&] { set_on(p.signal_b, T::SIGNAL_SOLO_BUTTON, true); }},
            {T::SUM_KILL_MUTE_BUTTON, owner::sum, [] { return b(false); }, [] { return b(false); }, area::mixer, 0,
             0, [&] { set_on(p.signal_c, T::SIGNAL_MUTE_BUTTON, true); }},
            // Signal of channel 2 on the first aux sum.
            {T::SIGNAL_PREFADER_BUTTON, owner::aux_signal, [] { return b(true); }, [] { return b(true); },
             area::mixer},
            {T::SIGNAL_PFL_BUTTON, owner::aux_signal, [] { return b(true); }, [] { return b(true); }, area::mixer},
            // Sum.
            {T::SUM_VOLUME, owner::sum, [] { return f(-10); }, [] { return f(-10); }, area::mixer, 0, -102},
            {T::SUM_LEVEL_PREFADER_BUTTON, owner::sum, [] { return b(true); }, [] { return b(true); }, area::none},
            {T::SUM_NAME, owner::sum, [] { return text("Main L"); }, [] { return text("Main L"); }, area::none},
            {T::SUM_DESCRIPTION, owner::sum, [] { return text("Main mix left"); },
             [] { return text("Main mix left"); }, area::none},
            // Routing 0.
            {T::ROUTE_INPUT_SELECTOR, owner::routing, [&] { return id(p.other_channel); },
             [&] { return id(p.other_channel); }, area::mixer},
            {T::ROUTE_VOLUME, owner::routing, [] { return f(-10); }, [] { return f(-10); }, area::mixer, 0, -102},
            {T::ROUTE_MUTE_BUTTON, owner::routing, [] { return b(true); }, [] { return b(true); }, area::mixer},
            {T::ROUTE_EQ_ENABLE_BUTTON, owner::routing, [] { return b(true); }, [] { return b(true); },
             area::mixer},
            {T::ROUTE_LEVEL_PREFADER_BUTTON, owner::routing, [] { return b(true); }, [] { return b(true); },
             area::none},
            {T::ROUTE_OUTPUT_DESCRIPTION, owner::routing, [] { return text("Recorder in"); },
             [] { return text("Recorder in"); }, area::none},
            // Last: digital mode moves the channel's phase and signals.
            {T::CHANNEL_DIGITAL_BUTTON, owner::channel, [] { return b(true); }, [] { return b(true); },
             area::mixer},
        };

        // The table covers every type the mixer has, each once.
        std::set<T> covered;
        // insert reports false for a type already present, so a duplicated row is named in the
        // failure.
        for (const row& r : rows)
            EXPECT_TRUE(covered.insert(r.type).second) << dsm2::control_type_name(std::uint32_t(r.type));
        // Equality works in both directions: a type the mixer has but the table lacks fails, and
        // so does a row whose type no element has.
        EXPECT_EQ(covered, w.every_type());
        EXPECT_EQ(covered.size(), 40u) << "every type but the two no element creates";

        auto card = card_in_slot(card_id);
        ASSERT_NE(card, nullptr);
        const DCIF_HCARD hcard = card_handle(card_id);
        ASSERT_NE(hcard, nullptr);
        // The log is attached only now, so events from setting up the cards and from adding the
        // PFL button do not reach it.
        for (std::uint32_t c : {c1, c2}) rec(c).on_event = log_event;

        for (const row& r : rows) {
            const std::string name = dsm2::control_type_name(std::uint32_t(r.type));
            SCOPED_TRACE(name);
            const DSM2_HANDLE ctl = find_control(w, element(r.on), r.on, r.type);
            ASSERT_NE(ctl, 0u);
            // Derived from the type, so the rows of one run have different references. An event
            // carrying another control's reference is then noticed.
            const std::uint32_t ref = 500 + std::uint32_t(r.type);
            ASSERT_EQ(dsm2_set_control_client_ref(h, ctl, ref), 0);

            // Read: type and limits (zero in both for a type without limits).
            std::uint32_t type = 99;
            ASSERT_EQ(dsm2_get_control_type(h, ctl, &type), 0);
            EXPECT_EQ(type, std::uint32_t(r.type));
            TVALUE max = tvalue_zero(), min = tvalue_zero();
            ASSERT_EQ(dsm2_get_control_max_value(h, ctl, &max), 0);
            ASSERT_EQ(dsm2_get_control_min_value(h, ctl, &min), 0);
            // These two types hold integers and their limits must be compared as such. For a
            // frequency the expected maximum is the integer 14000, for a signal volume the float
            // 6, and for a button an all-zero value.
            const bool integer = r.type == T::SIGNAL_PANNING || r.type == T::FILTER_FREQ;
            const TVALUE want_max = integer ? i(std::int32_t(r.max)) : r.max != 0 || r.min != 0 ? f(r.max) : tvalue_zero();
            const TVALUE want_min = integer ? i(std::int32_t(r.min)) : r.max != 0 || r.min != 0 ? f(r.min) : tvalue_zero();
            EXPECT_TRUE(same(max, want_max)) << hex_bytes(max);
            EXPECT_TRUE(same(min, want_min)) << hex_bytes(min);

            // Has to come before the old value is read. The kill rows need a solo or mute in place
            // by then, or their set to false would change nothing.
            if (r.prepare) r.prepare();
            TVALUE before = tvalue_zero();
            ASSERT_EQ(dsm2_get_control_value(h, ctl, &before), 0);
            const TVALUE set = r.set();
            // A row whose value is already in place would pass without testing anything. This
            // applies to the read-only rows too: their set must ask for something different for
            // the refusal to show.
            ASSERT_FALSE(same(before, set)) << "the row must ask for a change";
            // Drops the events of the preparation and of earlier calls, so the next take_log holds
            // only what the set caused.
            take_log();

            // Set.
            const std::uint64_t mark = card->write_count();
            ASSERT_EQ(dsm2_set_control_value(h, ctl, set), 0);
            const auto writes = dsp_writes(*card, mark);
            // Read straight after the set with no waiting. The events must therefore have been
            // delivered by the time the export returned, which fits the thread check below.
            const auto events = take_log();
            TVALUE back = tvalue_zero();
            ASSERT_EQ(dsm2_get_control_value(h, ctl, &back), 0);
            // A read-only control must still show its old value although the set itself returned
            // 0.
            const TVALUE want = r.want ? r.want() : before;
            EXPECT_TRUE(same(back, want)) << "read back " << hex_bytes(back) << "\n want " << hex_bytes(want);

            // Events: both clients, in registration order, each change once
            // per client, on this thread; the control's own event carries its
            // new value and its client reference.
            const bool changes = !same(want, before);
            // The loops below take the events in pairs and read entry k + 1, so an odd number must
            // stop the run here. Two changes A and B have to arrive as A for c1, A for c2, B for
            // c1, B for c2.
            ASSERT_EQ(events.size() % 2, 0u);
            for (std::size_t k = 0; k + 1 < events.size(); k += 2) {
                EXPECT_EQ(events[k].user, c1) << k;
                EXPECT_EQ(events[k + 1].user, c2) << k;
                EXPECT_EQ(std::memcmp(&events[k].info.value_change, &events[k + 1].info.value_change,
                                      sizeof(DSM2_EVINF_VALUE_CHANGE)),
                          0)
                    << k;
                // Delivery on the setting thread means that a client sees its callback run inside
                // its own call to the export.
                for (const seen_event* e : {&events[k], &events[k + 1]}) {
                    EXPECT_EQ(e->code, E::dsm2_ev_ValueChange);
                    EXPECT_EQ(e->card, static_cast<void*>(hcard));
                    EXPECT_EQ(e->thread, std::this_thread::get_id());
                }
            }
            // A kill button shows its sum's count again after each signal it
            // clears, so it may report more than once; its last report is
            // its value.
            const bool indicator = r.type == T::SUM_KILL_SOLO_BUTTON || r.type == T::SUM_KILL_MUTE_BUTTON;
            std::vector<DSM2_EVINF_VALUE_CHANGE> own;
            // The even entries are those of c1, and the pair check has already shown that c2
            // received the same. Events of other controls may be among them, for example those of
            // linked partners, and are not counted here.
            for (std::size_t k = 0; k < events.size(); k += 2)
                if (events[k].info.value_change.id == ctl) own.push_back(events[k].info.value_change);
            if (changes) {
                ASSERT_FALSE(own.empty()) << "the control's own event is missing";
                if (!indicator) {
                    EXPECT_EQ(own.size(), 1u);
                }
                for (const auto& v : own) {
                    EXPECT_EQ(v.typ, r.type);
                    EXPECT_EQ(v.client_id, ref);
                }
                // The last report must agree with what a client reads afterwards, or clients that
                // follow the events would show a stale value.
                EXPECT_TRUE(same(own.back().val, back)) << hex_bytes(own.back().val);
            } else {
                EXPECT_TRUE(own.empty());
            }
            // Stricter than the check on the control's own events: a set without effect must not
            // make any other control report either.
            if (!changes) {
                EXPECT_TRUE(events.empty()) << events.size() << " events for a set that changes nothing";
            }

            // DSP words: in the type's area, and the card holds what the
            // model encoded.
            if (r.writes == area::none) {
                EXPECT_TRUE(writes.empty()) << writes.size() << " words, first at 0x" << std::hex
                                            << (writes.empty() ? 0 : writes[0].offset);
            } else {
                EXPECT_FALSE(writes.empty());
                // The range begins at iir_minus_a1 and not at the control word, so all words of a
                // stage are covered. A mixer row that also touched the filters would fail here,
                // and so would the reverse.
                const std::uint32_t from = r.writes == area::mixer ? addr::mixer_command : addr::iir_minus_a1;
                const std::uint32_t to = r.writes == area::mixer ? addr::mixer_area_end : addr::level_block;
                for (const auto& wr : writes)
                    EXPECT_TRUE(wr.offset >= from && wr.offset < to) << "word at 0x" << std::hex << wr.offset;
            }
            // Runs after the rows that write nothing as well. The range check shows only where
            // words went; this one shows that their contents agree with the model.
            expect_card_mirrors_model(*card, h);

            // The same value again: nothing written, nobody told.
            const std::uint64_t again = card->write_count();
            ASSERT_EQ(dsm2_set_control_value(h, ctl, set), 0);
            EXPECT_TRUE(dsp_writes(*card, again).empty()) << "a repeated set wrote DSP words";
            EXPECT_TRUE(take_log().empty()) << "a repeated set sent events";
        }
        // Detaches the log so that events outside a run are not collected.
        for (std::uint32_t c : {c1, c2}) rec(c).on_event = nullptr;
    }
};

TEST_F(control_types, every_type_read_and_set_once_on_two_models_with_two_clients) {
    plug(0, 0x4982);
    plug(1, 0x4782);
    init();
    // The order of these two calls is the registration order that run expects in the event pairs,
    // so they must not be swapped.
    const std::uint32_t first = client();
    const std::uint32_t second = client();
    mode(0, 3);
    mode(1, 3);
    DSM2_HANDLE handles[2] = {};
    // The two cards may be announced in either order. Waiting for the first and then the second
    // such event, and storing each handle under the CardId from the event, puts the right instance
    // with its slot regardless.
    for (int k = 0; k < 2; ++k) {
        seen_event e{};
        ASSERT_TRUE(rec(first).wait(E::dsm2_ev_pnp_AddHw, k + 1, &e));
        // The second client must have been told about both cards too before the rows begin, since
        // run counts on both clients.
        ASSERT_TRUE(rec(second).wait(E::dsm2_ev_pnp_AddHw, k + 1));
        handles[static_cast<DCIF_HCARD>(e.card)->CardId] = e.info.instance.instance;
    }
    // Starts only after both instances exist, so the second card is present while the first is
    // being changed.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "Tavrin 8 DIDI" : "Tavrin ZX8");
        ASSERT_NE(handles[k], 0u);
        run(handles[k], k, first, second);
    }
}

}  // namespace
