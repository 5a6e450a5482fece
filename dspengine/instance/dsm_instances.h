// Engine instances: one per supported card, in a process-wide registry.
//
// An instance holds the card's core-interface handle, a copy of the device
// record it was reported with, the DSP word block saved at creation, its own
// DSP-memory writer and its mixer. Exports reach it through a lock by handle;
// a release while an export holds the lock marks it dying (later locks fail)
// and the last unlock destroys it. Released instances are detached from the
// card at once: nothing written after the release reaches the card.
//
// Locks: the registry is held only for look-ups, counts and registration,
// never while waiting for an instance's lock and never taken by a thread
// while it waits for one; an export holds its instance's lock for the whole
// call (a callback inside it may take the registry to call another export).
// A client announcement (dsm_clients.h) is taken before the registry; nothing
// waits for an existing instance's lock while it holds one. A new instance
// is built and set up under its own lock before it is registered, so no
// one else can know it. Instance and registry locks are recursive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/dsm2_types.h"
#include "coreif/dcif.h"
#include "dsp/dcif_memory.h"
#include "instance/dsm_clients.h"
#include "model/dsm_instance_ref.h"
#include "model/dsm_mixer.h"

namespace dsm2 {

inline constexpr std::uint32_t saved_block_words = 64;
inline constexpr std::uint32_t saved_block_address = 0x5400;

class dsm_instance final : public dsm_instance_ref {
public:
    dsm_instance(DCIF_HCARD card, const DCIF_CARD_INFO& record, bool saved,
                 const std::array<std::uint32_t, saved_block_words>& block);
    ~dsm_instance() override;

    card_handle card() const override { return card_; }
    dsp_memory& memory() const override { return memory_; }
    std::uint32_t product_code() const override { return record_.ProductInfo.PID; }
    std::uint32_t hw_flags() const override { return record_.ProductInfo.HwFlags; }
    void notify_value_change(dsm_control& control) override;

    DSM2_HANDLE handle() const { return handle_; }
    DCIF_HCARD hcard() const { return card_; }
    // The record copy; read and changed under the registry's lock.
    const DCIF_CARD_INFO& record() const { return record_; }
    dsm_mixer& mixer() const { return *mixer_; }
    bool saved() const { return saved_; }
    const std::array<std::uint32_t, saved_block_words>& block() const { return block_; }

    // Writes the saved block back (all zeros become 0x8000 first); nothing
    // when the read at creation failed. Caller holds the instance's lock.
    void restore_block();

private:
    friend class dsm_instance_registry;
    DSM2_HANDLE handle_;
    DCIF_HCARD card_;
    DCIF_CARD_INFO record_;
    bool saved_;
    std::array<std::uint32_t, saved_block_words> block_;
    mutable dcif_memory memory_;
    std::unique_ptr<dsm_mixer> mixer_;
};

using instance_ptr = std::shared_ptr<dsm_instance>;

class dsm_instance_registry {
public:
    static constexpr int ok = 0;
    static constexpr int unknown = 2;
    static constexpr int wait_failed = 3;

    // 0 locked; 2 unknown or dying; 3 the wait failed (nothing held then).
    int lock(DSM2_HANDLE handle, instance_ptr* out = nullptr);
    void unlock(DSM2_HANDLE handle);

    // Saves and clears the DSP block at 0x5400, then, unless the card has a
    // live instance or its clock mode has no mixer, builds, registers and
    // sets up a new instance. nullptr when none was made.
    instance_ptr create(DCIF_HCARD card, const DCIF_CARD_INFO& record);
    // Drops the registry's reference of the card's live instance and
    // detaches it from the card, when the card stays after its DSP calls
    // under way returned; false when the card has none.
    bool release(DCIF_HCARD card, bool card_stays = false);
    // Releases every instance, each after its DSP calls under way.
    void release_all();

    // The card's live instance (registered, not dying), or nullptr.
    instance_ptr find(DCIF_HCARD card);
    // Takes a live instance out of the replay of new clients (its removal is
    // being announced).
    void hide(const instance_ptr& instance);
    // Changes the record copy's sample rate.
    void set_record_rate(const instance_ptr& instance, std::uint32_t rate);
    // Event 1 of every live instance not being removed, in registration order.
    std::vector<engine_event> replay();
    std::size_t size();
    // Reference count of an instance's entry (0 when it has none), for tests.
    std::uint32_t references(DSM2_HANDLE handle);

private:
    struct entry {
        instance_ptr instance;
        std::uint32_t references = 1;
        bool dying = false;
        bool hidden = false;
        std::recursive_mutex lock;
    };
    entry* find_entry(DSM2_HANDLE handle);
    entry* find_live(DCIF_HCARD card);
    // Drops one reference; the last one destroys the instance. Registry held.
    void drop(entry* e);

    std::recursive_mutex mutex_;
    std::mutex create_mutex_;
    std::vector<std::unique_ptr<entry>> entries_;
};

dsm_instance_registry& dsm_instances();

// Holds an instance's lock for an export.
class instance_lock {
public:
    explicit instance_lock(DSM2_HANDLE handle) : handle_(handle) {
        result_ = dsm_instances().lock(handle, &instance_);
    }
    ~instance_lock() {
        if (result_ == dsm_instance_registry::ok) dsm_instances().unlock(handle_);
    }
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;
    explicit operator bool() const { return result_ == dsm_instance_registry::ok; }
    dsm_instance& operator*() const { return *instance_; }
    dsm_instance* operator->() const { return instance_.get(); }

private:
    DSM2_HANDLE handle_;
    int result_;
    instance_ptr instance_;
};

// Accepted product codes: only the engine's models; never removed.
bool is_engine_model(std::uint32_t product_code);
bool accept_product(std::uint32_t product_code);  // false for a code of no model
bool accepted(std::uint32_t product_code);
// The engine's models, in the order of its list.
const std::array<std::uint32_t, 17>& engine_models();

// The handler the engine registers with the core-interface library.
void dsm_core_event(void* user, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO* info);
// Forgets every card the handler has seen (wrapper done).
void forget_cards();

}  // namespace dsm2
