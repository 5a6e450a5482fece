// A machine with card models on the PCI bus and the driver's card contexts
// built on them directly (the registers mapped as the start maps them), for
// the settings block and the context tree. The registry store can outlive a
// machine, so that a test can reboot and build the card again.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/card_settings.h"
#include "context/context_build.h"
#include "product/product.h"
#include "requests/request_chain.h"
#include "kernel/ex.h"
#include "kernel/hal.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "kservice/pooltags.h"
#include "machine/registry.h"
#include "simcard/card.h"
#include "testmachine/kernel.h"
#include "kernel/pool_control.h"

// A model as the driver identifies it.
struct ModelCase {
    const char* name;
    uint16_t deviceId;
    uint8_t revision;
    const char* pid;  // the product code
    ULONG hwFlags;
};

inline constexpr ModelCase kModels[] = {
    {"Tavrin 8", 0x4980, 0x04, "4980", 0x0},         {"Tavrin 8+", 0x4981, 0x03, "4981", 0x0},
    {"Tavrin 8 DIDI", 0x4982, 0x01, "4982", 0x10},   {"Tavrin ZX8", 0x4780, 0x02, "4780", 0x08},
    {"Tavrin ZX8 DIDI", 0x4782, 0x01, "4782", 0x18}, {"Pexil B", 0x8320, 0x02, "8320", 0x9012},
    {"Pexil D1", 0x8110, 0x01, "8110", 0x9016},      {"Pexil B", 0x9320, 0x02, "8320", 0xF012},
};

inline const ModelCase& Model(uint16_t deviceId, ULONG hwFlags = ~0u) {
    for (const ModelCase& m : kModels)
        if (m.deviceId == deviceId && (hwFlags == ~0u || m.hwFlags == hwFlags)) return m;
    throw std::logic_error("no such model");
}

inline ULONG PackCode(const char* text) {
    ULONG v = 0;
    for (const char* p = text; *p; ++p) v = (v << 8) | static_cast<unsigned char>(*p);
    return v;
}

inline PRODUCT_INFO_BASE ProductInfoOf(const ModelCase& m) {
    char rid[3] = {"0123456789ABCDEF"[m.revision >> 4], "0123456789ABCDEF"[m.revision & 15], 0};
    return PRODUCT_INFO_BASE{PackCode("1591"), PackCode(m.pid), PackCode(rid), 0, m.hwFlags};
}

// The value names of a key, in the order they were first written (none
// when the key does not exist).
inline std::vector<std::u16string> KeyValueNames(const char16_t* path) { return testmachine::kreg::value_names(path); }

inline constexpr char16_t kParametersKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\Parameters";

class CardContextTest : public ::testing::Test {
protected:
    struct Slot {
        ModelCase model;
        unsigned number = 0;
        std::shared_ptr<simcard::Card> card;
        CARD_RESOURCES resources{};
        std::u16string keyPath;
        CARD_IDENTITY identity{};
        CARD_CONTEXT* context = nullptr;
    };

    void SetUp() override {
        store_ = machine::registry::Store::open_memory();
        Boot();
    }

    void TearDown() override { Shutdown(); }

    void Boot() {
        if (realTime_)
            kernel_.emplace(testmachine::Kernel::real_time(), store_);
        else
            kernel_.emplace(store_);
        InitDefaultCardConfig();
        InitBlockKindTable();
        ASSERT_EQ(CreateRequestBuckets(), STATUS_SUCCESS);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kParametersKey)), STATUS_SUCCESS);
    }

    // Destroys every context, takes the cards off the bus and turns the
    // machine off; nothing of the driver may be left.
    void Shutdown() {
        if (!kernel_ || kernel_->down()) return;
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) DestroyContext(*it);
        for (size_t i = 0; i < slots_.size(); ++i) {
            Unmap(slots_[i]);
            kernel::pci::unplug(static_cast<unsigned>(i));
        }
        slots_.clear();
        FreeRequestBuckets();
        EXPECT_EQ(CardContextCount(), 0u);
        for (ULONG tag : kDriverPoolTags)
            EXPECT_EQ(kernel::pool::live_count(tag), 0u) << "pool tag " << kernel::pool::tag_name(tag);
        const kernel::ShutdownReport& r = kernel_->shutdown();
        EXPECT_FALSE(r.crash) << (r.crash ? r.crash->text() : "");
        EXPECT_EQ(r.leak_report, "");
        EXPECT_EQ(r.threads_running, 0u);
    }

    // A new machine with an empty registry, for the next case of a table.
    void FreshMachine() {
        Shutdown();
        store_ = machine::registry::Store::open_memory();
        Boot();
    }

    void Reboot() {
        std::vector<ModelCase> models;
        for (auto& s : slots_) models.push_back(s.model);
        Shutdown();
        Boot();
        for (const ModelCase& m : models) Plug(m);
    }

    // Puts a card of the model into the next slot and maps its registers.
    Slot& Plug(const ModelCase& m, uint32_t fpgaBuild = 0x00012345) {
        auto config = simcard::CardConfig::for_model(m.deviceId, m.revision);
        config.fpga_build = fpgaBuild;
        Slot s;
        s.model = m;
        s.card = std::make_shared<simcard::Card>(config);
        const unsigned slot = static_cast<unsigned>(slots_.size());
        s.number = slot;
        EXPECT_EQ(kernel::pci::plug(slot, s.card), STATUS_SUCCESS);
        const auto info = kernel::pci::slots();
        for (const auto& i : info) {
            if (i.slot != slot) continue;
            s.identity.PhysicalDevice = i.pdo;
            s.resources.MemoryCount = s.card->bar_count();
            for (unsigned b = 0; b < s.card->bar_count(); ++b) {
                PHYSICAL_ADDRESS pa;
                pa.QuadPart = static_cast<LONGLONG>(i.bar_address[b]);
                const ULONG length = static_cast<ULONG>(s.card->bar_size(b));
                s.resources.Memory[b] = static_cast<volatile ULONG*>(MmMapIoSpace(pa, length, MmNonCached));
                s.resources.MemoryLength[b] = length;
            }
        }
        s.keyPath = std::u16string(kParametersKey) + u"\\card" + static_cast<char16_t>(u'0' + slot);
        EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(s.keyPath.c_str())), STATUS_SUCCESS);
        s.identity.ProductInfo = ProductInfoOf(m);
        s.identity.ProductName = u"Card";
        slots_.push_back(std::move(s));
        Slot& added = slots_.back();
        added.identity.KeyPath = added.keyPath.c_str();
        return added;
    }

    // Builds the card's context behind the previous slot's; the context's
    // start result is 1 as after a successful start unless told otherwise.
    int Build(Slot& s, LONG startResult = 1) {
        CARD_CONTEXT* previous = nullptr;
        for (auto& other : slots_) {
            if (&other == &s) break;
            if (other.context) previous = other.context;
        }
        const LONG number = static_cast<LONG>(s.number);
        const int built = BuildCardContext(&s.context, previous, nullptr, number, &s.resources, nullptr, &s.identity);
        if (built) s.context->StartResult = startResult;
        return built;
    }

    void DestroyContext(Slot& s) {
        DestroyCardContext(s.context);
        s.context = nullptr;
    }

    void Unmap(Slot& s) {
        for (ULONG b = 0; b < s.resources.MemoryCount; ++b)
            if (s.resources.Memory[b])
                MmUnmapIoSpace(const_cast<ULONG*>(s.resources.Memory[b]), s.resources.MemoryLength[b]);
        s.resources = CARD_RESOURCES{};
    }

    void SetCardValue(Slot& s, const char16_t* name, ULONG value) {
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, s.keyPath.c_str(), name, REG_DWORD, &value,
                                        sizeof value),
                  STATUS_SUCCESS);
    }

    // The values under the card key, in the order they were first written.
    std::vector<std::u16string> CardValueNames(Slot& s) { return KeyValueNames(s.keyPath.c_str()); }

    // A value's type and data; false when it is missing.
    bool ReadCardValueRaw(Slot& s, const char16_t* name, ULONG* type, std::vector<UCHAR>* data) {
        HANDLE key = testmachine::kreg::open(s.keyPath.c_str(), KEY_ALL_ACCESS);
        EXPECT_NE(key, nullptr);
        const std::optional<testmachine::kreg::Value> v = testmachine::kreg::value(key, name);
        if (key) ZwClose(key);
        if (!v) return false;
        *type = v->type;
        *data = v->data;
        return true;
    }

    // Boot on the host's clock (for code that sleeps), set before SetUp.
    bool realTime_ = false;
    std::shared_ptr<machine::registry::Store> store_;
    std::deque<Slot> slots_;
    std::optional<testmachine::Kernel> kernel_;
};
