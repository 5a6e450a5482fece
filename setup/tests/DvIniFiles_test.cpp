#include "setup/DvIniFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"

using rtl::TEncoding;
using rtl::TMemoryStream;
using rtl::TStringList;

namespace {

std::string ansi(const std::wstring& text) { return TEncoding::ANSI().GetBytes(text); }

struct MemIni {
    explicit MemIni(const std::string& bytes, bool case_sensitive = false)
        : stream(bytes), ini(&stream, nullptr, case_sensitive, true) {}
    TMemoryStream stream;
    TDvMemIniFile ini;
};

const wchar_t* kSample =
    L"junk before the first section\r\n"
    L"[Main]\r\n"
    L"  key1 = value one  \r\n"
    L"key2=a=b  =c\r\n"
    L"novalue line\r\n"
    L"; comment\r\n"
    L"   ;indented comment\r\n"
    L"key3 = x ; not a comment\r\n"
    L"\r\n"
    L"empty =\r\n"
    L"\"quoted\" = \"q v\"\n"
    L"[ Other ]\r"
    L"k=1\r\n"
    L"[main]\r\n"
    L"KEY1 = later\r\n";

TEST(DvMemIniFile, ParsesSectionsKeysAndValues) {
    MemIni m(ansi(kSample));
    TStringList l;
    m.ini.ReadSections(l);
    EXPECT_EQ(l, (TStringList{L"Main", L"Other"}));
    m.ini.ReadSectionNames(L"MAIN", l);
    EXPECT_EQ(l, (TStringList{L"key1", L"key2", L"novalue line", L"key3", L"empty", L"\"quoted\"", L"KEY1"}));
    m.ini.ReadSectionValues(L"main", l);
    EXPECT_EQ(l, (TStringList{L"value one", L"a=b  =c", L"", L"x ; not a comment", L"", L"\"q v\"", L"later"}));
    m.ini.ReadSectionPairs(L"Main", l);
    EXPECT_EQ(l[2], L"novalue line");
    EXPECT_EQ(l[6], L"KEY1=later");
    m.ini.ReadSection(L"nosuch", l);
    EXPECT_TRUE(l.empty());

    struct Case {
        const wchar_t *section, *key, *expected;
        bool exists;
    } cases[] = {
        {L"Main", L"key1", L"later", true},        // the last of a repeated key
        {L"Main", L"novalue line", L"dflt", true},  // a key without a value
        {L"Main", L"empty", L"", true},             // an empty value is a value
        {L"MAIN", L"KEY2", L"a=b  =c", true},
        {L"Main", L"missing", L"dflt", false},
        {L"Other", L"k", L"1", true},
        {L"nosuch", L"k", L"dflt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(m.ini.ReadString(c.section, c.key, L"dflt"), c.expected);
        EXPECT_EQ(m.ini.ValueExists(c.section, c.key), c.exists);
    }
    EXPECT_TRUE(m.ini.SectionExists(L"other"));
    EXPECT_FALSE(m.ini.Modified());
}

TEST(DvMemIniFile, TypedReads) {
    struct Case {
        const wchar_t* text;
        int32_t integer;  // default 7
        int64_t int64;    // default 7
        bool boolean;     // default true
    } cases[] = {
        {L"0x1F", 31, 31, true},
        {L"0X1f", 31, 31, true},
        {L"0x", 7, 7, true},
        {L"0X", 7, 7, true},
        {L"12abc", 7, 7, true},
        {L"-12", -12, -12, true},
        {L"+5", 5, 5, true},
        {L"0", 0, 0, false},
        {L"", 7, 7, true},
        {L"2147483648", 7, 2147483648LL, true},
        {L"0xFFFFFFFF", -1, 0xFFFFFFFFLL, true},
        {L"0x123456789", 7, 0x123456789LL, true},
        {L"-9223372036854775808", 7, INT64_MIN, true},
        {L"0x8000000000000000", 7, INT64_MIN, true},
        {L" 5", 7, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MemIni m(ansi(L"[S]\r\nv=x\r\n"));
        m.ini.WriteString(L"S", L"v", c.text);
        EXPECT_EQ(m.ini.ReadInteger(L"S", L"v", 7), c.integer);
        EXPECT_EQ(m.ini.ReadInt64(L"S", L"v", 7), c.int64);
        EXPECT_EQ(m.ini.ReadBool(L"S", L"v", true), c.boolean);
    }
}

TEST(DvMemIniFile, TypedWritesReadBack) {
    MemIni m("");
    const rtl::TDateTime date = rtl::EncodeDateTime(2024, 6, 21, 0, 0, 0, 0);
    const rtl::TDateTime stamp = rtl::EncodeDateTime(2024, 2, 29, 13, 5, 9, 0);
    m.ini.WriteInteger(L"T", L"i", -42);
    m.ini.WriteInt64(L"T", L"i64", 1LL << 40);
    m.ini.WriteBool(L"T", L"b", true);
    m.ini.WriteFloat(L"T", L"f", 1.5);
    m.ini.WriteDate(L"T", L"d", date);
    m.ini.WriteTime(L"T", L"t", (13 * 3600 + 5 * 60 + 9) / 86400.0);
    m.ini.WriteDateTime(L"T", L"dt", stamp);
    m.ini.WriteDateTime(L"T", L"midnight", date);
    TStringList values;
    m.ini.ReadSectionValues(L"T", values);
    EXPECT_EQ(values, (TStringList{L"-42", L"1099511627776", L"1", L"1.5", L"06/21/2024", L"13:05:09",
                                   L"02/29/2024 13:05:09", L"06/21/2024"}));
    EXPECT_EQ(m.ini.ReadInteger(L"T", L"i", 0), -42);
    EXPECT_EQ(m.ini.ReadInt64(L"T", L"i64", 0), 1LL << 40);
    EXPECT_TRUE(m.ini.ReadBool(L"T", L"b", false));
    EXPECT_DOUBLE_EQ(m.ini.ReadFloat(L"T", L"f", 0), 1.5);
    EXPECT_DOUBLE_EQ(m.ini.ReadDate(L"T", L"d", 0), date);
    EXPECT_NEAR(m.ini.ReadDateTime(L"T", L"dt", 0), stamp, 1e-9);
    EXPECT_NEAR(m.ini.ReadTime(L"T", L"t", 0), (13 * 3600 + 5 * 60 + 9) / 86400.0, 1e-9);

    // Unreadable texts give the default.
    for (const wchar_t* bad : {L"", L"abc", L"1.5.5", L"13/45/2024", L"25:00:00", L"02/30/2023"}) {
        m.ini.WriteString(L"T", L"x", bad);
        EXPECT_EQ(m.ini.ReadFloat(L"T", L"x", -1), -1) << bad;
        EXPECT_EQ(m.ini.ReadDate(L"T", L"x", -1), -1) << bad;
        EXPECT_EQ(m.ini.ReadTime(L"T", L"x", -1), -1) << bad;
        EXPECT_EQ(m.ini.ReadDateTime(L"T", L"x", -1), -1) << bad;
    }
}

TEST(DvMemIniFile, FloatTexts) {
    struct Case {
        double v;
        const wchar_t* text;
    } cases[] = {{0, L"0"},         {-2.5, L"-2.5"},     {0.001, L"0.001"},         {1e20, L"1E20"},
                 {1.5e-7, L"1.5E-7"}, {1e15, L"1E15"},   {123456789012345.0, L"123456789012345"},
                 {0.1, L"0.1"},     {1.0 / 3, L"0.333333333333333"}, {100, L"100"}};
    for (const auto& c : cases) {
        EXPECT_EQ(rtl::FloatToStr(c.v), c.text);
        EXPECT_DOUBLE_EQ(rtl::StrToFloat(c.text), std::stod(base::to_utf8(std::wstring(c.text))));
    }
}

TEST(DvMemIniFile, BinaryStreams) {
    MemIni m("");
    TMemoryStream in(std::string("\x00\xAB\xFF", 3));
    m.ini.WriteBinaryStream(L"B", L"data", in);
    EXPECT_EQ(m.ini.ReadString(L"B", L"data", L""), L"00ABFF");
    TMemoryStream out;
    EXPECT_EQ(m.ini.ReadBinaryStream(L"B", L"data", out), 3);
    EXPECT_EQ(out.Bytes(), std::string("\x00\xAB\xFF", 3));
    m.ini.WriteString(L"B", L"bad", L"0aZZ11");  // stops at the first non-hex pair
    TMemoryStream part;
    EXPECT_EQ(m.ini.ReadBinaryStream(L"B", L"bad", part), 1);
    EXPECT_EQ(part.Bytes(), "\x0a");
}

TEST(DvMemIniFile, WritesAndUpdateFileInEachEncoding) {
    struct Case {
        const TEncoding* encoding;
        std::string mark;
    } cases[] = {{&TEncoding::ANSI(), ""},
                 {&TEncoding::UTF8(), "\xEF\xBB\xBF"},
                 {&TEncoding::Unicode(), "\xFF\xFE"},
                 {&TEncoding::BigEndianUnicode(), "\xFE\xFF"}};
    const std::wstring text = L"[Größe]\r\nnovalue\r\nkey = Wert – ü\r\ngone=1\r\n[Drop]\r\nx=1\r\n";
    const std::wstring expected = L"[Größe]\r\nnovalue=set\r\nkey=Wert – ü\r\nadded=2\r\n\r\n[New]\r\nk=v\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark.size());
        MemIni m(c.mark + c.encoding->GetBytes(text));
        EXPECT_EQ(m.ini.Encoding(), c.encoding);
        EXPECT_EQ(m.ini.ReadString(L"größe", L"KEY", L""), L"Wert – ü");
        m.ini.WriteString(L"Größe", L"novalue", L"set");
        m.ini.WriteString(L"Größe", L"added", L"2");
        m.ini.DeleteKey(L"Größe", L"gone");
        m.ini.EraseSection(L"drop");
        m.ini.WriteString(L"New", L"k", L"v");
        EXPECT_TRUE(m.ini.Modified());
        m.ini.UpdateFile();
        EXPECT_FALSE(m.ini.Modified());
        EXPECT_EQ(m.stream.Bytes(), c.mark + c.encoding->GetBytes(expected));
    }
}

TEST(DvMemIniFile, GivenEncodingReadsEveryByte) {
    // A given encoding wins over the mark; only its own mark is skipped.
    const std::string utf8 = "\xEF\xBB\xBF[S]\r\n[T]\r\nk=\xC3\xBC\r\n";
    TMemoryStream s1(utf8);
    TDvMemIniFile as_utf8(&s1, &TEncoding::UTF8(), false, true);
    EXPECT_EQ(as_utf8.ReadString(L"T", L"k", L""), L"ü");
    TMemoryStream s2(utf8);
    TDvMemIniFile as_ansi(&s2, &TEncoding::ANSI(), false, true);
    EXPECT_EQ(as_ansi.ReadString(L"T", L"k", L""), L"Ã¼");
    TStringList sections;
    as_ansi.ReadSections(sections);
    EXPECT_EQ(sections, TStringList{L"T"});  // the mark's bytes start the first line
}

TEST(DvMemIniFile, SectionPrefixesAndSubSections) {
    MemIni m(ansi(L"[A]\r\n[A\\B]\r\n[A\\B\\C]\r\n[AB]\r\n[a\\D]\r\n[X]\r\n"));
    struct Case {
        const wchar_t* prefix;
        int kind;  // 0 ReadSections, 1 ReadSubSections, 2 recursive
        TStringList expected;
    } cases[] = {
        {L"a", 0, {L"A", L"A\\B", L"A\\B\\C", L"AB", L"a\\D"}},
        {L"", 0, {L"A", L"A\\B", L"A\\B\\C", L"AB", L"a\\D", L"X"}},
        {L"A", 1, {L"B", L"D"}},  // "AB" is no sub-section of "A"
        {L"A", 2, {L"B", L"B\\C", L"D"}},
        {L"A\\B", 1, {L"C"}},
        {L"", 1, {L"A", L"AB", L"X"}},
        {L"", 2, {L"A", L"A\\B", L"A\\B\\C", L"AB", L"a\\D", L"X"}},
        {L"Q", 1, {}},
    };
    for (const auto& c : cases) {
        TStringList l{L"stale"};
        if (c.kind == 0)
            m.ini.ReadSections(c.prefix, l);
        else
            m.ini.ReadSubSections(c.prefix, l, c.kind == 2);
        EXPECT_EQ(l, c.expected) << c.kind << " " << base::to_utf8(std::wstring(c.prefix));
    }
}

TEST(DvMemIniFile, CaseSensitivityAndIndexRebuild) {
    MemIni m(ansi(L"[A]\r\nk=upper\r\n[a]\r\nk=lower\r\nK=big\r\nx=1\r\ny=2\r\n"), true);
    TStringList l;
    m.ini.ReadSections(l);
    EXPECT_EQ(l, (TStringList{L"A", L"a"}));
    EXPECT_EQ(m.ini.ReadString(L"A", L"k", L""), L"upper");
    EXPECT_EQ(m.ini.ReadString(L"a", L"K", L""), L"big");
    EXPECT_EQ(m.ini.ReadString(L"a", L"k", L""), L"lower");
    m.ini.SetCaseSensitive(false);  // the maps are rebuilt; the last entry wins
    EXPECT_EQ(m.ini.ReadString(L"A", L"k", L""), L"big");
    // Removing a key moves the later ones; the index follows.
    m.ini.DeleteKey(L"a", L"k");
    EXPECT_EQ(m.ini.ReadString(L"a", L"y", L""), L"2");
    EXPECT_EQ(m.ini.ReadString(L"a", L"k", L"gone"), L"lower");  // the earlier "k" is now the last
    m.ini.WriteString(L"a", L"z", L"3");
    EXPECT_EQ(m.ini.ReadString(L"A", L"Z", L""), L"3");
}

TEST(DvMemIniFile, ClearRenameAndModified) {
    MemIni m(ansi(L"[S]\r\nk=v\r\n"));
    m.ini.DeleteKey(L"S", L"none");
    m.ini.EraseSection(L"none");
    EXPECT_FALSE(m.ini.Modified());
    m.ini.Clear();
    EXPECT_TRUE(m.ini.Modified());
    MemIni empty("");
    empty.ini.Clear();
    EXPECT_FALSE(empty.ini.Modified());
}

class DvIniFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("dvini_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::wstring file(const char* name) { return base::to_wide((dir / name).string()); }
    std::filesystem::path dir;
};

TEST_F(DvIniFileOnDisk, MissingFileIsEmptyAndAutoSaveWrites) {
    {
        TDvMemIniFile ini(file("new.ini"));
        TStringList l;
        ini.ReadSections(l);
        EXPECT_TRUE(l.empty());
        EXPECT_EQ(ini.Encoding(), &TEncoding::ANSI());
        ini.SetAutoSave(true);
        ini.WriteString(L"S", L"k", L"é");
    }
    std::ifstream in(dir / "new.ini", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, "[S]\r\nk=\xE9\r\n\r\n");

    TDvMemIniFile other(file("other.ini"));
    other.Rename(file("new.ini"), true);
    EXPECT_EQ(other.ReadString(L"S", L"k", L""), L"é");
    EXPECT_FALSE(other.Modified());
    other.Rename(file("third.ini"), false);
    EXPECT_TRUE(other.Modified());
}

TEST_F(DvIniFileOnDisk, UnreadableAndUnwritableFilesRaise) {
    std::filesystem::create_directories(dir / "sub.ini");
    EXPECT_THROW(TDvMemIniFile(file("sub.ini")), rtl::EFOpenError);
    TDvMemIniFile ini(file("missing/dir/x.ini"));
    ini.WriteString(L"S", L"k", L"v");
    try {
        ini.UpdateFile();
        FAIL() << "no error";
    } catch (const rtl::EFCreateError& e) {
        EXPECT_NE(e.Message().find(L"Cannot create file"), std::wstring::npos);
    }
    EXPECT_TRUE(ini.Modified());
}

}  // namespace
