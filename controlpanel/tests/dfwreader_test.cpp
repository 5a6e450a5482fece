// The firmware reader against files of the test writer: round trips of
// HEX and raw images, the damaged-file table with exact messages, and the
// checksum's 16-bit count.
#include <gtest/gtest.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <tuple>
#include <random>
#include <string>
#include <typeinfo>

#include "support/DfwWriter.h"
#include "base/text.h"
#include "controlpanel/bufstream.h"
#include "controlpanel/crc32.h"
#include "controlpanel/dcs2dfw_core.h"

using namespace dfwtest;
namespace fs = std::filesystem;

namespace {

class DfwReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("dfw_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path put(const Bytes& b, const std::string& name = "fw.dfw") {
        const fs::path p = dir_ / name;
        WriteFile(p, b);
        return p;
    }
    // Runs the reader; collects every piece handed over.
    std::vector<Bytes> read(const Bytes& file) {
        std::vector<Bytes> pieces;
        TDfwReader r(put(file), [&](PDataBlock b) { pieces.emplace_back(b->pData, b->pData + b->DataLen); });
        r.Action();
        return pieces;
    }

    fs::path dir_;
};

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(g());
    return b;
}

uint32_t le32len(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

Bytes type(uint32_t t) {
    Bytes b(4);
    PutLe32(b.data(), t);
    return b;
}

TEST(Crc32, TableStepMatchesTheStandardCheckValue) {
    const char* s = "123456789";
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, s, 9), 0xCBF43926u);
    // In two steps, and a count of 0 leaves the register alone.
    const uint32_t half = UpdateCrc32(0xFFFFFFFFu, s, 4);
    EXPECT_EQ(~UpdateCrc32(half, s + 4, 5), 0xCBF43926u);
    EXPECT_EQ(UpdateCrc32(0x12345678u, s, 0), 0x12345678u);
}

TEST_F(DfwReaderTest, IntelHexImageRoundTripsAcrossA64KiBBoundary) {
    // 160 KiB of incompressible bytes: extended address records at 64 and
    // 128 KiB, and one zlib record far longer than 64 KiB, so the checksum
    // counts only its first (length mod 65536) bytes.
    const Bytes image = randomBytes(160 * 1024, 1);
    const Bytes file = HexFirmware(image, 1u << 20);
    ASSERT_GT(le32len(file, 12 + 4 + 4), 65536u);
    const auto pieces = read(file);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], type(1));
    std::vector<std::string> lines;
    for (size_t i = 1; i < pieces.size(); ++i) lines.emplace_back(pieces[i].begin(), pieces[i].end());
    EXPECT_EQ(lines.front(), IntelHexLines(image).front());
    EXPECT_EQ(lines.back(), ":00000001FF");
    EXPECT_EQ(ParseIntelHex(lines), image);
}

TEST_F(DfwReaderTest, RawImageRoundTripsOverManyRecords) {
    const Bytes image = randomBytes(100000, 2);
    const auto pieces = read(RawFirmware(image, 255, 37));
    ASSERT_EQ(pieces.size(), 1 + (image.size() + 254) / 255);
    EXPECT_EQ(pieces[0], type(2));
    Bytes back;
    for (size_t i = 1; i < pieces.size(); ++i) back.insert(back.end(), pieces[i].begin(), pieces[i].end());
    EXPECT_EQ(back, image);
}

TEST_F(DfwReaderTest, SubRecordsOfLengthZeroAndHeadBytesBeyondTheFirst) {
    // Only the first head byte is the length; the others are not read.
    Bytes raw = {0, 0xAA, 0xBB, 0xCC, 2, 0xFF, 0xFF, 0xFF, 'h', 'i', 0, 0, 0, 0};
    const auto pieces = read(Container({type(2), Deflate(raw)}));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_TRUE(pieces[1].empty());
    EXPECT_EQ(pieces[2], (Bytes{'h', 'i'}));
    EXPECT_TRUE(pieces[3].empty());
}

TEST_F(DfwReaderTest, ChecksumCountsEachRecordModulo64KiB) {
    // Records handed over as the sub-file type are passed on unread, so
    // their lengths alone decide.
    for (size_t len : {size_t{70000}, size_t{65536}, size_t{131072 + 5}}) {
        const Bytes rec = randomBytes(len, static_cast<uint32_t>(len));
        const auto pieces = read(Container({rec}, CrcRule::Count16));
        ASSERT_EQ(pieces.size(), 1u) << len;
        EXPECT_EQ(pieces[0], rec) << len;
    }
    // 70000 mod 65536 = 4464 bytes enter the sum; a 65536-byte record none.
    const Bytes rec70000 = randomBytes(70000, 9);
    const Bytes first4464(rec70000.begin(), rec70000.begin() + 4464);
    EXPECT_EQ(ContainerCrc({rec70000}, CrcRule::Count16), ContainerCrc({first4464}, CrcRule::Whole));
    EXPECT_EQ(ContainerCrc({randomBytes(65536, 3)}, CrcRule::Count16), 0u);
}

TEST_F(DfwReaderTest, ZeroLengthRecordEndsTheRecords) {
    Bytes raw;
    AppendSubRecord(raw, reinterpret_cast<const uint8_t*>("ab"), 2);
    const Bytes later = Deflate(raw);
    // Checksummed over the records before it: what follows is neither
    // checked nor sent.
    Bytes file = Container({type(2), Deflate(raw), {}, later});
    PutLe32(file.data() + 8, ContainerCrc({type(2), Deflate(raw)}, CrcRule::Count16));
    const auto pieces = read(file);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1], (Bytes{'a', 'b'}));
}

struct Damage {
    const char* name;
    std::function<Bytes()> make;
    const std::type_info& type;
    const wchar_t* message;
};

TEST_F(DfwReaderTest, DamagedFilesHandOverNothing) {
    Bytes raw;
    AppendSubRecord(raw, reinterpret_cast<const uint8_t*>("xyz"), 3);
    const std::vector<Bytes> good = {type(2), Deflate(raw), Deflate(raw)};
    const Bytes base = Container(good);
    const Damage table[] = {
        {"magic in lower case", [&] { Bytes b = base; std::copy_n("dvfw", 4, b.begin()); return b; },
         typeid(EInvalidFile), L"Invalid Firmware File."},
        {"magic only", [&] { return Bytes(base.begin(), base.begin() + 4); }, typeid(EInvalidFileLength),
         L"Invalid File Length."},
        {"short file", [&] { return Bytes(base.begin(), base.begin() + 3); }, typeid(EInvalidFile),
         L"Invalid Firmware File."},
        {"length one too many", [&] { Bytes b = base; PutLe32(b.data() + 4, static_cast<uint32_t>(b.size() + 1)); return b; },
         typeid(EInvalidFileLength), L"Invalid File Length."},
        {"length one too few", [&] { Bytes b = base; PutLe32(b.data() + 4, static_cast<uint32_t>(b.size() - 1)); return b; },
         typeid(EInvalidFileLength), L"Invalid File Length."},
        {"one checksum bit", [&] { Bytes b = base; b[8] ^= 0x01; return b; }, typeid(ECrcError), L"CRC Error."},
        {"one data bit", [&] { Bytes b = base; b.back() ^= 0x80; return b; }, typeid(ECrcError), L"CRC Error."},
        {"3-byte tail",
         [&] {
             Bytes b = base;
             b.insert(b.end(), {1, 0, 0});
             PutLe32(b.data() + 4, static_cast<uint32_t>(b.size()));
             return b;
         },
         typeid(EUnexpectedEof), L"Unexpected End of File (Length)."},
        {"short data part",
         [&] {
             Bytes b = base;
             b.resize(b.size() - 1);
             PutLe32(b.data() + 4, static_cast<uint32_t>(b.size()));
             return b;
         },
         typeid(EUnexpectedEof), L"Unexpected End of File (Data)."},
        {"length beyond 4 GiB worth of file",
         [&] {
             Bytes b = Container({type(2)});
             b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
             PutLe32(b.data() + 4, static_cast<uint32_t>(b.size()));
             return b;
         },
         typeid(EUnexpectedEof), L"Unexpected End of File (Data)."},
        {"zero-length record mid-file", [&] { return Container({good[0], good[1], {}, good[2]}); }, typeid(ECrcError),
         L"CRC Error."},
        {"70000-byte record summed whole", [&] { return Container({randomBytes(70000, 4)}, CrcRule::Whole); },
         typeid(ECrcError), L"CRC Error."},
        {"65536-byte record summed whole", [&] { return Container({randomBytes(65536, 5)}, CrcRule::Whole); },
         typeid(ECrcError), L"CRC Error."},
        {"header only", [&] { return Container({}); }, typeid(EUnexpectedEof),
         L"Unexpected End of File (SubFileType)."},
        {"empty file", [&] { return Bytes{}; }, typeid(EInvalidFile), L"Invalid Firmware File."},
    };
    for (const auto& c : table) {
        const Bytes file = c.make();
        if (std::string(c.name) == "header only") {
            ASSERT_EQ(file.size(), 12u);
            EXPECT_EQ(file[8] | file[9] | file[10] | file[11], 0) << "checksum of no records";
        }
        size_t handed = 0;
        TDfwReader r(put(file), [&](PDataBlock) { ++handed; });
        try {
            r.Action();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const EDcs2DfwException& e) {
            EXPECT_EQ(typeid(e), c.type) << c.name;
            EXPECT_EQ(e.Message(), c.message) << c.name;
        }
        EXPECT_EQ(handed, 0u) << c.name;
    }
}

TEST_F(DfwReaderTest, FaultsInsideARecordComeAfterEarlierPieces) {
    Bytes ok;
    AppendSubRecord(ok, reinterpret_cast<const uint8_t*>("ok"), 2);
    Bytes overrun = ok;
    overrun.insert(overrun.end(), {9, 0, 0, 0, 1, 2});  // claims 9 bytes, has 2
    Bytes truncated = Deflate(ok);
    truncated.resize(truncated.size() - 6);
    Bytes garbage = {0x78, 0x9C, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* name;
        Bytes record;
        const std::type_info& type;
        std::wstring message;
    } cases[] = {
        {"sub-record overrun", Deflate(overrun), typeid(ECorruptedFile), L"Corrupted File (Sub-Record)."},
        {"head cut short", [&] { Bytes r = ok; r.insert(r.end(), {3, 0}); return Deflate(r); }(), typeid(ECorruptedFile),
         L"Corrupted File (Sub-Record)."},
        {"zlib stream cut short", truncated, typeid(EZDecompressionError), L"buffer error"},
        {"not a zlib stream", garbage, typeid(EZDecompressionError), L"invalid block type"},
        {"unpacks beyond 64 MiB", Deflate(Bytes(TDfwReader::kMaxUnpackedRecord + 1, 0), 9), typeid(ECorruptedFile),
         L"Unpacked Record Too Large."},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> pieces;
        TDfwReader r(put(Container({type(2), Deflate(ok), c.record})),
                     [&](PDataBlock b) { pieces.emplace_back(b->pData, b->pData + b->DataLen); });
        try {
            r.Action();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(typeid(e), c.type) << c.name;
            EXPECT_EQ(e.Message(), c.message) << c.name;
        }
        // The type and the first record's piece went out; the bad record
        // handed over at most its whole sub-records before the fault.
        ASSERT_GE(pieces.size(), 2u) << c.name;
        EXPECT_EQ(pieces[1], (Bytes{'o', 'k'})) << c.name;
    }
    // A record that unpacks to exactly 64 MiB is accepted.
    Bytes big;
    while (big.size() + 259 <= TDfwReader::kMaxUnpackedRecord) AppendSubRecord(big, Bytes(255, 7).data(), 255);
    const size_t rest = TDfwReader::kMaxUnpackedRecord - big.size();
    ASSERT_GE(rest, 4u);
    AppendSubRecord(big, Bytes(rest - 4, 8).data(), rest - 4);
    ASSERT_EQ(big.size(), TDfwReader::kMaxUnpackedRecord);
    size_t n = 0;
    TDfwReader r(put(Container({type(2), Deflate(big, 9)})), [&](PDataBlock) { ++n; });
    r.Action();
    EXPECT_GT(n, 1u);
}

TEST_F(DfwReaderTest, ErrorsOfTheDataProcedurePassThroughUnchanged) {
    struct Stop {};
    size_t n = 0;
    TDfwReader r(put(RawFirmware(randomBytes(1000, 6), 100, 3)), [&](PDataBlock) {
        if (++n == 3) throw Stop{};
    });
    EXPECT_THROW(r.Action(), Stop);
    EXPECT_EQ(n, 3u);
}

TEST_F(DfwReaderTest, CreateRefusesAMissingProcedureOrFile) {
    try {
        TDfwReader r(put(Container({type(2)})), TDataProc{});
        ADD_FAILURE();
    } catch (const EInvalidParameter& e) {
        EXPECT_EQ(e.Message(), L"Invalid Parameter.");
    }
    try {
        TDfwReader r(dir_ / "none.dfw", [](PDataBlock) {});
        ADD_FAILURE();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message().rfind(L"Cannot open file \"" + base::to_wide((dir_ / "none.dfw").string()) + L"\". ", 0), 0u);
    }
}

TEST_F(DfwReaderTest, BufferedStreamReadsSeeksAndRefusesWrites) {
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    TBufFileStream s(put(data), 0);
    EXPECT_EQ(s.FileSize(), 1000);
    EXPECT_EQ(s.BufferSize(), 65536);
    s.SetBufferSize(64);
    Bytes got(150);
    ASSERT_EQ(s.Read(got.data(), 150), 150);  // across three refills
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(s.Position(), 150);
    // Inside the buffered bytes, then outside them, then from the end.
    for (auto [pos, origin, expect] : {std::tuple{10, TSeekOrigin::soCurrent, 160}, {5, TSeekOrigin::soBeginning, 5},
                                       {-4, TSeekOrigin::soEnd, 996}, {-2, TSeekOrigin::soCurrent, 995}}) {
        EXPECT_EQ(s.Seek(pos, origin), expect);
        EXPECT_EQ(s.Position(), expect);
        uint8_t b = 0;
        ASSERT_EQ(s.Read(&b, 1), 1);
        EXPECT_EQ(b, data[static_cast<size_t>(expect)]);
    }
    // Reading past the end delivers what is left.
    s.Seek(990, TSeekOrigin::soBeginning);
    EXPECT_EQ(s.Read(got.data(), 100), 10);
    EXPECT_TRUE(s.Eof());
    EXPECT_EQ(s.Read(got.data(), 1), 0);
    s.Seek(2000, TSeekOrigin::soBeginning);
    EXPECT_TRUE(s.Eof());
    const std::pair<std::function<void()>, std::wstring> refused[] = {
        {[&] { s.Write(got.data(), 1); }, L"TBufFileStream.Write: Not implemented."},
        {[&] { s.Flush(); }, L"TBufFileStream.Flush: Not implemented."},
    };
    for (const auto& [op, message] : refused) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const EInvalidOperation& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
}

}  // namespace
