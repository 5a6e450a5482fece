/*
 * Tests TConfig on its two backends, ini files and registry branches. The ConfigOn suite runs
 * every case on both; the later suites cover what belongs to one backend, such as damaged files,
 * text encodings and registry types, and then whole objects with properties that cannot be stored.
 * Each test works in its own temporary directory or in-memory registry. Many cases close the
 * writing TConfig by leaving a scope, because its destructor writes the file, and then check the
 * bytes or open it again. Errors are mostly compared by their full message text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ConfigBackend.h"
#include "base/machine_root.h"
#include "base/text.h"
#include "shared/Config.h"
#include "support/StoredTest.h"
#include "support/TestEnv.h"
#include "ui/dialog_script.h"

using namespace dvrtti;

namespace {

const wchar_t* const kBranch = L"software\\dravik\\Config Test";

// With 0 not a member, a stored name that no longer exists, which reads as 0, is out of range
// here, while TBand has a member at 0 and silently gets that one.
enum class TClock { ckFirst = 1, ckSecond, ckThird };  // does not start at 0
DVRTTI_ENUM(TClock, ckFirst, ckSecond, ckThird)

// Runs a case on an ini file or a registry branch.
class ConfigOn : public ::testing::TestWithParam<bool> {
protected:
    bool Registry() const { return GetParam(); }
    // The fixture is the owner of the first path level, which is why the tests pass this to
    // ChangePath and DeletePath. Registry paths lie below kBranch, ini paths start at the file's
    // root.
    std::unique_ptr<TConfig> Open(const std::wstring& path = L"Base") {
        return Registry() ? std::make_unique<TConfig>(HKEY_CURRENT_USER, kBranch, path, this)
                          : std::make_unique<TConfig>(dir_.file("test.ini"), path, this);
    }
    // A TConfig local to a test body is destroyed before these members, so its final write still
    // finds the directory or the registry.
    testenv::TTempDir dir_;
    testenv::TMemoryRegistry reg_;
};

// Each misuse must raise its own message and leave the current path as it was.
TEST_P(ConfigOn, PathStackMisusesRaiseAndLeaveTheStack) {
    auto cfg = Open();
    int a = 0, b = 0;
    struct Case {
        std::function<void()> act;
        std::wstring text;
    } cases[] = {
        {[&] { cfg->PopPath(this); }, L"TConfig.PopPath: ERROR. Stack Underrun."},
        {[&] { cfg->PushPath(&a), cfg->PopPath(&b); }, L"TConfig.PopPath: ERROR. Invalid Owner."},
        {[&] { cfg->ChangePath(L"X", &b); }, L"TConfig.ChangePath: ERROR. Allowed for Owners only."},
        {[&] { cfg->DeletePath(L"X", &b); }, L"TConfig.DeletePath: ERROR. Allowed for Owners only."},
    };
    // The cases run in order on one TConfig. The second pushes a level owned by a and fails to pop
    // it as b, so that level stays on top for the last two, where b is again not the owner.
    for (const Case& c : cases) {
        const int depth = cfg->iPathStack();
        const std::wstring path = cfg->CurrentPath();
        EXPECT_EQ(testenv::MessageOf(c.act), c.text);
        EXPECT_EQ(cfg->CurrentPath(), path);
        EXPECT_LE(cfg->iPathStack(), depth + 1);  // only the case's own push remains
    }
}

TEST_P(ConfigOn, ChangePathWorksRelativeToTheLevelBelow) {
    auto cfg = Open();
    int frame = 0;
    EXPECT_EQ(cfg->iPathStack(), 1);
    EXPECT_EQ(cfg->CurrentPath(), L"Base");
    // The result tells whether the path already existed. A is new here; the write that follows
    // creates it, so entering A again further down returns true.
    EXPECT_FALSE(cfg->ChangePath(L"A", this));
    cfg->WriteBool(L"X", true);
    // The top level's path is replaced, not extended: the new name is joined to the path of the
    // level below, which is Base.
    EXPECT_FALSE(cfg->ChangePath(L"B", this));
    EXPECT_EQ(cfg->CurrentPath(), L"Base\\B");  // not Base\A\B
    // A pushed level starts at Base\B, so the owner of the new level addresses Strip\Panel from
    // there without knowing the full path. Popping it brings Base\B back.
    cfg->PushPath(&frame);
    cfg->ChangePath(L"Strip\\Panel", &frame);
    EXPECT_EQ(cfg->CurrentPath(), L"Base\\B\\Strip\\Panel");
    cfg->WriteInteger(L"V", 1);
    cfg->PopPath(&frame);
    EXPECT_EQ(cfg->CurrentPath(), L"Base\\B");
    EXPECT_TRUE(cfg->ChangePath(L"A", this));
    EXPECT_TRUE(cfg->ChangePath(L"", this));  // an empty path stays at the level below
    EXPECT_EQ(cfg->CurrentPath(), L"Base");
    // B\Strip was given no value of its own; it exists because B\Strip\Panel lies below it.
    EXPECT_TRUE(cfg->PathExists(L"B\\Strip"));
    EXPECT_TRUE(cfg->EntryExists(L"B\\Strip\\Panel", L" V "));  // entry names are trimmed
}

TEST_P(ConfigOn, TypedValuesKeepTheirStoredForms) {
    {
        // Written in an inner scope and read through a second TConfig, so the checks see stored
        // values and not those held by the writer.
        auto cfg = Open();
        cfg->WriteBool(L"Bool", true);
        cfg->WriteInteger(L"Int", -5);
        // 2 to the power of 40 is 1099511627776, too large for 32 bits, so a narrowing anywhere on
        // the way would show.
        cfg->WriteInt64(L"Big", 1ll << 40);
        cfg->WriteFloat(L"Float", -2.25);
        cfg->WriteString(L"Str", L"a=b");
        cfg->WriteColor(L"Green", 0x00FF00);
        // The top byte is set, so this colour is stored with eight hexadecimal digits where the
        // green one has six, and it must come back without a change of sign or a lost byte.
        cfg->WriteColor(L"BtnFace", static_cast<TColor>(0xFF00000F));
        cfg->WriteCharCode(L"Char", L'A');
        cfg->WriteEnum(L"Clock", TClock::ckThird);
        // The text must exist before the integer is written under the same name: the registry
        // check further down expects this value to have stayed REG_SZ, while "Int", which was new,
        // is a REG_DWORD.
        cfg->WriteString(L"Text", L"7");
        cfg->WriteInteger(L"Text", 8);  // an existing text stays text
        cfg->UpdateFile();
    }
    auto cfg = Open();
    const std::pair<const wchar_t*, const wchar_t*> stored[] = {
        {L"Bool", L"1"},          {L"Int", L"-5"},          {L"Big", L"1099511627776"}, {L"Float", L"-2.25"},
        {L"Str", L"a=b"},         {L"Green", L"$00FF00"},   {L"BtnFace", L"$FF00000F"}, {L"Char", L"#65"},
        {L"Clock", L"ckThird"},   {L"Text", L"8"},
    };
    // The default "?" equals none of the expected texts, so a value that was not found cannot
    // pass. Every type is readable as text, on both backends.
    for (const auto& [name, text] : stored) EXPECT_EQ(cfg->ReadString(name, L"?"), text) << name;
    EXPECT_TRUE(cfg->ReadBool(L"Bool", false));
    EXPECT_EQ(cfg->ReadInteger(L"Int", 0), -5);
    EXPECT_EQ(cfg->ReadInt64(L"Big", 0), 1ll << 40);
    EXPECT_EQ(cfg->ReadFloat(L"Float", 0), -2.25);
    EXPECT_EQ(cfg->ReadColor(L"BtnFace", 0), static_cast<TColor>(0xFF00000F));
    EXPECT_EQ(cfg->ReadCharCode(L"Char", L' '), L'A');
    // Starts at another member than the stored one, so the result can only come from the read.
    TClock ck = TClock::ckFirst;
    cfg->ReadEnum(L"Clock", ck);
    EXPECT_EQ(ck, TClock::ckThird);
    // Missing values read as their defaults.
    EXPECT_EQ(cfg->ReadInteger(L"Missing", 42), 42);
    EXPECT_EQ(cfg->ReadString(L"Missing", L"d"), L"d");
    EXPECT_EQ(cfg->ReadCharCode(L"Missing", L'z'), L'z');
    if (Registry()) {
        // Integers are DWORDs, Booleans and the existing text are text.
        auto typeOf = [](const char16_t* name) {
            HKEY k;
            DWORD type = 0;
            EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Config Test\\Base", 0, KEY_READ, &k), 0);
            RegQueryValueExW(k, name, nullptr, &type, nullptr, nullptr);
            RegCloseKey(k);
            return type;
        };
        EXPECT_EQ(typeOf(u"Int"), REG_DWORD);
        EXPECT_EQ(typeOf(u"Bool"), REG_SZ);
        EXPECT_EQ(typeOf(u"Text"), REG_SZ);
    }
}

TEST_P(ConfigOn, EnumerationsByNameWithTheRangeTest) {
    auto cfg = Open();
    cfg->WriteString(L"Gone", L"bdRenamed");
    cfg->WriteString(L"Clock", L"ckRenamed");
    // Starts at bdHigh so that the fall to bdLow is visible.
    storetest::TBand band = storetest::TBand::bdHigh;
    cfg->ReadEnum(L"Gone", band);  // a name that no longer exists reads as 0
    EXPECT_EQ(band, storetest::TBand::bdLow);
    cfg->ReadEnum(L"Missing", band);
    EXPECT_EQ(band, storetest::TBand::bdLow);
    TClock ck = TClock::ckSecond;
    // The unknown name reads as 0, and TClock runs from 1 to 3, so the range test raises instead
    // of delivering a value that is no member.
    EXPECT_EQ(testenv::MessageOf([&] { cfg->ReadEnum(L"Clock", ck); }),
              L"TConfig.ReadTypedValue: ERROR. Enum \"Clock\" out of range.");
    // 7 lies above ckThird, which is 3. The write is refused before anything is stored, so the old
    // text is still there afterwards.
    EXPECT_EQ(testenv::MessageOf([&] { cfg->WriteEnum(L"Clock", &TypeOf<TClock>(), 7); }),
              L"TConfig.WriteTypedValue: ERROR. Enum \"Clock\" out of range.");
    EXPECT_EQ(cfg->ReadString(L"Clock", L""), L"ckRenamed");
}

TEST_P(ConfigOn, TextThatIsNoNumber) {
    auto cfg = Open();
    cfg->WriteString(L"Num", L"12abc");
    cfg->WriteString(L"Hash", L"#x");
    // Plain numbers fall back to the caller's default when the text is not numeric, even if it
    // begins with digits. Colours and character codes raise instead, and name the full path of the
    // entry.
    EXPECT_EQ(cfg->ReadInteger(L"Num", 3), 3);
    EXPECT_EQ(cfg->ReadFloat(L"Num", 2.5), 2.5);
    EXPECT_EQ(testenv::MessageOf([&] { cfg->ReadColor(L"Num", 0); }), L"'12abc' is not a valid integer value (Base\\Num)");
    // The message quotes "x" and not "#x": the leading mark is taken off before the rest is read
    // as a number.
    EXPECT_EQ(testenv::MessageOf([&] { cfg->ReadCharCode(L"Hash", L' '); }), L"'x' is not a valid integer value (Base\\Hash)");
}

TEST_P(ConfigOn, DeletePathErasesTheWholePathOnly) {
    auto cfg = Open();
    int f = 0;
    // AB begins with the same letter as A but is a separate path, so a deletion that compared only
    // the beginning of the text would wrongly remove it.
    for (const wchar_t* p : {L"A", L"A\\B", L"AB"}) {
        // Each path is entered on a level of its own, so all three are relative to Base, and the
        // value written there makes the path exist.
        cfg->PushPath(&f);
        cfg->ChangePath(p, &f);
        cfg->WriteInteger(L"V", 1);
        cfg->PopPath(&f);
    }
    // An empty path must not be taken for the current level, or the call would erase Base with
    // everything in it.
    cfg->DeletePath(L"", this);  // nothing
    EXPECT_TRUE(cfg->PathExists(L"A"));
    cfg->DeletePath(L"A", this);
    EXPECT_FALSE(cfg->PathExists(L"A"));
    EXPECT_FALSE(cfg->PathExists(L"A\\B"));
    EXPECT_TRUE(cfg->EntryExists(L"AB", L"V"));
    cfg->ChangePath(L"AB", this);
    cfg->DeleteEntry(L"V");
    EXPECT_FALSE(cfg->EntryExists(L"V"));
}

TEST_P(ConfigOn, EntriesAndFonts) {
    auto cfg = Open();
    TFont f;
    f.Name = L"Arial";
    f.Height = -13;
    f.Color = 0x0000FF;
    f.Style = {fsBold, fsUnderline};
    // The charset does not make the round trip: ReadFont is expected to set DEFAULT_CHARSET. The
    // font read into starts at 0 as well, so the change is seen.
    f.Charset = 0;
    cfg->WriteFont(L"Font", f);
    cfg->WriteString(L"Mixer#1", L"1");
    cfg->WriteInteger(L"Routing#1", 0);
    // Filled beforehand to show that ReadEntries replaces the contents of the list and does not
    // append to them.
    std::vector<std::wstring> lines{L"old"};
    cfg->ReadEntries(lines);
    // Entries appear as name=value in the order written, integers as text. The font's values are
    // not among them, so WriteFont does not keep them directly in Base.
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"Mixer#1=1", L"Routing#1=0"}));
    TFont back;
    back.Charset = 0;
    cfg->ReadFont(L"Font", back);
    EXPECT_EQ(back.Name, L"Arial");
    EXPECT_EQ(back.Height, -13);
    EXPECT_EQ(back.Color, 0x0000FF);
    EXPECT_EQ(back.Style, (TFontStyles{fsBold, fsUnderline}));
    EXPECT_EQ(back.Charset, DEFAULT_CHARSET);
    // Reading and writing the font must leave the caller's path where it was.
    EXPECT_EQ(cfg->CurrentPath(), L"Base");
}

// The parameter false runs a case on an ini file and true on the registry; the second argument
// gives the two runs readable names.
INSTANTIATE_TEST_SUITE_P(Backends, ConfigOn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Registry" : "IniFile"; });

// ---------------------------------------------------------------------------
// Ini files

TEST(ConfigIni, PathExistsMatchesWholeSectionPaths) {
    testenv::TTempDir dir;
    // Neither Setup nor Setup\Routing has a section line of its own; both exist only as the
    // beginning of longer paths.
    testenv::WriteBytes(dir.path() / "s.vxi", "[Setup\\Mixer Card 2]\r\nA=1\r\n[Setup\\Routing\\Strip 1]\r\nB=2\r\n");
    auto cfg = TConfig::CreateRO(dir.file("s.vxi"), L"Setup", nullptr);
    // Paths match by whole components and without regard to case. "Mixer Card" is only part of the
    // name "Mixer Card 2" and is not found, while "Routing" is a complete component and is. The
    // empty path asks for Setup itself.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"Mixer Card 2", true}, {L"mixer card 2", true}, {L"Mixer Card", false}, {L"Mixer", false},
        {L"Routing", true},      {L"Routing\\Strip", false}, {L"Routing\\Strip 1", true}, {L"", true},
    };
    for (const auto& [path, exists] : cases) EXPECT_EQ(cfg->PathExists(path), exists) << base::to_utf8(path);
}

// One broken file: its raw bytes, the section in which the damage lies, and the line, counted from
// 1, that the error message must name.
struct DamagedCase {
    const char* name;
    std::string bytes;
    std::wstring section;
    int line;
};
// Without this, GoogleTest would print the raw bytes of the structure when a case fails.
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class ConfigIniDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(ConfigIniDamaged, OnlyTheDamagedSectionFailsAndNothingIsLost) {
    const DamagedCase& c = GetParam();
    testenv::TTempDir dir;
    const auto file = dir.path() / "d.ini";
    testenv::WriteBytes(file, c.bytes);
    const std::wstring damaged = L"TConfig: ERROR. Section \"" + c.section + L"\" of \"" + dir.file("d.ini") +
                                 L"\" is damaged (line " + std::to_wstring(c.line) + L").";
    {
        // Opened with an empty path, so sections are addressed from the root of the file and the
        // test can move between the damaged and the good one.
        TConfig cfg(dir.file("d.ini"), L"", this);
        // A damaged section still counts as existing; only reading from it fails.
        EXPECT_TRUE(cfg.PathExists(c.section));
        cfg.ChangePath(c.section, this);
        EXPECT_EQ(testenv::MessageOf([&] { cfg.ReadString(L"B", L""); }), damaged);
        std::vector<std::wstring> lines;
        // Listing the entries must raise too, and not return the part that could be read.
        EXPECT_THROW(cfg.ReadEntries(lines), ECfg_Read_Damaged);
        cfg.ChangePath(L"Good", this);
        EXPECT_EQ(cfg.ReadInteger(L"A", 0), 1);
        // A change in the good section makes the file be rewritten while it still contains the
        // damaged one.
        cfg.WriteInteger(L"C", 3);
    }  // written back
    const std::string after = testenv::ReadBytes(file);
    auto cfg = TConfig::CreateRO(dir.file("d.ini"), L"Good", nullptr);
    EXPECT_EQ(cfg->ReadInteger(L"A", 0), 1);
    EXPECT_EQ(cfg->ReadInteger(L"C", 0), 3);
    // Opens the rewritten file: the damaged section must still be reported as damaged, so the
    // rewrite neither dropped it nor turned it into valid text.
    TConfig again(dir.file("d.ini"), c.section, this);
    EXPECT_THROW(again.ReadString(L"B", L""), ECfg_Read_Damaged) << "the damage is kept, not repaired";
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigIniDamaged,
    ::testing::Values(DamagedCase{"CutInASectionLine", "[Good]\r\nA=1\r\n\r\n[Mixer Ca", L"Mixer Ca", 4},
                      DamagedCase{"PaddedWithZeros", std::string("[Good]\r\nA=1\r\n[Bad]\r\nB=2\r\n\0\0\0\0", 29),
                                  L"Bad", 5},
                      DamagedCase{"ControlCharacters", "[Bad]\r\nB=\x01\x02\r\n[Good]\r\nA=1\r\n", L"Bad", 2},
                      DamagedCase{"InvalidUtf8", "\xEF\xBB\xBF[Bad]\nB=\xFF\xFE\n[Good]\nA=1\n", L"Bad", 2},
                      DamagedCase{"CutUtf16", std::string("\xFF\xFE[\0G\0o\0o\0d\0]\0\n\0A\0=\0001\0\n\0[\0B\0a\0d\0]"
                                                          "\0\n\0B\0=\0\x32",
                                                          41),
                                  L"Bad", 4}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigIni, EncodingIsKeptOrWidenedNeverLossy) {
    testenv::TTempDir dir;
    const std::pair<std::wstring, std::string> cases[] = {
        {L"\u20AC 5", "[S]\r\nV=\x80 5\r\n\r\n"},                    // fits Windows-1252: stays ANSI
        {L"\u03A9 5", "\xEF\xBB\xBF[S]\r\nV=\xCE\xA9 5\r\n\r\n"},  // does not: UTF-8 with a mark
    };
    for (const auto& [value, bytes] : cases) {
        // Each case starts without a file, so the encoding is chosen from the text alone and not
        // inherited from the previous round.
        std::filesystem::remove(dir.path() / "e.ini");
        {
            TConfig cfg(dir.file("e.ini"), L"S", this);
            cfg.WriteString(L"V", value);
        }
        EXPECT_EQ(testenv::ReadBytes(dir.path() / "e.ini"), bytes);
        EXPECT_EQ(TConfig::CreateRO(dir.file("e.ini"), L"S", nullptr)->ReadString(L"V", L""), value);
    }
    // A UTF-16 file is written back as UTF-16.
    testenv::WriteBytes(dir.path() / "u.ini", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0", 12));
    {
        TConfig cfg(dir.file("u.ini"), L"S", this);
        cfg.WriteString(L"V", L"\u03A9");
    }
    // U+03A9 is stored low byte first as A9 03. The 12 bytes of the old file are followed by 10
    // for the new line and 4 for the blank line that ends the section, 26 in all.
    EXPECT_EQ(testenv::ReadBytes(dir.path() / "u.ini"),
              std::string("\xFF\xFE[\0S\0]\0\r\0\n\0V\0=\0\xA9\x03\r\0\n\0\r\0\n\0", 26));
    // An ANSI file whose text would begin with a byte-order mark once its
    // blank first line is dropped is written as UTF-8, so it reads back the same.
    testenv::WriteBytes(dir.path() / "m.ini", "\r\n\xEF\xBB\xBF;c\r\n[S]\r\nV=1\r\n");
    {
        TConfig cfg(dir.file("m.ini"), L"S", this);
        cfg.WriteString(L"V", L"2");
    }
    // The first three bytes are the mark. The next six are the three characters that stood in the
    // ANSI file, now two bytes each.
    EXPECT_EQ(testenv::ReadBytes(dir.path() / "m.ini"),
              "\xEF\xBB\xBF\xC3\xAF\xC2\xBB\xC2\xBF;c\r\n[S]\r\nV=2\r\n\r\n");
}

TEST(ConfigIni, WritesThatWouldCorruptTheFileAreRefusedNamingTheFault) {
    testenv::TTempDir dir;
    // The messages are put together from a beginning, the entry name and an ending, so each case
    // shows whether the name or the value was refused.
    const std::wstring name = L"TConfig: ERROR. The name \"S\\";
    const std::wstring name_end =
        L"\" cannot be stored in an ini file (a line break, a control character, \"=\", or \"[\" or \";\" first).";
    const std::wstring value = L"TConfig: ERROR. The value of \"S\\";
    const std::wstring value_end =
        L"\" cannot be stored in an ini file (a line break, a control character, or a character the file cannot "
        L"keep).";
    // The text with a zero character is given its length of 4, or it would end before the zero.
    // The single 0xD800 is half of a surrogate pair and has no valid encoding by itself. A name
    // may not contain "=" or begin with "[" or ";", because the line would then be read as
    // something else.
    struct {
        std::wstring entry, value, message;
    } cases[] = {
        {L"V", L"two\r\nlines", value + L"V" + value_end},
        {L"V", std::wstring(L"nul\0", 4), value + L"V" + value_end},
        {L"V", L"a\x7F", value + L"V" + value_end},
        {L"V", L"\uFFFD", value + L"V" + value_end},  // would read back as damage
        {L"V", std::wstring(1, wchar_t(0xD800)), value + L"V" + value_end},
        {L"a=b", L"x", name + L"a=b" + name_end},
        {L"[V", L"x", name + L"[V" + name_end},
        {L";V", L"x", name + L";V" + name_end},
        {L"V\x01W", L"x", name + L"V\x01W" + name_end},
    };
    {
        TConfig cfg(dir.file("c.ini"), L"S", this);
        // Every write is tried twice, once for the message and once for the exception type.
        for (const auto& c : cases) {
            EXPECT_EQ(testenv::MessageOf([&] { cfg.WriteString(c.entry, c.value); }), c.message)
                << base::to_utf8(c.entry);
            EXPECT_THROW(cfg.WriteString(c.entry, c.value), EConfigWrite);
        }
        // Several refused writes used the name V, and none may have left an entry behind.
        EXPECT_FALSE(cfg.EntryExists(L"V"));
        // A TAB is text like any other, in a value and in a name.
        cfg.WriteString(L"V", L"a\tb");
        cfg.WriteString(L"T\tab", L"1\t2\t3");
    }
    EXPECT_EQ(testenv::ReadBytes(dir.path() / "c.ini"), "[S]\r\nV=a\tb\r\nT\tab=1\t2\t3\r\n\r\n");
    auto cfg = TConfig::CreateRO(dir.file("c.ini"), L"S", nullptr);
    EXPECT_EQ(cfg->ReadString(L"V", L""), L"a\tb");
    EXPECT_EQ(cfg->ReadString(L"T\tab", L""), L"1\t2\t3");
}

TEST(ConfigIni, WindowsFileNamesReachTheSimulatedPcsDrives) {
    // Setup files are named as the programs name them, on the PC's drives.
    testenv::TTempDir root;
    const char* before = std::getenv(base::kMachineRootEnv);
    // Copied into a string because the pointer returned by getenv may no longer be valid after
    // setenv.
    const std::string saved = before ? before : "";
    ::setenv(base::kMachineRootEnv, root.path().c_str(), 1);
    // The directories are created in a different letter case from the one used in the path below,
    // so opening the file also shows that names are matched without regard to case.
    std::filesystem::create_directories(root.path() / "drive_c" / "Windows" / "System32");
    {
        TConfig cfg(L"C:\\WINDOWS\\system32\\default.vxi", L"S", this);
        cfg.WriteInteger(L"V", 5);
    }
    EXPECT_EQ(testenv::ReadBytes(root.path() / "drive_c" / "Windows" / "System32" / "default.vxi"),
              "[S]\r\nV=5\r\n\r\n");
    // Reads the file back under a third spelling, this time with the file name itself in another
    // case.
    EXPECT_EQ(TConfig::CreateRO(L"c:\\windows\\System32\\Default.vxi", L"S", nullptr)->ReadInteger(L"V", 0), 5);
    // The environment belongs to the whole process: a variable that was not set before must be
    // removed again, not left empty, or later tests would see a changed setting.
    if (before)
        ::setenv(base::kMachineRootEnv, saved.c_str(), 1);
    else
        ::unsetenv(base::kMachineRootEnv);
}

TEST(ConfigIni, AFailedWriteLeavesTheOldFileAndIsReported) {
    testenv::TTempDir dir;
    const auto file = dir.path() / "w.ini";
    const std::string old = "[S]\r\nV=old\r\n\r\n";
    testenv::WriteBytes(file, old);
    // A directory already has the name under which the new contents are first written, so creating
    // that file fails before the old one is touched.
    std::filesystem::create_directory(dir.path() / "w.ini.tmp");  // the new file cannot be made
    std::vector<std::wstring> seen;
    {
        TConfig cfg(dir.file("w.ini"), L"S", this);
        cfg.WriteString(L"V", L"new");
        // An explicit update throws to its caller. A destructor cannot do so, which is why its
        // failure goes to the handler set next.
        EXPECT_THROW(cfg.UpdateFile(), EConfigWrite);
        cfg.SetOnException(
            [&](TConfig&, const std::exception& e) { seen.push_back(dynamic_cast<const Exception&>(e).Message()); });
    }  // the destructor's write fails too: to the handler
    // Exactly one report: the handler was set after the failed UpdateFile, so only the
    // destructor's attempt reaches it.
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 tests whether the message begins with this text; what follows the
    // colon is the system's reason and is not compared.
    EXPECT_EQ(seen[0].rfind(L"TConfig: ERROR. Could not write \"" + dir.file("w.ini") + L"\": ", 0), 0u);
    {
        // Declared before the TConfig and therefore destroyed after it, so the script is still
        // there to answer the box that the destructor opens.
        ui::DialogScript script;
        script.expect_message(L"Could not write", mrOk);  // without a handler: the error box
        TConfig cfg(dir.file("w.ini"), L"S", this);
    }
    // After three failed writes the file must still hold its old bytes.
    EXPECT_EQ(testenv::ReadBytes(file), old);
}

// ---------------------------------------------------------------------------
// Registry branches

TEST(ConfigRegistry, DamagedValuesFailAloneAndTheRestReads) {
    testenv::TMemoryRegistry reg;
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Config Test\\Bad", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              0);
    // Three kinds of bad value: a DWORD with 2 bytes instead of 4, a string of 3 bytes where
    // characters take 2, and a binary value, whose registry type is 3. They are written with the
    // registry functions directly, since TConfig would not produce them.
    const uint8_t two[2] = {1, 0}, odd[3] = {'A', 0, 'B'}, blob[4] = {1, 2, 3, 4};
    const DWORD ok = 480;
    RegSetValueExW(k, u"Width", 0, REG_DWORD, two, 2);
    RegSetValueExW(k, u"Name", 0, REG_SZ, odd, 3);
    RegSetValueExW(k, u"Blob", 0, REG_BINARY, blob, 4);
    RegSetValueExW(k, u"Height", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ok), 4);
    RegCloseKey(k);
    {
        TConfig good(HKEY_CURRENT_USER, kBranch, L"Good", this);
        good.WriteInteger(L"A", 1);
    }
    TConfig cfg(HKEY_CURRENT_USER, kBranch, L"", this);
    cfg.ChangePath(L"Bad", this);
    const std::wstring key = L"\" of \"software\\dravik\\Config Test\\Bad\" ";
    const std::pair<const wchar_t*, std::wstring> cases[] = {
        {L"Width", L"TConfig: ERROR. Value \"Width" + key + L"is damaged (a DWORD of 2 bytes)."},
        {L"Name", L"TConfig: ERROR. Value \"Name" + key + L"is damaged (a string of 3 bytes)."},
        {L"Blob", L"TConfig: ERROR. Value \"Blob" + key + L"has the registry type 3, which is not read here."},
    };
    for (const auto& c : cases) EXPECT_EQ(testenv::MessageOf([&] { cfg.ReadInteger(c.first, 0); }), c.second);
    // A sound value in the same key is still readable; the damage is limited to the single values.
    EXPECT_EQ(cfg.ReadInteger(L"Height", 0), 480);
    std::vector<std::wstring> lines;
    // Listing needs all values of the key, so one damaged value is enough to make it fail.
    EXPECT_THROW(cfg.ReadEntries(lines), ECfg_Read_Damaged);
    cfg.ChangePath(L"Good", this);
    EXPECT_EQ(cfg.ReadInteger(L"A", 0), 1);
}

// ---------------------------------------------------------------------------
// Whole objects: errors per property

class TFaulty : public TObject {
    DVRTTI_CLASS(TFaulty)
    int First = 1;
    std::vector<std::vector<int>> Ragged{{1, 2}, {3}};
    void* Handle = nullptr;
    int Last = 4;
};
DVRTTI_DEFINE(TFaulty, TObject) {
    c.Store();
    c.Prop(L"First", &TFaulty::First);
    c.Prop(L"Ragged", &TFaulty::Ragged);
    c.Prop(L"Handle", &TFaulty::Handle);
    c.Prop(L"Last", &TFaulty::Last);
}

TEST(ConfigObjects, EachFailedPropertyIsReportedAndTheRestIsStored) {
    testenv::TTempDir dir;
    TFaulty obj;
    std::vector<std::wstring> errors;
    {
        TConfig cfg(dir.file("o.ini"), L"O", this);
        // With a handler set, each failure is reported to it and WriteProperties goes on with the
        // next property.
        cfg.SetOnException(
            [&](TConfig&, const std::exception& e) { errors.push_back(dynamic_cast<const Exception&>(e).Message()); });
        cfg.WriteProperties(obj);
        EXPECT_EQ(cfg.ReadInteger(L"First", 0), 1);
        // Last comes after both failing properties, so finding it shows that the write was not cut
        // short.
        EXPECT_EQ(cfg.ReadInteger(L"Last", 0), 4);
    }
    // The errors arrive in the order in which the properties are declared.
    EXPECT_EQ(errors, (std::vector<std::wstring>{
                          L"TConfig.WriteProperty: ERROR. DynArray \"Ragged\" not rectangular. Unsupported.",
                          L"TConfig.WriteTypedValue: ERROR. Unsupported Type \"tkPointer\".",
                      }));
}

TEST(ConfigObjects, ObjectsInsideOtherValuesAreRefused) {
    testenv::TTempDir dir;
    TConfig cfg(dir.file("r.ini"), L"R", this);
    storetest::TKnobState knob;
    std::vector<storetest::TKnobState*> list{&knob};
    // The value is announced as an object but holds a list of object pointers, which must be
    // refused; a single object pointer with the same type kind is accepted below.
    EXPECT_EQ(testenv::MessageOf([&] { cfg.WriteValue(L"List", tkClass, TValue::From(list)); }),
              L"TConfig.WriteValue: ERROR. Objects supported as property or indexed property only.");
    TValue v = TValue::From(&knob);
    EXPECT_NO_THROW(cfg.WriteValue(L"Knob", tkClass, v));  // an object as a property's value
}

TEST(ConfigObjects, TheErrorBoxAbortsSilentlyOrIgnores) {
    testenv::TTempDir dir;
    TFaulty obj;
    // Without a handler the error box decides. Ignore skips the one property and goes on, so the
    // pointer property raises a second box. Abort ends the whole write after the first, so Last is
    // not stored, yet no exception leaves WriteProperties.
    for (int answer : {mrIgnore, mrAbort}) {
        std::filesystem::remove(dir.path() / "b.ini");
        ui::DialogScript script;
        script.expect_message(L"not rectangular", answer);
        if (answer == mrIgnore) script.expect_message(L"tkPointer", mrIgnore);
        TConfig cfg(dir.file("b.ini"), L"B", this);
        EXPECT_NO_THROW(cfg.WriteProperties(obj));
        EXPECT_EQ(cfg.EntryExists(L"Last"), answer == mrIgnore);
        // Also after an abort, the levels pushed during the write must have been popped again.
        EXPECT_EQ(cfg.iPathStack(), 1);
    }
}

TEST(ConfigObjects, DamagedArrayLengthsAreReported) {
    testenv::TTempDir dir;
    // A negative length, one that is no number, and one far beyond the single element present.
    for (const char* len : {"-1", "abc", "99999999"}) {
        // The array lies in a section of its own: %L0 holds its length and the entry 0 its first
        // element.
        testenv::WriteBytes(dir.path() / "a.ini", std::string("[S\\Names]\r\n%L0=") + len + "\r\n0=x\r\n");
        auto cfg = TConfig::CreateRO(dir.file("a.ini"), L"S", nullptr);
        TValue v = TValue::From(std::vector<std::wstring>{});
        EXPECT_EQ(testenv::MessageOf([&] { cfg->ReadValue(L"Names", nullptr, v); }),
                  L"TConfig.ReadValue: ERROR. Invalid length \"" + base::to_wide(std::string_view(len)) +
                      L"\" of DynArray \"S\\Names\\%L0\".");
        // The target must stay empty, even though element 0 is present and readable.
        EXPECT_TRUE(v.AsType<std::vector<std::wstring>>().empty());
    }
}

}  // namespace
