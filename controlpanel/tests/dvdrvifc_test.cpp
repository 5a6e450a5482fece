// The driver requests of the control panel against the driver of a card on
// the in-process machine: the request channel's framing as the driver sees
// it and as the caller gets it back, failed calls, the settings block over
// a driver reload, and the card object read in place.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "controlpanel/CardIfc.h"
#include "controlpanel/dvdrvifc.h"
#include "rtl/Exception.h"
#include "support/card_machine.h"
#include "tavrinzx8/card_config.h"

namespace {

using cptest::CardMachine;

constexpr uint8_t kUntouched = 0xAA;

class DriverRequests : public CardMachine {
protected:
    void SetUp() override {
        CardMachine::SetUp();
        card_ = plug(0, 0x4980);  // a Tavrin 8, revision 04
        ASSERT_NE(card_, nullptr);
        wire_->clear();
    }
    DCIF_HCARD card_ = nullptr;
};

// Each row: one request through the functions; what the driver was sent and
// what the caller got back.
TEST_F(DriverRequests, ChannelFramingAndCopies) {
    REGISTER_WINDOW_ARGS words{};
    words.Index = 0;
    words.Offset = kDspImageFirst;
    words.Count = kRegisterWindowWords;
    for (uint32_t i = 0; i < kRegisterWindowWords; ++i) words.Values[i] = 0x1000 + i;
    static_assert(sizeof words == kCiMaxArgs);

    auto same_words = [&](const uint8_t* b, const cptest::WireCall&) {
        REGISTER_WINDOW_ARGS back;
        std::memcpy(&back, b, sizeof back);
        for (uint32_t i = 0; i < kRegisterWindowWords; ++i) ASSERT_EQ(back.Values[i], 0x1000 + i) << i;
    };
    struct Row {
        const char* what;
        std::function<int32_t(uint8_t* buf)> call;
        uint32_t buf_len;  // bytes of the caller's buffer in use
        int32_t result;
        ULONG code;
        ULONG in_length, out_length;  // as the driver saw them
        uint32_t untouched_from;      // the caller's bytes from here on stay as they were
        std::function<void(const uint8_t* buf, const cptest::WireCall& sent)> check;
    };
    const Row rows[] = {
        {"product information, exact length",
         [&](uint8_t* b) { return CiGetLocked(card_, COREIF_REQ_PRODUCT_INFO, b, sizeof(PRODUCT_INFO)); },
         sizeof(PRODUCT_INFO), COREIF_RES_OK, IOCTL_COREIF_GET, 4, 8 + sizeof(PRODUCT_INFO), sizeof(PRODUCT_INFO),
         nullptr},
        {"Len 0: the header alone, nothing copied",
         [&](uint8_t* b) { return CiGet(card_, COREIF_REQ_PRODUCT_INFO, b, 0, false); }, 64, COREIF_RES_FAIL,
         IOCTL_COREIF_GET_UNLOCKED, 4, 8, 0, nullptr},
        {"a reply shorter than Len copies its Length",
         [&](uint8_t* b) { return CiGet(card_, COREIF_REQ_PRODUCT_INFO, b, 1000, true); }, 1000, COREIF_RES_OK,
         IOCTL_COREIF_GET, 4, 1008, sizeof(PRODUCT_INFO), nullptr},
        {"a Len beyond the largest reply asks for 14688 bytes",
         [&](uint8_t* b) { return CiGet(card_, COREIF_REQ_PRODUCT_INFO, b, 20000, true); }, 20000, COREIF_RES_OK,
         IOCTL_COREIF_GET, 4, kCiMaxReply, sizeof(PRODUCT_INFO), nullptr},
        {"an unknown id: the driver fails the call", [&](uint8_t* b) { return CiGet(card_, 9999, b, 16, true); }, 16,
         kCiCallFailed, IOCTL_COREIF_GET, 4, 24, 0, nullptr},
        {"300 argument bytes: the driver sees the first 268",
         [&](uint8_t* b) {
             std::memcpy(b, &words, sizeof words);
             std::memset(b + sizeof words, 0x55, 300 - sizeof words);
             return CiTransactLocked(card_, COREIF_REQ_REGISTER_WINDOW, b, 300);
         },
         300, COREIF_RES_OK, IOCTL_COREIF_SET, 4 + kCiMaxArgs, 308, 300,
         [&](const uint8_t* b, const cptest::WireCall& sent) {
             EXPECT_EQ(std::memcmp(sent.in.data() + 4, &words, sizeof words), 0);
             same_words(b, sent);  // a reply without data leaves the arguments
             EXPECT_EQ(b[sizeof words], 0x55);
         }},
        {"the words read back over the arguments",
         [&](uint8_t* b) {
             REGISTER_WINDOW_ARGS a{0, kDspImageFirst, kRegisterWindowWords, {}};
             std::memcpy(b, &a, sizeof a);
             return CiTransferLocked(card_, COREIF_REQ_REGISTER_WINDOW, b, sizeof a, 0);
         },
         sizeof words, COREIF_RES_OK, IOCTL_COREIF_GET, 4 + kCiMaxArgs, 8 + kCiMaxArgs, sizeof words, same_words},
        {"a set transfer copies nothing back",
         [&](uint8_t* b) {
             std::memcpy(b, &words, sizeof words);
             return CiTransfer(card_, COREIF_REQ_REGISTER_WINDOW, b, sizeof words, 1, false);
         },
         sizeof words, COREIF_RES_OK, IOCTL_COREIF_SET_UNLOCKED, 4 + kCiMaxArgs, 8 + kCiMaxArgs, sizeof words,
         same_words},
        {"a transaction's reply copied back over the arguments",
         [&](uint8_t* b) {
             const COREIF_TDM_ARGS a{0, 0xAAAAAAAA};
             std::memcpy(b, &a, sizeof a);
             return CiTransactLocked(card_, COREIF_REQ_TDM_STATE, b, sizeof a);
         },
         sizeof(COREIF_TDM_ARGS), COREIF_RES_OK, IOCTL_COREIF_SET, 4 + sizeof(COREIF_TDM_ARGS),
         8 + sizeof(COREIF_TDM_ARGS), sizeof(COREIF_TDM_ARGS),
         [](const uint8_t* b, const cptest::WireCall&) {
             COREIF_TDM_ARGS back;
             std::memcpy(&back, b, sizeof back);
             EXPECT_EQ(back.TdmChn, 0u);
             EXPECT_LE(back.On, 1u);  // the driver's answer, not the 0xAAAAAAAA sent
         }},
        {"a transfer without arguments sends zeros",
         [&](uint8_t*) { return CiTransferLocked(card_, COREIF_REQ_REGISTER_WINDOW, nullptr, 12, 0); }, 0,
         COREIF_RES_FAIL, IOCTL_COREIF_GET, 16, 20, 0,
         [](const uint8_t*, const cptest::WireCall& sent) {
             for (size_t i = 4; i < sent.in.size(); ++i) ASSERT_EQ(sent.in[i], 0) << i;
         }},
        {"a set of constant arguments",
         [&](uint8_t*) { return CiSetLocked(card_, COREIF_REQ_REGISTER_WINDOW, &words, sizeof words); }, 0,
         COREIF_RES_OK, IOCTL_COREIF_SET, 4 + kCiMaxArgs, 8 + kCiMaxArgs, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> buf(r.buf_len + 16, kUntouched);
        wire_->clear();
        EXPECT_EQ(r.call(buf.data()), r.result);
        const auto calls = wire_->all();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, r.code);
        EXPECT_EQ(calls[0].in_length, r.in_length);
        EXPECT_EQ(calls[0].out_length, r.out_length);
        for (size_t i = r.untouched_from; i < buf.size(); ++i) ASSERT_EQ(buf[i], kUntouched) << i;
        if (r.check) r.check(buf.data(), calls[0]);
    }
}

TEST_F(DriverRequests, ProductInformationDecodesTheCardsIds) {
    PRODUCT_INFO info{};
    ASSERT_EQ(CiGetLocked(card_, COREIF_REQ_PRODUCT_INFO, &info, sizeof info), COREIF_RES_OK);
    EXPECT_EQ(AsciiDwordToStr(info.Base.PID, 4), L"4980");
    EXPECT_EQ(AsciiDwordToWord(info.Base.PID, 4), 0x4980u);
    EXPECT_EQ(AsciiDwordToStr(info.Base.RID, 2), L"04");
    EXPECT_EQ(AsciiDwordToWord(info.Base.RID, 2), 0x04u);
    // The card object carries the same, read in place.
    EXPECT_EQ(cardifc::sPid(*card_), L"4980");
    EXPECT_EQ(cardifc::Pid(*card_), 0x4980);
    EXPECT_EQ(cardifc::sRid(*card_), L"04");
    EXPECT_EQ(cardifc::Rid(*card_), 0x04);
    EXPECT_EQ(cardifc::sVid(*card_), AsciiDwordToStr(info.Base.VID, 4));
    EXPECT_EQ(cardifc::Bid(*card_), info.Base.BID);
    EXPECT_EQ(cardifc::HwFlags(*card_), info.Base.HwFlags);
    EXPECT_EQ(cardifc::FileHandle(*card_), card_->Ntfy->hFile);
    EXPECT_NE(cardifc::FileHandle(*card_), nullptr);
}

TEST(IdentificationCharacters, DecodeAsTextAndNumber) {
    struct Row {
        uint32_t packed;
        int len;
        const wchar_t* text;
        uint32_t number;
    } rows[] = {
        {0x34393830, 4, L"4980", 0x4980}, {0x3034, 2, L"04", 0x04},   {0x4643, 2, L"FC", 0xFC},
        {0x31353931, 4, L"1591", 0x1591}, {0x34414266, 4, L"4ABf", 0x4ABF}, {0x3034, 0, L"", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.packed);
        EXPECT_EQ(AsciiDwordToStr(r.packed, r.len), r.text);
        EXPECT_EQ(AsciiDwordToWord(r.packed, r.len), r.number);
    }
}

TEST_F(DriverRequests, FailedCallsGiveMinus49AndFalse) {
    HNTFY_NAME closed{nullptr, INVALID_HANDLE_VALUE};
    TCardIfc bad = *card_;
    bad.Ntfy = &closed;
    TCardIfc none = *card_;
    none.Ntfy = nullptr;
    uint8_t buf[64];
    std::memset(buf, kUntouched, sizeof buf);
    for (const TCardIfc* c : {&bad, &none}) {
        EXPECT_EQ(CiGet(c, COREIF_REQ_PRODUCT_INFO, buf, sizeof buf, true), kCiCallFailed);
        EXPECT_EQ(CiTransact(c, COREIF_REQ_REGISTER_WINDOW, buf, sizeof buf, false), kCiCallFailed);
        EXPECT_EQ(CiSetLocked(c, COREIF_REQ_REINIT, nullptr, 0), kCiCallFailed);
        try {
            dvdrvifc_Configurable(c);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), L"dvdrvifc_Configurable: Kernel Driver Communication FAILED.");
        }
    }
    TCardConfig cfg;
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(DeviceIoRead(h, IOCTL_COREIF_GET_CONFIG, &cfg, sizeof cfg));
        EXPECT_FALSE(DeviceIoWrite(h, IOCTL_COREIF_SET_CONFIG, &cfg, sizeof cfg));
    }
    EXPECT_TRUE(wire_->all().empty());  // refused without a call
    // A call the driver fails: a block too short for the settings.
    const HANDLE h = cardifc::FileHandle(*card_);
    EXPECT_FALSE(DeviceIoRead(h, IOCTL_COREIF_GET_CONFIG, &cfg, sizeof cfg - 1));
    EXPECT_FALSE(DeviceIoWrite(h, IOCTL_COREIF_SET_CONFIG, &cfg, sizeof cfg - 1));
    EXPECT_EQ(wire_->all().size(), 2u);

    // A reply shorter than its header fails; one whose Length claims more
    // than was asked for is cut to Len.
    wire_->rewrite = [](uint8_t*, ULONG_PTR* information) { *information = 4; };
    EXPECT_EQ(CiGetLocked(card_, COREIF_REQ_PRODUCT_INFO, buf, sizeof buf), kCiCallFailed);
    for (uint8_t b : buf) ASSERT_EQ(b, kUntouched);
    PRODUCT_INFO info{};
    wire_->rewrite = [](uint8_t* out, ULONG_PTR*) {
        const int32_t huge = 0x7FFFFFFF;
        std::memcpy(out + 4, &huge, 4);
    };
    std::vector<uint8_t> big(sizeof info + 16, kUntouched);
    EXPECT_EQ(CiGetLocked(card_, COREIF_REQ_PRODUCT_INFO, big.data(), sizeof info), COREIF_RES_OK);
    for (size_t i = sizeof info; i < big.size(); ++i) ASSERT_EQ(big[i], kUntouched) << i;
    wire_->rewrite = nullptr;
    ASSERT_EQ(CiGetLocked(card_, COREIF_REQ_PRODUCT_INFO, &info, sizeof info), COREIF_RES_OK);
    EXPECT_EQ(std::memcmp(big.data(), &info, sizeof info), 0);
}

TEST_F(DriverRequests, SettingsBlockSurvivesADriverReload) {
    EXPECT_EQ(dvdrvifc_Configurable(card_), 1u);  // no stream is open
    TCardConfig cfg{};
    ASSERT_TRUE(DeviceIoRead(cardifc::FileHandle(*card_), IOCTL_COREIF_GET_CONFIG, &cfg, sizeof cfg));
    EXPECT_EQ(cfg.ProductInfo.PID, card_->ProductInfo.Base.PID);
    const auto keep = cfg.KeepLastRate ? 0 : 1;
    cfg.KeepLastRate = keep;
    ASSERT_TRUE(DeviceIoWrite(cardifc::FileHandle(*card_), IOCTL_COREIF_SET_CONFIG, &cfg, sizeof cfg));
    TCardConfig again{};
    ASSERT_TRUE(DeviceIoRead(cardifc::FileHandle(*card_), IOCTL_COREIF_GET_CONFIG, &again, sizeof again));
    EXPECT_EQ(std::memcmp(&again, &cfg, sizeof cfg), 0);

    // The library lets the card go, the card is removed (its driver
    // unloads) and plugged again.
    unbind();
    ASSERT_EQ(m_.unplug(0), 0);
    bind();
    card_ = plug(0, 0x4980);
    ASSERT_NE(card_, nullptr);
    TCardConfig reloaded{};
    ASSERT_TRUE(DeviceIoRead(cardifc::FileHandle(*card_), IOCTL_COREIF_GET_CONFIG, &reloaded, sizeof reloaded));
    EXPECT_EQ(reloaded.KeepLastRate, keep);
    EXPECT_EQ(std::memcmp(&reloaded, &cfg, sizeof cfg), 0);
}

TEST(CardObject, NameAndShortName) {
    TCardIfc card{};
    auto name = [&](const char* s) {
        card.Name[0] = static_cast<uint8_t>(std::strlen(s));
        std::memcpy(card.Name + 1, s, std::strlen(s));
    };
    struct Row {
        const char* name;
        const wchar_t* full;
        const wchar_t* short_name;
    } rows[] = {
        {"1: Tavrin ZX8", L"1: Tavrin ZX8", L"Tavrin ZX8"},
        {"Tavrin ZX8", L"Tavrin ZX8", L"Tavrin ZX8"},
        {"2: A: B", L"2: A: B", L"A: B"},
        {"1:Tavrin", L"1:Tavrin", L"1:Tavrin"},
        {"M\xfcller: \xe4", L"M\u00fcller: \u00e4", L"\u00e4"},  // ANSI characters
        {"", L"", L""},
    };
    for (const Row& r : rows) {
        name(r.name);
        EXPECT_EQ(cardifc::Name(card), r.full);
        EXPECT_EQ(cardifc::ShortName(card), r.short_name);
    }
    card.ProductInfo.Base.BID = 0x00A1B2C3;
    EXPECT_EQ(cardifc::sBid(card), L"00A1B2C3");
    EXPECT_EQ(cardifc::FileHandle(card), nullptr);  // no Ntfy
}

}  // namespace
