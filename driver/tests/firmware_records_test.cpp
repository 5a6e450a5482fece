// The upload's record handlers and header on their own: Intel HEX records
// that break a rule, the raw handler's bound, the header's checks.
#include <cstring>
#include <string>

#include "firmware/fw_upload.h"
#include "kservice_fixture.h"

namespace {

class FirmwareRecords : public KServiceTest {
protected:
    void SetUp() override {
        KServiceTest::SetUp();
        InitFwUpdateState();
        up_ = FwUploadCreate(nullptr, [](CARD_CONTEXT*) { ++finals_; });
        ASSERT_NE(up_, nullptr);
        finals_ = 0;
    }
    void TearDown() override {
        FwUploadDestroy(up_);
        KServiceTest::TearDown();
    }
    ULONG header(ULONG type, ULONG target = 2, ULONG length = 4) {
        return FwUploadHeader(up_, target, 1, &type, length);
    }
    ULONG data(const std::string& text) { return FwUploadData(up_, text.data(), static_cast<ULONG>(text.size())); }
    FW_UPLOAD* up_ = nullptr;
    static inline int finals_ = 0;
};

TEST_F(FirmwareRecords, BrokenHexRecordsEndTheUploadWithTheirError) {
    struct Case {
        const char* what;
        std::string before;  // a record accepted first (or none)
        std::string record;
        ULONG error;
    } cases[] = {
        {"lower-case digits", "", ":0400000001abcdef94", 7},
        {"text one character long", "", ":0400000001ABCDEF940", 8},
        {"text one character short", "", ":0400000001ABCDEF9", 8},
        {"wrong checksum", "", ":0400000001ABCDEF95", 7},
        {"no colon", "", "0400000001ABCDEF94", 7},
        {"a digit that is no digit", "", ":04000000G1ABCDEF94", 7},
        {"data that skips ahead", "", ":0100100001EE", 7},
        {"data behind the next address", ":020000000102FB", ":0100000001FE", 7},
        {"an extended address that leaves a gap", "", ":020000040001F9", 7},
        {"an unknown type", "", ":00000005FB", 7},
        {"more than 32 data bytes", "", ":21000000" + std::string(66, '0') + "DF", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(header(FW_FILE_HEX), FW_ERR_NONE);
        if (!c.before.empty()) {
            ASSERT_EQ(data(c.before), FW_ERR_NONE);
        }
        const int finals = finals_;
        EXPECT_EQ(data(c.record), c.error);
        const FW_UPDATE_STATE s = FwUploadStatus(up_);
        EXPECT_EQ(s.State, FW_STATE_FINISHED);
        EXPECT_EQ(s.Error, c.error);
        EXPECT_EQ(up_->Image, nullptr);      // freed at once
        EXPECT_EQ(finals_, finals + 1);      // the hold's release, once
        EXPECT_EQ(data(":00000001FF"), FW_ERR_SEQUENCE);  // nothing more is taken
        EXPECT_EQ(finals_, finals + 1);
    }
}

TEST_F(FirmwareRecords, ExtendedAddressesContinueTheImageAcrossTheirBoundary) {
    ASSERT_EQ(header(FW_FILE_HEX), FW_ERR_NONE);
    // The image so far ends at 8 MiB: the record for 0x0080 continues it.
    up_->Received = 8u << 20;
    up_->HexNext = 8u << 20;
    EXPECT_EQ(data(":0200000400807A"), FW_ERR_NONE);
    EXPECT_EQ(data(":03000000A1B2C3E7"), FW_ERR_NONE);
    EXPECT_EQ(up_->Received, (8u << 20) + 3);
    EXPECT_EQ(0, std::memcmp(up_->Image + (8u << 20), "\xA1\xB2\xC3", 3));
    EXPECT_EQ(up_->Image[(8u << 20) + 3], 0xFF);  // the buffer starts erased
    // The end record starts the addresses over.
    EXPECT_EQ(data(":00000001FF"), FW_ERR_NONE);
    EXPECT_EQ(up_->HexNext, 0u);
    EXPECT_EQ(FwUploadStatus(up_).State, FW_STATE_RECEIVING);
}

TEST_F(FirmwareRecords, TheImageNeverOutgrowsItsTarget) {
    ASSERT_EQ(header(FW_FILE_RAW, 0), FW_ERR_NONE);
    std::string chunk(1081344 - 1, 'x');
    EXPECT_EQ(data(chunk), FW_ERR_NONE);
    EXPECT_EQ(data("ab"), FW_ERR_TOO_LARGE);
    EXPECT_EQ(FwUploadStatus(up_).Error, FW_ERR_TOO_LARGE);
    ASSERT_EQ(header(FW_FILE_HEX, 0), FW_ERR_NONE);
    up_->Received = up_->HexNext = 1081344 - 1;
    up_->HexUpper = 0x100000;
    EXPECT_EQ(data(":027FFF0001027D"), FW_ERR_TOO_LARGE);
}

TEST_F(FirmwareRecords, HeadersAreCheckedAndABusyUploadIsDropped) {
    EXPECT_EQ(header(FW_FILE_HEX, 2, 3), FW_ERR_HEADER_LENGTH);
    EXPECT_EQ(FwUploadStatus(up_).State, FW_STATE_FINISHED);
    EXPECT_EQ(header(3), FW_ERR_FILE_TYPE);
    EXPECT_EQ(header(FW_FILE_HEX, 3), FW_ERR_TARGET);
    EXPECT_EQ(finals_, 0);  // none was accepted
    // Data before a header is out of sequence.
    EXPECT_EQ(data(":00000001FF"), FW_ERR_SEQUENCE);
    // A header in the middle of an upload drops it: finished with error 1.
    ASSERT_EQ(header(FW_FILE_RAW), FW_ERR_NONE);
    ASSERT_EQ(data("abc"), FW_ERR_NONE);
    EXPECT_EQ(header(FW_FILE_RAW), FW_ERR_SEQUENCE);
    FW_UPDATE_STATE s = FwUploadStatus(up_);
    EXPECT_EQ(s.State, FW_STATE_FINISHED);
    EXPECT_EQ(s.Error, FW_ERR_SEQUENCE);
    EXPECT_EQ(up_->Image, nullptr);
    EXPECT_EQ(finals_, 1);
    // The next starts clean.
    EXPECT_EQ(header(FW_FILE_RAW), FW_ERR_NONE);
    s = FwUploadStatus(up_);
    EXPECT_EQ(s.State, FW_STATE_HEADER);
    EXPECT_EQ(s.Error, FW_ERR_NONE);
    EXPECT_EQ(s.Progress, 100u);
}

}  // namespace
