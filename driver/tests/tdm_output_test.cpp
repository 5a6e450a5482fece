// TDM outputs of started cards through the request channel: the claim key,
// the mask register, another card refused, a stale claim after a reload,
// the claim gone with the card's stop, and the clock's route claim.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "driver_machine.h"
#include "kservice/registry.h"
#include "tavrinzx8/card_registers.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;
constexpr uint16_t kTavrin8 = 0x4980;
constexpr char16_t kClaim3[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DravikTdm\\usage-chn3";

struct Reply {
    int32_t result = 0;
    uint32_t length = 0;
    COREIF_TDM_ARGS data{};
};

Reply Tdm(DriverMachine& m, kernel::io::UserFile& h, int32_t id, uint32_t channel, uint32_t on) {
    UCHAR in[12];
    const COREIF_TDM_ARGS args{channel, on};
    std::memcpy(in, &id, 4);
    std::memcpy(in + 4, &args, sizeof args);
    UCHAR out[8 + sizeof(COREIF_TDM_ARGS)] = {};
    EXPECT_EQ(m.ioctl(h, IOCTL_COREIF_SET, in, sizeof in, out, sizeof out), STATUS_SUCCESS);
    Reply r;
    std::memcpy(&r.result, out, 4);
    std::memcpy(&r.length, out + 4, 4);
    std::memcpy(&r.data, out + 8, sizeof r.data);
    return r;
}

struct Claim {
    bool present = false;
    std::u16string product;
    ULONG number = ~0u;
};

Claim ReadClaim() {
    Claim c;
    HANDLE key = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kClaim3);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return c;
    c.present = true;
    QueryDword(key, u"CardNumber", &c.number);
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 256] = {};
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG length = 0;
    RtlInitUnicodeString(&name, u"Product");
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof buffer, &length)))
        c.product.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2 - 1);
    ZwClose(key);
    return c;
}

void WriteClaim(const Claim& c) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DravikTdm", &key),
              STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(CreateKey(nullptr, kClaim3, &key), STATUS_SUCCESS);
    EXPECT_EQ(SetValue(key, u"Product", REG_SZ, c.product.c_str(), static_cast<ULONG>((c.product.size() + 1) * 2)),
              STATUS_SUCCESS);
    EXPECT_EQ(SetValue(key, u"CardNumber", REG_DWORD, &c.number, sizeof c.number), STATUS_SUCCESS);
    ZwClose(key);
}

TEST(TdmOutput, AChannelIsOneCardsAcrossReloadsUntilItsOwnerStops) {
    Claim stale;
    {
        DriverMachine m;
        CARD_INSTANCE* zx8 = m.plug_started(0, kZx8);
        CARD_INSTANCE* other = m.plug_started(1, kTavrin8);
        ASSERT_TRUE(zx8 && other);
        auto h0 = m.open_coreif(0);
        auto h1 = m.open_coreif(1);
        ASSERT_TRUE(h0 && h1);
        CLOCK_NODE* node = zx8->Context->ClockNode;
        const ULONG routeClaims = node->RouteClaims;
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_SET, 3, 1).result, 1);
        const Claim held = ReadClaim();
        EXPECT_TRUE(held.present);
        EXPECT_EQ(held.product, u"Tavrin ZX8");
        EXPECT_EQ(held.number, 0u);
        EXPECT_EQ(m.card(0)->reg(0, zx8reg::kTdmMask * 4), 0x8u);
        const Reply state = Tdm(m, *h0, COREIF_REQ_TDM_STATE, 3, 0);
        EXPECT_EQ(state.result, 1);
        EXPECT_EQ(state.length, 8u);
        EXPECT_EQ(state.data.On, 1u);
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_STATE, 4, 0).data.On, 0u);
        // Once on, a second switch-on is 1 and takes no second route claim.
        EXPECT_EQ(node->RouteClaims, routeClaims + 1);
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_SET, 3, 1).result, 1);
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_SET, 5, 1).result, 1);
        EXPECT_EQ(node->RouteClaims, routeClaims + 1);
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_SET, 5, 0).result, 1);
        EXPECT_EQ(m.card(0)->reg(0, zx8reg::kTdmMask * 4), 0x8u);
        // The other card is refused and its mask stays clear.
        EXPECT_EQ(Tdm(m, *h1, COREIF_REQ_TDM_SET, 3, 1).result, -50);
        EXPECT_EQ(m.card(1)->reg(0, zx8reg::kTdmMask * 4), 0u);
        // Channels outside 0..7.
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_SET, 8, 1).result, -10);
        EXPECT_EQ(Tdm(m, *h0, COREIF_REQ_TDM_SET, 0xFFFFFFFF, 1).result, -10);
        stale = ReadClaim();
        h0.reset();
        h1.reset();
        kernel::io::wait_idle();
        // The card's stop switches its outputs off: the claim goes with it
        // and so does the route claim.
        EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
        EXPECT_FALSE(ReadClaim().present);
        h1 = m.open_coreif(1);
        EXPECT_EQ(Tdm(m, *h1, COREIF_REQ_TDM_SET, 3, 1).result, 1);
        EXPECT_EQ(ReadClaim().product, u"Tavrin 8");
        h1.reset();
        kernel::io::wait_idle();
        EXPECT_EQ(m.shutdown(), "");
    }
    // A reload whose registry still holds the ZX8's claim (it went without
    // stopping): the other card, alone and now card 0, sees it held.
    DriverMachine m;
    WriteClaim(stale);
    CARD_INSTANCE* other = m.plug_started(1, kTavrin8);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Context->CardNumber, 0);
    auto h = m.open_coreif(1);
    EXPECT_EQ(Tdm(m, *h, COREIF_REQ_TDM_SET, 3, 1).result, -50);
    EXPECT_EQ(m.card(1)->reg(0, zx8reg::kTdmMask * 4), 0u);
    EXPECT_EQ(ReadClaim().product, u"Tavrin ZX8");
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

TEST(TdmOutput, RefusalsLeaveTheMaskAndTheRouteClaimsAsTheyWere) {
    DriverMachine m;
    CARD_INSTANCE* zx8 = m.plug_started(0, kZx8);
    ASSERT_TRUE(zx8);
    CARD_CONTEXT* ctx = zx8->Context;
    CLOCK_NODE* node = ctx->ClockNode;
    const ULONG routeClaims = node->RouteClaims;
    // Held by another card: refused before any clock claim.
    WriteClaim(Claim{true, u"Pexil B", 0});
    EXPECT_EQ(SetTdmOutput(ctx, 3, TRUE), -50);
    EXPECT_EQ(node->RouteClaims, routeClaims);
    // A stream on the internal clock, then strict switching towards the
    // word clock: the route claim cannot move the node (-62).
    ULONG rate = 0;
    ASSERT_EQ(ClaimClock(node, FindOutputPair(ctx, 0), &rate), 1);
    node->SwitchMode = _csmAutoStrict;
    node->idPrefCsrc = CLOCK_WORD;
    EXPECT_EQ(SetTdmOutput(ctx, 4, TRUE), -62);
    EXPECT_EQ(node->RouteClaims, routeClaims);
    EXPECT_EQ(GetTdmOutput(ctx, 4), 0u);
    EXPECT_EQ(m.card(0)->reg(0, zx8reg::kTdmMask * 4), 0u);
    EXPECT_EQ(node->Current->Index, static_cast<ULONG>(CLOCK_INTERNAL));
    // Back to manual switching: the channel goes on and off again, the
    // route claim counted once and given back; a second off is 1.
    node->SwitchMode = _csmNoAuto;
    node->idPrefCsrc = CLOCK_INTERNAL;
    EXPECT_EQ(SetTdmOutput(ctx, 4, TRUE), 1);
    EXPECT_EQ(node->RouteClaims, routeClaims + 1);
    EXPECT_EQ(SetTdmOutput(ctx, 4, FALSE), 1);
    EXPECT_EQ(SetTdmOutput(ctx, 4, FALSE), 1);
    EXPECT_EQ(node->RouteClaims, routeClaims);
    ReleaseClock(node, FindOutputPair(ctx, 0));
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
