// The TDM channel claims through the machine's registry: two cards, a
// claim that outlives its machine, unreadable claims, "ByPass".
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clock/tdm_claims.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "kservice/registry.h"
#include "machine/registry.h"
#include "testmachine/kernel.h"

namespace {

namespace kreg = testmachine::kreg;

constexpr char16_t kTdmKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DravikTdm";
constexpr char16_t kZx8[] = u"Tavrin ZX8";
constexpr char16_t kPexil[] = u"Pexil B";

std::u16string ToU16(ULONG v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

std::u16string ClaimPath(ULONG channel) { return std::u16string(kTdmKey) + u"\\usage-chn" + ToU16(channel); }

class TdmClaims : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = machine::registry::Store::open_memory();
        kernel_.emplace(store_);
    }
    void TearDown() override { EXPECT_EQ(kernel_->shutdown_text(), ""); }

    // The same registry in a new machine: the driver loaded again.
    void Reboot() {
        EXPECT_EQ(kernel_->shutdown_text(), "");
        kernel_.reset();
        kernel_.emplace(store_);
    }

    // Check's result and owned flag.
    static std::pair<LONG, bool> Check(LONG card, const char16_t* product, ULONG channel) {
        BOOLEAN owned = 2;
        const LONG r = TdmClaimCheck(card, product, channel, &owned);
        EXPECT_TRUE(owned == TRUE || owned == FALSE);
        return {r, owned == TRUE};
    }

    static void WriteDword(const std::u16string& path, const char16_t* name, ULONG value) {
        HANDLE key = nullptr;
        ASSERT_EQ(CreateKey(nullptr, path.c_str(), &key), STATUS_SUCCESS);
        EXPECT_EQ(SetValue(key, name, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
        ZwClose(key);
    }
    static void WriteValue(const std::u16string& path, const char16_t* name, ULONG type, const void* data,
                           ULONG size) {
        HANDLE key = nullptr;
        ASSERT_EQ(CreateKey(nullptr, path.c_str(), &key), STATUS_SUCCESS);
        EXPECT_EQ(SetValue(key, name, type, data, size), STATUS_SUCCESS);
        ZwClose(key);
    }

    std::shared_ptr<machine::registry::Store> store_;
    std::optional<testmachine::Kernel> kernel_;
};

TEST_F(TdmClaims, ACardClaimsAChannelAndASecondCardIsRefused) {
    EXPECT_FALSE(kreg::exists(kTdmKey));
    EXPECT_EQ(Check(0, kZx8, 3), std::make_pair(TDM_OK, false));
    ASSERT_EQ(TdmClaim(0, kZx8, 3), TDM_OK);
    // The key and its two values, the product name with its terminating zero.
    const std::u16string path = ClaimPath(3);
    const auto product = kreg::value(path.c_str(), u"Product");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->type, ULONG{REG_SZ});
    EXPECT_EQ(product->data.size(), sizeof kZx8);
    EXPECT_EQ(kreg::text(*product), kZx8);
    EXPECT_EQ(kreg::dword(path.c_str(), u"CardNumber"), 0u);
    // Which card asks decides: the holder owns it, a card of another
    // number or another product is refused, other channels stay free.
    EXPECT_EQ(Check(0, kZx8, 3), std::make_pair(TDM_OK, true));
    EXPECT_EQ(Check(1, kZx8, 3), std::make_pair(TDM_HELD_ELSEWHERE, false));
    EXPECT_EQ(Check(0, kPexil, 3), std::make_pair(TDM_HELD_ELSEWHERE, false));
    EXPECT_EQ(Check(0, u"Tavrin ZX", 3), std::make_pair(TDM_HELD_ELSEWHERE, false));
    EXPECT_EQ(Check(1, kZx8, 2), std::make_pair(TDM_OK, false));
    ASSERT_EQ(TdmClaim(1, kZx8, 7), TDM_OK);
    EXPECT_EQ(kreg::dword(ClaimPath(7).c_str(), u"CardNumber"), 1u);
    EXPECT_EQ(Check(0, kZx8, 7), std::make_pair(TDM_HELD_ELSEWHERE, false));
}

TEST_F(TdmClaims, AClaimOutlivesItsMachineUntilItsOwnerReleasesIt) {
    ASSERT_EQ(TdmClaim(0, kZx8, 3), TDM_OK);
    Reboot();  // card 1 alone: card 0's claim is stale but stands
    EXPECT_EQ(Check(1, kZx8, 3), std::make_pair(TDM_HELD_ELSEWHERE, false));
    EXPECT_EQ(TdmReleaseClaim(1, kZx8, 3), TDM_OK);  // not card 1's: it stays
    EXPECT_TRUE(kreg::exists(ClaimPath(3).c_str()));
    Reboot();  // a card with the same name and number takes it over
    EXPECT_EQ(Check(0, kZx8, 3), std::make_pair(TDM_OK, true));
    EXPECT_EQ(TdmClaim(0, kZx8, 3), TDM_OK);
    // Switching off twice: the key goes once, both succeed.
    EXPECT_EQ(TdmReleaseClaim(0, kZx8, 3), TDM_OK);
    EXPECT_FALSE(kreg::exists(ClaimPath(3).c_str()));
    EXPECT_EQ(TdmReleaseClaim(0, kZx8, 3), TDM_OK);
    EXPECT_EQ(Check(1, kZx8, 3), std::make_pair(TDM_OK, false));
    EXPECT_TRUE(kreg::exists(kTdmKey));
}

// A claim whose values cannot both be read is deleted by the next check,
// which then finds the channel free.
TEST_F(TdmClaims, AnUnreadableClaimIsDeletedByTheNextCheck) {
    const ULONG number = 0;
    const struct {
        const char* label;
        bool product, number;
        ULONG productType;
        ULONG numberSize;
    } cases[] = {
        {"no CardNumber", true, false, REG_SZ, 4},
        {"no Product", false, true, REG_SZ, 4},
        {"Product not text", true, true, REG_BINARY, 4},
        {"CardNumber of 8 bytes", true, true, REG_SZ, 8},
        {"empty key", false, false, REG_SZ, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string path = ClaimPath(5);
        WriteDword(std::u16string(kTdmKey), u"Unrelated", 0);
        HANDLE key = nullptr;
        ASSERT_EQ(CreateKey(nullptr, path.c_str(), &key), STATUS_SUCCESS);
        if (c.product) {
            EXPECT_EQ(SetValue(key, u"Product", c.productType, kZx8, sizeof kZx8), STATUS_SUCCESS);
        }
        const ULONGLONG wide = number;
        if (c.number) {
            EXPECT_EQ(SetValue(key, u"CardNumber", REG_DWORD, &wide, c.numberSize), STATUS_SUCCESS);
        }
        ZwClose(key);
        EXPECT_EQ(Check(1, kPexil, 5), std::make_pair(TDM_OK, false));
        EXPECT_FALSE(kreg::exists(path.c_str()));
    }
}

TEST_F(TdmClaims, AnUnreadableClaimThatCannotBeDeletedGivesKeyFailed) {
    const std::u16string path = ClaimPath(4);
    WriteDword(std::u16string(kTdmKey), u"Unrelated", 0);
    WriteDword(path, u"Unrelated", 0);
    WriteDword(path + u"\\Child", u"X", 1);  // a key with a sub-key cannot be deleted
    EXPECT_EQ(Check(0, kZx8, 4), std::make_pair(TDM_KEY_FAILED, false));
    EXPECT_TRUE(kreg::exists(path.c_str()));
}

TEST_F(TdmClaims, ByPassTurnsCheckingAndWritingOff) {
    ASSERT_EQ(TdmClaim(0, kZx8, 3), TDM_OK);
    WriteDword(std::u16string(kTdmKey), u"ByPass", 1);
    EXPECT_EQ(Check(1, kZx8, 3), std::make_pair(TDM_OK, false));
    EXPECT_EQ(TdmClaim(1, kZx8, 6), TDM_OK);
    EXPECT_FALSE(kreg::exists(ClaimPath(6).c_str()));
    EXPECT_EQ(TdmReleaseClaim(0, kZx8, 3), TDM_OK);
    EXPECT_TRUE(kreg::exists(ClaimPath(3).c_str()));  // released with nothing checked
    // 0 turns checking on again; a "ByPass" that is no DWORD counts as off.
    WriteDword(std::u16string(kTdmKey), u"ByPass", 0);
    EXPECT_EQ(Check(1, kZx8, 3), std::make_pair(TDM_HELD_ELSEWHERE, false));
    WriteValue(std::u16string(kTdmKey), u"ByPass", REG_SZ, u"1", 4);
    EXPECT_EQ(Check(1, kZx8, 3), std::make_pair(TDM_HELD_ELSEWHERE, false));
}

TEST_F(TdmClaims, ChannelsOutsideZeroToSevenAreRefused) {
    for (const ULONG channel : {8u, 31u, 0xFFFFFFFFu}) {
        BOOLEAN owned = TRUE;
        EXPECT_EQ(TdmClaimCheck(0, kZx8, channel, &owned), TDM_BAD_CHANNEL);
        EXPECT_FALSE(owned);
        EXPECT_EQ(TdmClaim(0, kZx8, channel), TDM_BAD_CHANNEL);
        EXPECT_EQ(TdmReleaseClaim(0, kZx8, channel), TDM_BAD_CHANNEL);
    }
    EXPECT_FALSE(kreg::exists(kTdmKey));
}

}  // namespace
