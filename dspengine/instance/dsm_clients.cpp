#include "instance/dsm_clients.h"

#include <algorithm>
#include <cstring>

#include "model/dsm_control.h"

namespace dsm2 {

namespace {

// Callbacks of a registry running on this thread: inside one, an
// unregistration must not wait for calls in progress (its own among them).
thread_local std::uint32_t callback_depth = 0;

}  // namespace

DSM2_EVINF instance_event(const char* name, DSM2_HANDLE instance, std::uint32_t clock_mode) {
    DSM2_EVINF e{};
    if (name) std::strncpy(e.instance.name, name, evinf_card_name_bytes - 1);
    e.instance.instance = instance;
    e.instance.clock_mode = clock_mode;
    return e;
}

DSM2_EVINF instance_handle_event(DSM2_HANDLE instance) {
    DSM2_EVINF e{};
    e.instance_handle.instance = instance;
    return e;
}

DSM2_EVINF value_change_event(const dsm_control& control) {
    DSM2_EVINF e{};
    e.value_change.id = control.handle();
    e.value_change.typ = control.type();
    try {
        e.value_change.val = control.get_value();
    } catch (const dsp_error&) {
        e.value_change.val = control.value();
    }
    e.value_change.client_id = control.client_ref();
    return e;
}

void dsm_client_registry::set_replay_source(replay_source source) {
    std::lock_guard hold(announce_);
    replay_ = std::move(source);
}

TDSM2_ERROR dsm_client_registry::register_client(TDSM2_CALLBACK callback, std::uint32_t user_value) {
    auto r = std::make_shared<record>();
    r->callback = callback;
    r->user_value = user_value;
    r->replaying = true;
    std::vector<engine_event> replay;
    {
        std::lock_guard announcing(announce_);
        {
            std::lock_guard hold(mutex_);
            const bool known = std::any_of(clients_.begin(), clients_.end(), [&](const record_ptr& c) {
                return c->callback == callback && c->user_value == user_value;
            });
            if (known) return TDSM2_ERROR::DSM2_REG_CB_ERROR;
            clients_.push_back(r);
        }
        if (replay_) replay = replay_();
    }
    for (const engine_event& e : replay) {
        {
            std::lock_guard hold(mutex_);
            if (r->dying) break;
            ++r->in_flight;
        }
        ++callback_depth;
        r->callback(r->user_value, e.card, e.code, e.info);
        --callback_depth;
        std::lock_guard hold(mutex_);
        if (--r->in_flight == 0) idle_.notify_all();
    }
    // Hand over to direct delivery once the events held back are out.
    for (;;) {
        engine_event e;
        {
            std::lock_guard hold(mutex_);
            if (r->held.empty() || r->dying) {
                r->held.clear();
                r->replaying = false;
                break;
            }
            e = r->held.front();
            r->held.pop_front();
            ++r->in_flight;
        }
        ++callback_depth;
        r->callback(r->user_value, e.card, e.code, e.info);
        --callback_depth;
        std::lock_guard hold(mutex_);
        if (--r->in_flight == 0) idle_.notify_all();
    }
    return TDSM2_ERROR::DSM2_SUCCESS;
}

TDSM2_ERROR dsm_client_registry::unregister_client(TDSM2_CALLBACK callback, std::uint32_t user_value) {
    std::unique_lock hold(mutex_);
    const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const record_ptr& c) {
        return c->callback == callback && c->user_value == user_value;
    });
    if (it == clients_.end()) return TDSM2_ERROR::DSM2_UNREG_CB_ERROR;
    record_ptr r = *it;
    r->dying = true;
    r->held.clear();
    clients_.erase(it);
    if (callback_depth == 0) idle_.wait(hold, [&] { return r->in_flight == 0; });
    return TDSM2_ERROR::DSM2_SUCCESS;
}

void dsm_client_registry::clear() {
    std::lock_guard hold(mutex_);
    for (const record_ptr& r : clients_) {
        r->dying = true;
        r->held.clear();
    }
    clients_.clear();
}

std::size_t dsm_client_registry::size() const {
    std::lock_guard hold(mutex_);
    return clients_.size();
}

std::vector<dsm_client_registry::record_ptr> dsm_client_registry::recipients() {
    std::lock_guard hold(mutex_);
    return clients_;
}

bool dsm_client_registry::call(const record_ptr& r, const engine_event& e) {
    {
        std::lock_guard hold(mutex_);
        if (r->dying) return false;
        if (r->replaying) {
            r->held.push_back(e);
            return true;
        }
        ++r->in_flight;
    }
    ++callback_depth;
    r->callback(r->user_value, e.card, e.code, e.info);
    --callback_depth;
    std::lock_guard hold(mutex_);
    if (--r->in_flight == 0) idle_.notify_all();
    return true;
}

void dsm_client_registry::deliver(const std::vector<record_ptr>& to, const engine_event& e) {
    for (const record_ptr& r : to) call(r, e);
}

void dsm_client_registry::send(card_handle card, TDSM2_EVENT code, const DSM2_EVINF& info) {
    deliver(recipients(), engine_event{card, code, info});
}

void dsm_client_registry::notify_value_change(card_handle card, const dsm_control& control) {
    send(card, TDSM2_EVENT::dsm2_ev_ValueChange, value_change_event(control));
}

void dsm_client_registry::announcement::send(card_handle card, TDSM2_EVENT code, const DSM2_EVINF& info) {
    const auto to = registry_.recipients();
    if (lock_.owns_lock()) lock_.unlock();
    registry_.deliver(to, engine_event{card, code, info});
}

dsm_client_registry& dsm_clients() {
    static dsm_client_registry registry;
    return registry;
}

}  // namespace dsm2
