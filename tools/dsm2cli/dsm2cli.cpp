// dsm2cli: the mixer of each card as the DSP engine sees it, and a control
// set by name, through the engine library's exports.
//
//   dsm2cli                                   every card's mixer and values
//   dsm2cli set <card> <control> <value>      e.g. set 0 channel:1/CHANNEL_GAIN -6
//
// Control names are printed as element paths: channel:N, channel:N/filter:K,
// sum:N, sum:N/signal:K, routing:N, each followed by /<control type>.
//
// It follows the engine's life cycle as the control panel does: each
// instance the engine announces is started, so the card plays through the
// mixer the run leaves in it. The engine builds every card's default mixer
// anew when it starts: a value set lasts until the next run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/dsm2.h"
#include "common/dsm2_errors.h"

namespace {

struct card {
    std::string name;
    DSM2_HANDLE instance;
    std::uint32_t clock_mode;
};
// The announced instances; the engine calls on_event on any thread.
std::mutex cards_lock;
// The position in this list is the card number that is printed and that set takes, so cards are
// numbered in the order of arrival.
std::vector<card> cards;

std::int32_t DSM2_CALLBACK_CONV on_event(std::uint32_t, void*, TDSM2_EVENT code, DSM2_EVINF info) {
    std::lock_guard hold(cards_lock);
    if (code == TDSM2_EVENT::dsm2_ev_pnp_AddHw) {
        cards.push_back({info.instance.name, info.instance.instance, info.instance.clock_mode});
    } else if (code == TDSM2_EVENT::dsm2_ev_pnp_RemoveHw) {
        for (auto it = cards.begin(); it != cards.end(); ++it)
            if (it->instance == info.instance.instance) {
                // Erasing makes the iterator invalid, so the loop has to end here and must not
                // step on.
                cards.erase(it);
                break;
            }
    }
    return 0;
}

enum class form { real, integer, biquad, id, level, text, boolean };
// Decides which member of TVALUE holds a control's value; text_of and parse_value both rely on it,
// so printing and setting agree. A number not listed, such as 5, falls to the default and is
// treated as a boolean.
form form_of(TCONTROL_TYPE t) {
    switch (static_cast<std::uint32_t>(t)) {
        case 6: case 10: case 12: case 19: case 22: case 23: return form::real;
        case 16: case 24: return form::integer;
        case 21: return form::biquad;
        case 4: case 20: return form::id;
        case 0: case 1: case 2: return form::level;
        case 30: case 31: case 32: case 35: case 36: case 37: case 38: case 39: case 40: return form::text;
        default: return form::boolean;
    }
}

// Formats the member that form_of picks. snprintf cuts at the buffer's 64 bytes and terminates, so
// long output loses its tail and does not overrun.
std::string text_of(TCONTROL_TYPE t, const TVALUE& v) {
    char b[64];
    switch (form_of(t)) {
        case form::real: std::snprintf(b, sizeof b, "%g", v.Ufloat); break;
        case form::integer: std::snprintf(b, sizeof b, "%d", v.Uint); break;
        case form::biquad: std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(v.Ufilter_type)); break;
        case form::id: std::snprintf(b, sizeof b, "#%u", v.Uid); break;
        case form::level: std::snprintf(b, sizeof b, "%.1f dB%s", v.Ulevel.level_dB, v.Ulevel.audible ? "" : " (silent)"); break;
        // The precision ends the read after 29 characters, so a Ustring without a terminator is
        // not read further.
        case form::text: std::snprintf(b, sizeof b, "\"%.29s\"", v.Ustring); break;
        case form::boolean: return v.Ubool ? "true" : "false";
    }
    return b;
}

// Starts from tvalue_zero, so members not written below keep its values. A number counts only when
// the whole text is used: "-6" leaves end at the terminator and passes, "-6dB" leaves it at the d
// and fails, and an empty text fails on *s.
bool parse_value(TCONTROL_TYPE t, const char* s, TVALUE& v) {
    v = tvalue_zero();
    char* end = nullptr;
    switch (form_of(t)) {
        case form::real: v.Ufloat = std::strtof(s, &end); return *s && !*end;
        case form::integer: v.Uint = static_cast<std::int32_t>(std::strtol(s, &end, 10)); return *s && !*end;
        case form::biquad: v.Ufilter_type = static_cast<TBIQUAD_TYPE>(std::strtoul(s, &end, 10)); return *s && !*end;
        // Takes "#7" as well as "7", so an id can be given the way text_of prints it.
        case form::id: v.Uid = static_cast<std::uint32_t>(std::strtoul(s[0] == '#' ? s + 1 : s, &end, 10)); return !*end;
        // Text of any length is accepted: strncpy stops at tvalue_text_chars characters and fills
        // the rest with zeros when the text is shorter.
        case form::text: std::strncpy(v.Ustring, s, tvalue_text_chars); return true;
        case form::boolean:
            // Letter case matters, so "TRUE" is refused. For "false" and "0" nothing is written
            // and Ubool stays as tvalue_zero left it.
            if (!std::strcmp(s, "true") || !std::strcmp(s, "1")) v.Ubool = 1;
            else if (std::strcmp(s, "false") && std::strcmp(s, "0")) return false;
            return true;
        // Levels are readings: text_of prints them, but a set on one ends in the refusal message.
        case form::level: return false;
    }
    return false;
}

// id addresses the control in engine calls; type tells how its value is read and written.
struct named_control {
    std::string name;
    DSM2_HANDLE id;
    TCONTROL_TYPE type;
};

using lister = std::int32_t (*)(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t, TDSM2_CONTROL_DESCRIPTOR*);
using counter = std::int32_t (*)(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t*);

// Appends the controls of one element to out. Channels, filters, sums, signals and routings share
// this code because each kind brings its own pair of engine functions. When either call fails the
// element adds nothing and the others are still listed.
void add_controls(DSM2_HANDLE h, DSM2_HANDLE element, const std::string& path, counter count, lister list,
                  std::vector<named_control>& out) {
    std::uint32_t n = 0;
    if (count(h, element, &n) != 0) return;
    std::vector<TDSM2_CONTROL_DESCRIPTOR> d(n);
    if (list(h, element, n, d.data()) != 0) return;
    for (const auto& c : d)
        out.push_back({path + "/" + dsm2::control_type_name(static_cast<std::uint32_t>(c.typ)), c.id, c.typ});
}

// Every control of an instance, named by its path.
std::vector<named_control> controls_of(DSM2_HANDLE h) {
    std::vector<named_control> out;
    std::uint32_t n = 0;
    dsm2_get_numof_channels(h, &n);
    std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(n);
    if (dsm2_get_channels(h, n, ch.data()) == 0)
        for (std::uint32_t i = 0; i < n; ++i) {
            // The number in a path is the position in the engine's list, counted from 0, and not
            // the handle: the third filter of the second channel is channel:1/filter:2.
            const std::string path = "channel:" + std::to_string(i);
            add_controls(h, ch[i].id, path, dsm2_get_numof_channel_controls, dsm2_get_channel_controls, out);
            std::uint32_t nf = 0;
            dsm2_get_numof_filters(h, ch[i].id, &nf);
            std::vector<TDSM2_FILTER_DESCRIPTOR> f(nf);
            if (dsm2_get_filters(h, ch[i].id, nf, f.data()) == 0)
                for (std::uint32_t k = 0; k < nf; ++k)
                    add_controls(h, f[k].id, path + "/filter:" + std::to_string(k), dsm2_get_numof_filter_controls,
                                 dsm2_get_filter_controls, out);
        }
    dsm2_get_numof_sums(h, &n);
    std::vector<TDSM2_SUM_DESCRIPTOR> su(n);
    if (dsm2_get_sums(h, n, su.data()) == 0)
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::string path = "sum:" + std::to_string(i);
            add_controls(h, su[i].id, path, dsm2_get_numof_sum_controls, dsm2_get_sum_controls, out);
            std::uint32_t ns = 0;
            dsm2_get_numof_signals(h, su[i].id, &ns);
            std::vector<TDSM2_SIGNAL_DESCRIPTOR> s(ns);
            if (dsm2_get_signals(h, su[i].id, ns, s.data()) == 0)
                for (std::uint32_t k = 0; k < ns; ++k)
                    add_controls(h, s[k].id, path + "/signal:" + std::to_string(k), dsm2_get_numof_signal_controls,
                                 dsm2_get_signal_controls, out);
        }
    dsm2_get_numof_routings(h, &n);
    std::vector<TDSM2_ROUTING_DESCRIPTOR> ro(n);
    if (dsm2_get_routings(h, n, ro.data()) == 0)
        for (std::uint32_t i = 0; i < n; ++i)
            add_controls(h, ro[i].id, "routing:" + std::to_string(i), dsm2_get_numof_routing_controls,
                         dsm2_get_routing_controls, out);
    return out;
}

void print_card(std::size_t index, const card& c) {
    std::uint32_t in = 0, out = 0, ch = 0, sums = 0, routings = 0;
    dsm2_get_numof_inputs(c.instance, &in);
    dsm2_get_numof_outputs(c.instance, &out);
    dsm2_get_numof_channels(c.instance, &ch);
    dsm2_get_numof_sums(c.instance, &sums);
    dsm2_get_numof_routings(c.instance, &routings);
    std::printf("card %zu \"%s\" instance %u clock mode %u: %u inputs, %u outputs, %u channels, %u sums, %u routings\n",
                index, c.name.c_str(), c.instance, c.clock_mode, in, out, ch, sums, routings);
    dsm2_update_levels(c.instance);
    for (const auto& n : controls_of(c.instance)) {
        TVALUE v = tvalue_zero();
        const std::int32_t r = dsm2_get_control_value(c.instance, n.id, &v);
        // A control that cannot be read is printed with a colon and the error's name in place of "
        // = value", and the listing goes on.
        if (r == 0)
            std::printf("  %s = %s\n", n.name.c_str(), text_of(n.type, v).c_str());
        else
            std::printf("  %s: %s\n", n.name.c_str(), dsm2::error_name(r));
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: dsm2cli [set <card> <control> <value>]\n"
                 "  prints every card's mixer, or sets one control of card <card> by its path\n"
                 "  (e.g. set 0 channel:0/CHANNEL_GAIN -6) and prints its new value.\n"
                 "  Each run builds every card's default mixer anew, as the engine does when it\n"
                 "  starts: a value set lasts until the next run.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool set = argc == 5 && !std::strcmp(argv[1], "set");
    if (argc != 1 && !set) return usage();
    if (const std::int32_t r = dsm2_wrapper_init(0); r != 0) {
        std::fprintf(stderr, "dsm2_wrapper_init FAILED. Error: %s (#%d).\n", dsm2::error_name(r), r);
        return 1;
    }
    dsm2_RegisterCallback(on_event, 0);  // present instances are replayed before it returns
    std::vector<card> present;
    {
        // The lock is held just for the copy. The engine calls below run without it, since
        // on_event takes the same non-recursive mutex and would block if such a call raised an
        // event.
        std::lock_guard hold(cards_lock);
        present = cards;
    }
    // Started as announced: the block the engine saved at 0x5400 goes back,
    // and the card plays through its mixer.
    for (const card& c : present) dsm2_instance_start(c.instance);
    int status = 0;
    if (!set) {
        if (present.empty()) std::printf("no card with a mixer\n");
        for (std::size_t i = 0; i < present.size(); ++i) print_card(i, present[i]);
    } else {
        char* end = nullptr;
        const unsigned long index = std::strtoul(argv[2], &end, 10);
        // Failure is assumed until a value has been set, so the error branches below just print.
        status = 1;
        if (*end || index >= present.size()) {
            std::fprintf(stderr, "no card %s\n", argv[2]);
        } else {
            const card& c = present[index];
            bool found = false;
            for (const auto& n : controls_of(c.instance)) {
                // The path must match exactly, letter case included. There is no break after a
                // successful set, so if two controls share a path both receive the value.
                if (n.name != argv[3]) continue;
                found = true;
                TVALUE v = tvalue_zero();
                if (!parse_value(n.type, argv[4], v)) {
                    std::fprintf(stderr, "%s takes no value \"%s\"\n", n.name.c_str(), argv[4]);
                    break;
                }
                const std::int32_t r = dsm2_set_control_value(c.instance, n.id, v);
                if (r != 0) {
                    std::fprintf(stderr, "dsm2_set_control_value FAILED. Error: %s (#%d).\n", dsm2::error_name(r), r);
                    break;
                }
                // Asks the engine again and does not echo argv[4], so a value it adjusted shows as
                // adjusted.
                dsm2_get_control_value(c.instance, n.id, &v);
                std::printf("%s = %s\n", n.name.c_str(), text_of(n.type, v).c_str());
                status = 0;
            }
            if (!found) std::fprintf(stderr, "card %lu has no control %s\n", index, argv[3]);
        }
    }
    // Taken back with the same function and 0 it was registered with, while the library is still
    // initialised; dsm2_wrapper_done comes last.
    dsm2_UnregisterCallback(on_event, 0);
    dsm2_wrapper_done();
    return status;
}
