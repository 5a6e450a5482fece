// The engine as a program loads it: the shared library opened by its path,
// the exports found by name, and a short session through the pointers on a
// card of the test machine. This program carries the platform and exports
// it (the library binds to it as to the process's system layer); it links
// none of the engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/dsm2.h"
#include "simcard/card.h"
#include "support/card_events.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "base/build_paths.h"

namespace {

// Every export: its name and its type from the engine's header.
#define DSM2_EXPORTS(X)                                                                                              \
    X(dsm2_wrapper_init) X(dsm2_wrapper_init_multifiltered) X(dsm2_wrapper_done) X(dsm2_instance_start)              \
    X(dsm2_RegisterCallback) X(dsm2_UnregisterCallback) X(dsm2_get_numof_inputs) X(dsm2_get_numof_outputs)            \
    X(dsm2_get_numof_channels) X(dsm2_get_numof_sums) X(dsm2_get_numof_routings) X(dsm2_get_numof_filters)            \
    X(dsm2_get_numof_signals) X(dsm2_get_numof_channel_controls) X(dsm2_get_numof_filter_controls)                    \
    X(dsm2_get_numof_signal_controls) X(dsm2_get_numof_sum_controls) X(dsm2_get_numof_routing_controls)               \
    X(dsm2_get_inputs) X(dsm2_get_outputs) X(dsm2_get_channels) X(dsm2_get_sums) X(dsm2_get_routings)                 \
    X(dsm2_get_filters) X(dsm2_get_signals) X(dsm2_get_channel_controls) X(dsm2_get_filter_controls)                  \
    X(dsm2_get_signal_controls) X(dsm2_get_sum_controls) X(dsm2_get_routing_controls) X(dsm2_update_levels)           \
    X(dsm2_get_control_type) X(dsm2_get_control_min_value) X(dsm2_get_control_max_value)                              \
    X(dsm2_get_control_value) X(dsm2_set_control_value) X(dsm2_set_control_client_ref) X(dsm2_link_controls)          \
    X(dsm2_link_vca_controls) X(dsm2_unlink_vca_control) X(dsm2_link_channels) X(dsm2_unlink_channels)                \
    X(dsm2_link_routings) X(dsm2_unlink_routings)

// One pointer per export, typed from the engine's header, so a call through it is checked by the
// compiler like a direct one. decltype does not evaluate its operand, which is why the program can
// name the functions here without linking the engine. The leading :: is needed because each member
// has the same name as its function.
struct exports {
#define DSM2_POINTER(name) decltype(&::name) name = nullptr;
    DSM2_EXPORTS(DSM2_POINTER)
#undef DSM2_POINTER
};

// What the session's client heard.
struct heard {
    // Guards events, which the callback fills and the test reads from different threads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<TDSM2_EVENT, DSM2_EVINF>> events;

    // The callback is a plain function and gets no object pointer, so the record has to be
    // reachable through a static.
    static heard& get() {
        static heard h;
        return h;
    }
    static std::int32_t DSM2_CALLBACK_CONV callback(std::uint32_t user, void*, TDSM2_EVENT code, DSM2_EVINF info) {
        // 7 is the user number the test registers with; events for any other are ignored.
        if (user != 7) return 0;
        heard& h = get();
        {
            // The inner block releases the lock before the waiter is notified, so it does not wake
            // up just to wait for the lock.
            std::lock_guard hold(h.lock);
            h.events.emplace_back(code, info);
        }
        h.changed.notify_all();
        return 0;
    }
    // Waits up to ten seconds for an event with this code and copies out the first one. Events are
    // not removed and the search starts at the beginning each time, so one that came before the
    // call is found at once. On a timeout it returns false and leaves the output as it was.
    bool wait_for(TDSM2_EVENT code, DSM2_EVINF* out) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] {
            for (auto& [c, info] : events)
                if (c == code) {
                    *out = info;
                    return true;
                }
            return false;
        });
    }
};

// Gives null when the slot is not listed or its function is not a simulated card, because the
// dynamic cast then fails.
std::shared_ptr<simcard::Card> card_in_slot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

TEST(library_load, the_44_exports_by_name_and_a_session_through_them) {
    testmachine::Machine machine;
    // Tavrin 8 DIDI at an unlisted revision: firmware-update-only mode, a
    // full start on this machine.
    ASSERT_EQ(machine.plug(0, 0x4982, 2), 0);

    // RTLD_NOW resolves the library's references at once, so a platform symbol this program does
    // not export fails here, with its name in dlerror, and not at a later call. RTLD_LOCAL keeps
    // the library's names out of the global scope, so they are reached through the handle.
    void* library = dlopen(base::build_path("DSM2V14_LIBRARY"), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    exports x;
    // Collects the addresses; two names leading to the same function would leave fewer than 44.
    std::set<void*> distinct;
    int found = 0;
// Looks up one export, checks it and stores the pointer with its type. dlsym on a handle also
// searches the library's dependencies, so a found name is not enough: dladdr tells which file the
// address lies in, and that path must end in the library's name.
#define DSM2_RESOLVE(name)                                                                  \
    {                                                                                       \
        void* p = dlsym(library, #name);                                                    \
        EXPECT_NE(p, nullptr) << #name;                                                     \
        Dl_info where{};                                                                    \
        EXPECT_TRUE(p && dladdr(p, &where) && where.dli_fname &&                            \
                    std::string(where.dli_fname).ends_with(std::string("/") + DSM2V14_FILE)) \
            << #name << " does not come from the library";                                 \
        x.name = reinterpret_cast<decltype(x.name)>(p);                                     \
        distinct.insert(p);                                                                 \
        ++found;                                                                            \
    }
    DSM2_EXPORTS(DSM2_RESOLVE)
#undef DSM2_RESOLVE
    EXPECT_EQ(found, 44);
    EXPECT_EQ(distinct.size(), 44u);
    // The checks above are not fatal, so one run lists each missing name. The test must still end
    // here, because the session would call through null pointers.
    if (::testing::Test::HasFailure()) {
        dlclose(library);
        return;
    }

    // The session.
    ASSERT_EQ(x.dsm2_wrapper_init(0), 0);
    ASSERT_EQ(x.dsm2_RegisterCallback(heard::callback, 7), 0);
    EXPECT_EQ(x.dsm2_RegisterCallback(heard::callback, 7), 5) << "result codes come back through the pointers";
    // The instance is created on this change of mode, and its arrival may be announced on another
    // thread, hence the wait.
    ASSERT_TRUE(RaiseCardNotification(0, NTFY_CLOCK_MODE, 3));
    DSM2_EVINF added{};
    ASSERT_TRUE(heard::get().wait_for(TDSM2_EVENT::dsm2_ev_pnp_AddHw, &added));
    const DSM2_HANDLE h = added.instance.instance;
    EXPECT_NE(h, 0u);
    EXPECT_STREQ(added.instance.name, "Tavrin 8 DIDI");
    EXPECT_EQ(added.instance.clock_mode, 3u);
    ASSERT_EQ(x.dsm2_instance_start(h), 0);

    std::uint32_t n = 0;
    ASSERT_EQ(x.dsm2_get_numof_channels(h, &n), 0);
    ASSERT_GT(n, 0u);
    std::vector<TDSM2_CHANNEL_DESCRIPTOR> channels(n);
    ASSERT_EQ(x.dsm2_get_channels(h, n, channels.data()), 0);
    // n is reused here and from now on holds the number of controls of the first channel.
    ASSERT_EQ(x.dsm2_get_numof_channel_controls(h, channels[0].id, &n), 0);
    std::vector<TDSM2_CONTROL_DESCRIPTOR> controls(n);
    ASSERT_EQ(x.dsm2_get_channel_controls(h, channels[0].id, n, controls.data()), 0);
    // Stays 0 if the channel has no mute control, which the check after the loop catches.
    DSM2_HANDLE mute = 0;
    for (const auto& c : controls)
        if (c.typ == TCONTROL_TYPE::CHANNEL_MUTE_BUTTON) mute = c.id;
    ASSERT_NE(mute, 0u);

    // Muting channel 1 takes the gain of its commands (its route to output
    // 1 among them) to zero in the card's mixer program.
    auto card = card_in_slot(0);
    ASSERT_NE(card, nullptr);
    // A copy of the 1024 words from 0x2800 up to 0x3800, taken before the mute so that the two
    // states can be compared. Entry k belongs to address 0x2800 + 4 * k.
    std::vector<std::uint32_t> program;
    for (std::uint32_t a = 0x2800; a < 0x3800; a += 4) program.push_back(card->reg(0, a));
    TVALUE v = tvalue_zero();
    v.Ubool = 1;
    ASSERT_EQ(x.dsm2_set_control_value(h, mute, v), 0);
    // Counts the words whose low 16 bits, the gain, were non-zero before and are zero now.
    // Commands that had no gain to begin with do not count, so the mute itself must have changed
    // something.
    std::size_t silenced = 0;
    for (std::uint32_t k = 0; k < program.size(); ++k)
        silenced += (program[k] & 0xFFFF) != 0 && (card->reg(0, 0x2800 + 4 * k) & 0xFFFF) == 0;
    EXPECT_GT(silenced, 0u) << "no mixer command of the channel went to zero gain";
    TVALUE back = tvalue_zero();
    ASSERT_EQ(x.dsm2_get_control_value(h, mute, &back), 0);
    EXPECT_EQ(back.Ubool, 1);
    DSM2_EVINF change{};
    // The mute is the one value set in this session, so the first ValueChange on record is the one
    // wanted.
    ASSERT_TRUE(heard::get().wait_for(TDSM2_EVENT::dsm2_ev_ValueChange, &change));
    EXPECT_EQ(change.value_change.id, mute);
    EXPECT_EQ(change.value_change.typ, TCONTROL_TYPE::CHANNEL_MUTE_BUTTON);

    EXPECT_EQ(x.dsm2_UnregisterCallback(heard::callback, 7), 0);
    EXPECT_EQ(x.dsm2_wrapper_done(), 0);
    // Called between done and dlclose: the code is still loaded and answers, but the handle no
    // longer names an instance.
    EXPECT_EQ(x.dsm2_get_numof_channels(h, &n), 8) << "the instance is gone after done";
    // From here on the pointers in x must not be used, as the code they lead to may be unmapped.
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_EQ(machine.shutdown(), "");
}

}  // namespace
