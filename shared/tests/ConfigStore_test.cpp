// Whole objects through the store: the stored test class, written to an ini
// file and a registry branch, compared with golden files and read back.
#include <gtest/gtest.h>

#include "shared/Config.h"
#include "support/StoredTest.h"
#include "support/TestEnv.h"

using namespace storetest;

namespace {

// The golden dump is taken from this same branch, so the key name in DumpKey must match it.
const wchar_t* const kBranch = L"software\\dravik\\Stored Test";

TEST(ConfigStore, IniFileMatchesGoldenAndReadsBackEqual) {
    testenv::TTempDir dir;
    const std::wstring fln = dir.file("stored.ini");
    TStoredTest obj;
    obj.Fill();
    {
        // The inner scope ends this TConfig before the file is read below, so the bytes compared
        // are the finished ones.
        TConfig cfg(fln, L"Stored Test", &obj);
        cfg.WriteProperties(obj);
        cfg.WriteProperties(L"Second", obj);  // the Section form: one level below
        cfg.UpdateFile();
    }
    const std::string bytes = testenv::ReadBytes(dir.path() / "stored.ini");
    EXPECT_EQ(bytes, testenv::Golden("stored.ini", bytes));

    // The empty name stands for the object written at the root path, "Second" for the copy written
    // one level below.
    for (const wchar_t* section : {L"", L"Second"}) {
        auto cfg = TConfig::CreateRO(fln, L"Stored Test", nullptr);
        TStoredTest back;
        if (*section)
            cfg->ReadProperties(section, back);
        else
            cfg->ReadProperties(back);
        EXPECT_TRUE(back.SameStored(obj)) << section;
        // Properties that are not stored must still hold their defaults; Fill changed the source
        // object, so a value that leaked into the file would show here.
        EXPECT_TRUE(back.UnstoredAtDefaults()) << section;
    }
}

TEST(ConfigStore, RegistryBranchMatchesGoldenDumpAndReadsBackEqual) {
    testenv::TMemoryRegistry reg;
    TStoredTest obj;
    obj.Fill();
    {
        TConfig cfg(HKEY_CURRENT_USER, kBranch, L"Snaps#255", &obj);
        cfg.WriteProperties(obj);
    }
    const std::string dump = testenv::DumpKey(HKEY_CURRENT_USER, u"software\\dravik\\Stored Test");
    // The dump is handed to Golden as well as compared with its result, as in the ini test.
    EXPECT_EQ(dump, testenv::Golden("stored.reg", dump));

    // A second TConfig reads the branch, so nothing kept inside the writing one can make the
    // comparison pass.
    TConfig cfg(HKEY_CURRENT_USER, kBranch, L"Snaps#255", nullptr);
    TStoredTest back;
    cfg.ReadProperties(back);
    EXPECT_TRUE(back.SameStored(obj));
    EXPECT_TRUE(back.UnstoredAtDefaults());
}

// Reads from a file that was never created into a filled object, which must remain equal to a
// second object filled the same way.
TEST(ConfigStore, MissingPathsLeaveEveryValueAlone) {
    testenv::TTempDir dir;
    TStoredTest obj;
    obj.Fill();
    TStoredTest before;
    before.Fill();
    auto cfg = TConfig::CreateRO(dir.file("none.ini"), L"Stored Test", nullptr);
    cfg->ReadProperties(obj);
    EXPECT_TRUE(obj.SameStored(before));
}

}  // namespace
