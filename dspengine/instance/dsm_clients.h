// The engine's clients and the distribution of engine events to them.
//
// A client is a callback with its 32-bit user value; the pair identifies it.
// Clients are called in registration order, on the thread that raised the
// event, with the event's card handle, code and payload.
//
// No lock of the registry is held while a callback runs, because a callback
// may call the engine back: an export locks an instance, and a value change
// is raised while its thread holds an instance lock, so a registry held
// across callbacks would let two threads wait for each other. Distributions
// on different threads may therefore run at the same time; each one keeps
// registration order. A distribution holds a reference to every record it
// calls, so unregistering a client during a distribution (from a callback
// or another thread) never frees a record that is being called; a client
// unregistered before its turn is not called.
//
// Announcements of instances (events 1, 2, 4, 5) go through an
// announcement, which makes the change of the instance set and the choice
// of recipients one step with respect to registrations: a new client gets
// an instance either in its replay or in the announcement, never both and
// never neither. A value-changed callback may register a client while its
// thread holds an instance lock, so nothing may wait for an existing
// instance's lock while it holds an announcement (a rate change locks its
// instance before, never during one); creating a new instance, which locks
// only that instance, and releasing one are fine.
//
// A new client's replay is delivered before any other event reaches it;
// events raised meanwhile (on other threads, or by its own callbacks) wait
// in the client's queue and follow the replay on the registering thread, in
// the order they were raised. Unregistering outside a callback waits until
// the client's calls on other threads have returned; inside a callback it
// cannot wait (the call in progress may be its own), so a call running on
// another thread may still finish after it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/dsm2_errors.h"
#include "common/dsm2_types.h"
#include "dsp/dsp_memory.h"

namespace dsm2 {

class dsm_control;

// Payload of events 1 and 4: the card's name cut to 63 characters and
// terminated, the instance handle and the clock mode; other bytes zero.
DSM2_EVINF instance_event(const char* name, DSM2_HANDLE instance, std::uint32_t clock_mode);
// Payload of events 2 and 5.
DSM2_EVINF instance_handle_event(DSM2_HANDLE instance);
// Payload of event 3: the control, its type, its value as its get routine
// reports it and the client reference last stored with it.
DSM2_EVINF value_change_event(const dsm_control& control);

// One event as a client receives it.
struct engine_event {
    card_handle card;
    TDSM2_EVENT code;
    DSM2_EVINF info;
};

class dsm_client_registry {
public:
    // Lists event 1 of every present instance, in registration order, for a
    // new client's replay. Called with the announcement lock held.
    using replay_source = std::function<std::vector<engine_event>()>;

    dsm_client_registry() = default;
    dsm_client_registry(const dsm_client_registry&) = delete;
    dsm_client_registry& operator=(const dsm_client_registry&) = delete;

    void set_replay_source(replay_source source);

    // DSM2_REG_CB_ERROR when the pair is registered; else registers it,
    // calls it (only it) with event 1 for every present instance, and
    // returns DSM2_SUCCESS.
    TDSM2_ERROR register_client(TDSM2_CALLBACK callback, std::uint32_t user_value);
    // DSM2_UNREG_CB_ERROR when the pair is not registered. Otherwise it gets
    // no further event; outside a callback this also waits until its calls
    // running on other threads have returned.
    TDSM2_ERROR unregister_client(TDSM2_CALLBACK callback, std::uint32_t user_value);
    // Drops every client without calling anything.
    void clear();
    std::size_t size() const;

    // Sends an event to every client.
    void send(card_handle card, TDSM2_EVENT code, const DSM2_EVINF& info);
    // Event 3 for a control whose value was set.
    void notify_value_change(card_handle card, const dsm_control& control);

    // Holds the announcement lock from construction to its first send (or
    // its end). Change the instance set while holding it, then send.
    class announcement {
    public:
        explicit announcement(dsm_client_registry& registry) : registry_(registry), lock_(registry.announce_) {}
        // Chooses the recipients, releases the lock and delivers. A second
        // send chooses them again without the lock.
        void send(card_handle card, TDSM2_EVENT code, const DSM2_EVINF& info);

    private:
        dsm_client_registry& registry_;
        std::unique_lock<std::mutex> lock_;
    };

private:
    struct record {
        TDSM2_CALLBACK callback;
        std::uint32_t user_value;
        bool dying = false;
        bool replaying = false;
        std::uint32_t in_flight = 0;
        std::deque<engine_event> held;  // raised during the replay
    };
    using record_ptr = std::shared_ptr<record>;

    std::vector<record_ptr> recipients();
    void deliver(const std::vector<record_ptr>& to, const engine_event& e);
    // Calls one record unless it is dying; false when it was.
    bool call(const record_ptr& r, const engine_event& e);

    std::mutex announce_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<record_ptr> clients_;
    replay_source replay_;
};

// The process-wide client registry.
dsm_client_registry& dsm_clients();

}  // namespace dsm2
