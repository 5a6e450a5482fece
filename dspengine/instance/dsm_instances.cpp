#include "instance/dsm_instances.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

#include "common/dsm2_errors.h"
#include "dsp/dsp_address_map.h"
#include "instance/dsm_default_mixer.h"
#include "maps/io_maps.h"
#include "model/dsm_handles.h"

namespace dsm2 {

namespace {

constexpr std::uint32_t restored_silence = 0x8000;
// Control word and b0 of every IIR slot: 256 slots of two words.
constexpr std::uint32_t slot_table_words = 2 * iir_dsp_control::slot_count;

}  // namespace

// ---------------------------------------------------------------- instance

dsm_instance::dsm_instance(DCIF_HCARD card, const DCIF_CARD_INFO& record, bool saved,
                           const std::array<std::uint32_t, saved_block_words>& block)
    : handle_(next_handle()), card_(card), record_(record), saved_(saved), block_(block) {}

dsm_instance::~dsm_instance() {
    memory_.detach(false);
    mixer_.reset();
}

void dsm_instance::notify_value_change(dsm_control& control) { dsm_clients().notify_value_change(card_, control); }

void dsm_instance::restore_block() {
    if (!saved_) return;
    if (std::all_of(block_.begin(), block_.end(), [](std::uint32_t w) { return w == 0; })) block_.fill(restored_silence);
    memory_.write_dsp_mem(card_, 0, block_.data(), saved_block_address, saved_block_words);
}

// ---------------------------------------------------------------- registry

dsm_instance_registry::entry* dsm_instance_registry::find_entry(DSM2_HANDLE handle) {
    for (auto& e : entries_)
        if (e->instance->handle() == handle) return e.get();
    return nullptr;
}

dsm_instance_registry::entry* dsm_instance_registry::find_live(DCIF_HCARD card) {
    for (auto& e : entries_)
        if (!e->dying && e->instance->hcard() == card) return e.get();
    return nullptr;
}

void dsm_instance_registry::drop(entry* e) {
    if (--e->references != 0) return;
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& p) { return p.get() == e; });
    std::unique_ptr<entry> gone = std::move(*it);
    entries_.erase(it);
    // The mixer goes with the last reference to the instance: here, or at
    // the end of a core event that still holds it.
    gone->instance.reset();
}

int dsm_instance_registry::lock(DSM2_HANDLE handle, instance_ptr* out) {
    entry* e = nullptr;
    {
        std::lock_guard hold(mutex_);
        e = handle ? find_entry(handle) : nullptr;
        if (!e || e->dying) return unknown;
        ++e->references;
        // The entry and its instance stay while the reference is held.
        if (out) *out = e->instance;
    }
    try {
        e->lock.lock();
    } catch (const std::system_error&) {
        if (out) out->reset();
        std::lock_guard hold(mutex_);
        drop(e);
        return wait_failed;
    }
    return ok;
}

void dsm_instance_registry::unlock(DSM2_HANDLE handle) {
    entry* e = nullptr;
    {
        std::lock_guard hold(mutex_);
        e = find_entry(handle);
    }
    if (!e) return;
    // The instance's lock is given back before the registry is taken again,
    // so that no thread waits for the registry while it holds an instance.
    // The reference still held keeps the entry.
    e->lock.unlock();
    std::lock_guard hold(mutex_);
    drop(e);
}

instance_ptr dsm_instance_registry::create(DCIF_HCARD card, const DCIF_CARD_INFO& record) {
    // Save and clear the block, before the mode is looked at.
    std::array<std::uint32_t, saved_block_words> block{};
    bool saved = false;
    if (dcif_ReadDspMem(card, 0, saved_block_address, block.data(), saved_block_words) == DCIF_OK) {
        saved = true;
        const std::array<std::uint32_t, saved_block_words> zeros{};
        dcif_WriteDspMem(card, 0, zeros.data(), saved_block_address, saved_block_words);
    } else {
        block.fill(0);
    }

    // One creation at a time; the registry itself is held only for the
    // duplicate checks and the registration. The new instance is built and
    // set up under its own lock before anyone can know it.
    std::lock_guard creating(create_mutex_);
    if (find(card)) return nullptr;
    const auto size = mixer_size_for_clock_mode(record.ClockMode);
    if (!size) return nullptr;
    instance_ptr instance;
    auto e = std::make_unique<entry>();
    try {
        instance = std::make_shared<dsm_instance>(card, record, saved, block);
        // A previous instance may have left any slot running; the mixer's
        // own start-up clears only slot 0 and the command area.
        const std::vector<std::uint32_t> zeros(slot_table_words, 0);
        instance->memory_.write_dsp_mem(card, 0, zeros.data(), dsp_address::iir_control, slot_table_words);
        instance->mixer_ = std::make_unique<dsm_mixer>(*instance, size->dsp_type, record.Samplerate);
        e->instance = instance;
    } catch (const std::exception&) {
        return nullptr;
    }
    {
        std::lock_guard building(e->lock);
        try {
            build_default_mixer(instance->mixer(), size->budget);
        } catch (const std::exception&) {
            // What was built stays; the instance is still usable.
        }
    }
    std::lock_guard hold(mutex_);
    if (find_live(card)) return nullptr;
    entries_.push_back(std::move(e));
    return instance;
}

bool dsm_instance_registry::release(DCIF_HCARD card, bool card_stays) {
    instance_ptr instance;
    {
        std::lock_guard hold(mutex_);
        entry* e = find_live(card);
        if (!e) return false;
        instance = e->instance;
        e->dying = true;
        drop(e);
    }
    instance->memory_.detach(card_stays);
    return true;
}

void dsm_instance_registry::release_all() {
    std::vector<instance_ptr> released;
    {
        std::lock_guard hold(mutex_);
        std::vector<entry*> live;
        for (auto& e : entries_)
            if (!e->dying) live.push_back(e.get());
        for (entry* e : live) {
            released.push_back(e->instance);
            e->dying = true;
            drop(e);
        }
    }
    for (auto& i : released) i->memory_.detach(true);
}

instance_ptr dsm_instance_registry::find(DCIF_HCARD card) {
    std::lock_guard hold(mutex_);
    entry* e = find_live(card);
    return e ? e->instance : nullptr;
}

void dsm_instance_registry::hide(const instance_ptr& instance) {
    std::lock_guard hold(mutex_);
    if (entry* e = find_entry(instance->handle())) e->hidden = true;
}

void dsm_instance_registry::set_record_rate(const instance_ptr& instance, std::uint32_t rate) {
    std::lock_guard hold(mutex_);
    instance->record_.Samplerate = rate;
}

std::vector<engine_event> dsm_instance_registry::replay() {
    std::lock_guard hold(mutex_);
    std::vector<engine_event> events;
    for (auto& e : entries_)
        if (!e->dying && !e->hidden) {
            const DCIF_CARD_INFO& r = e->instance->record();
            events.push_back({e->instance->hcard(), TDSM2_EVENT::dsm2_ev_pnp_AddHw,
                              instance_event(r.Name, e->instance->handle(), r.ClockMode)});
        }
    return events;
}

std::size_t dsm_instance_registry::size() {
    std::lock_guard hold(mutex_);
    return std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->dying; });
}

std::uint32_t dsm_instance_registry::references(DSM2_HANDLE handle) {
    std::lock_guard hold(mutex_);
    entry* e = find_entry(handle);
    return e ? e->references : 0;
}

dsm_instance_registry& dsm_instances() {
    static dsm_instance_registry registry;
    return registry;
}

// ---------------------------------------------------------------- models

const std::array<std::uint32_t, 17>& engine_models() {
    static const std::array<std::uint32_t, 17> codes{
        product_code("4630"), product_code("4720"), product_code("4721"), product_code("8110"),
        product_code("8320"), product_code("4820"), product_code("4840"), product_code("4880"),
        product_code("8140"), product_code("8120"), product_code("8180"), product_code("4780"),
        product_code("4782"), product_code("4980"), product_code("4981"), product_code("4982"),
        product_code("8001")};
    return codes;
}

namespace {

std::mutex accepted_mutex;
std::vector<std::uint32_t>& accepted_codes() {
    static std::vector<std::uint32_t> codes;
    return codes;
}

}  // namespace

bool is_engine_model(std::uint32_t code) {
    const auto& m = engine_models();
    return std::find(m.begin(), m.end(), code) != m.end();
}

bool accept_product(std::uint32_t code) {
    if (!is_engine_model(code)) return false;
    std::lock_guard hold(accepted_mutex);
    auto& a = accepted_codes();
    if (std::find(a.begin(), a.end(), code) == a.end()) a.push_back(code);
    return true;
}

bool accepted(std::uint32_t code) {
    std::lock_guard hold(accepted_mutex);
    const auto& a = accepted_codes();
    return std::find(a.begin(), a.end(), code) != a.end();
}

// ---------------------------------------------------------------- events

namespace {

// What the handler knows of every card reported to it, with or without an
// instance: its last full record (events 3 and 4 carry the new value in
// the record's first word) and whether it is unavailable.
struct known_card {
    DCIF_CARD_INFO record;
    bool unavailable = false;
};
std::mutex known_mutex;
std::map<DCIF_HCARD, known_card>& known() {
    static std::map<DCIF_HCARD, known_card> cards;
    return cards;
}

void send_removal(const instance_ptr& instance, TDSM2_EVENT code) {
    dsm_client_registry::announcement a(dsm_clients());
    if (code == TDSM2_EVENT::dsm2_ev_pnp_RemoveHw) dsm_instances().hide(instance);
    a.send(instance->hcard(), code, instance_handle_event(instance->handle()));
}

// Announces the instance's end, then releases it (waiting for its DSP
// calls under way when the card stays for a new instance).
void remove_instance(const instance_ptr& instance, bool card_stays) {
    send_removal(instance, TDSM2_EVENT::dsm2_ev_pnp_RemoveHw);
    dsm_instances().release(instance->hcard(), card_stays);
}

// Creates and announces an instance when the record's model is accepted.
void add_instance(DCIF_HCARD card, const DCIF_CARD_INFO& record) {
    if (!accepted(record.ProductInfo.PID)) return;
    dsm_client_registry::announcement a(dsm_clients());
    instance_ptr instance = dsm_instances().create(card, record);
    if (instance)
        a.send(card, TDSM2_EVENT::dsm2_ev_pnp_AddHw, instance_event(record.Name, instance->handle(), record.ClockMode));
}

void change_rate(const instance_ptr& instance, std::uint32_t rate) {
    dsm_instances().set_record_rate(instance, rate);
    instance_lock held(instance->handle());
    if (!held) return;
    try {
        held->mixer().set_sample_rate(rate);
    } catch (const dsp_error& e) {
        (void)dsp_error_text(e.code());
    }
}

}  // namespace

void forget_cards() {
    std::lock_guard hold(known_mutex);
    known().clear();
}

void dsm_core_event(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO* info) {
    if (!info || !card) return;
    const DCIF_CARD_INFO record = *info;
    std::uint32_t first_word = 0;
    std::memcpy(&first_word, info, sizeof first_word);
    // Held for the whole handling: a release elsewhere cannot pull it away.
    instance_ptr instance = dsm_instances().find(card);

    switch (event) {
        case dcifev_pnp_AddHw: {
            {
                std::lock_guard hold(known_mutex);
                known()[card] = known_card{record, false};
            }
            if (!instance) add_instance(card, record);
            break;
        }
        case dcifev_pnp_RemoveHw: {
            {
                std::lock_guard hold(known_mutex);
                known().erase(card);
            }
            if (instance) remove_instance(instance, false);
            break;
        }
        case dcifev_clk_RateChg: {
            {
                std::lock_guard hold(known_mutex);
                if (auto it = known().find(card); it != known().end()) it->second.record.Samplerate = first_word;
            }
            if (instance) change_rate(instance, first_word);
            break;
        }
        case dcifev_clk_ModeChg: {
            DCIF_CARD_INFO copy{};
            {
                std::lock_guard hold(known_mutex);
                auto it = known().find(card);
                if (it == known().end()) break;
                it->second.record.ClockMode = first_word;
                // An unavailable card's change is seen when it returns.
                if (it->second.unavailable) break;
                copy = it->second.record;
            }
            if (instance) {
                // The rebuilt instance starts from the old one's record, with
                // the current rate and the new mode.
                DCIF_CARD_INFO from = instance->record();
                from.ClockMode = first_word;
                from.Samplerate = copy.Samplerate;
                copy = from;
                remove_instance(instance, true);
            }
            add_instance(card, copy);
            break;
        }
        case dcifev_pnp_HwAvailable: {
            {
                std::lock_guard hold(known_mutex);
                known()[card] = known_card{record, false};
            }
            if (instance && instance->record().ProductInfo.PID == record.ProductInfo.PID &&
                instance->record().ClockMode == record.ClockMode) {
                dsm_client_registry::announcement a(dsm_clients());
                a.send(card, TDSM2_EVENT::dsm2_ev_pnp_HwAvailable,
                       instance_event(record.Name, instance->handle(), record.ClockMode));
                break;
            }
            // Another model, or a clock mode that changed meanwhile: rebuilt.
            if (instance) remove_instance(instance, true);
            add_instance(card, record);
            break;
        }
        case dcifev_pnp_HwUnAvailable: {
            {
                std::lock_guard hold(known_mutex);
                if (auto it = known().find(card); it != known().end()) it->second.unavailable = true;
            }
            if (instance) send_removal(instance, TDSM2_EVENT::dsm2_ev_pnp_HwUnAvailable);
            break;
        }
        default:
            break;
    }
}

}  // namespace dsm2
