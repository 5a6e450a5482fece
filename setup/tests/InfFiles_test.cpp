// Finding the INF files beside the setup: one base file, or one set of
// base, extension and component files with the same name.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/machine_root.h"
#include "base/text.h"
#include "setup/InfFiles.h"
#include "setup/setup_err.h"
#include "base/build_paths.h"

namespace {

namespace fs = std::filesystem;

TEST(InfFiles, NamesFormASetOnlyWithOneNameAndEachKindOnce) {
    struct Case {
        std::vector<std::wstring> names;
        bool valid;
        int base, ext, comp;
    } cases[] = {
        {{L"tvn.inf", L"tvn_comp.inf", L"tvn_ext.inf"}, true, 0, 2, 1},
        {{L"TVN_COMP.INF", L"Tvn.Inf", L"tvn_EXT.inf"}, true, 1, 2, 0},
        {{L"tvn.inf", L"tvm_comp.inf", L"tvm_ext.inf"}, false, -1, -1, -1},       // the names differ
        {{L"tvn.inf", L"tvn_ext.inf", L"tvn_ext2.inf"}, false, -1, -1, -1},       // no component
        {{L"a.inf", L"tvn_ext.inf", L"tvn_comp.inf"}, false, -1, -1, -1},         // positions differ
        {{L"tvn.inf", L"tvn_ext.inf", L"tvn_other.inf"}, false, -1, -1, -1},      // one kind never seen
        // A name that starts with the kind's text stands at position 0; a
        // kind never seen does not.
        {{L"x_other.inf", L".inf", L"_ext.inf"}, false, -1, -1, -1},
        {{L".inf", L"_ext.inf", L"_comp.inf"}, true, 0, 1, 2},
        {{L"tvn.inf", L"tvn_ext.inf"}, false, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::to_utf8(c.names[0] + L" " + c.names[1]));
        int idx[3] = {-1, -1, -1};
        ASSERT_EQ(ClassifyInfNames(c.names, idx), c.valid);
        if (c.valid) {
            EXPECT_EQ(idx[0], c.base);
            EXPECT_EQ(idx[1], c.ext);
            EXPECT_EQ(idx[2], c.comp);
        }
    }
}

class InfFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = base::machine_root() / "setupdir";
        fs::create_directories(dir);
    }
    void Put(const char* from, const char* to) {
        fs::copy_file(fs::path(base::build_path("SETUP_TEST_DATA")) / "inf" / from, dir / to,
                      fs::copy_options::overwrite_existing);
    }
    std::wstring Folder() const { return (dir / "").wstring(); }
    // The message of the exception FindInfFiles raises, with Set left empty.
    std::wstring Failure() {
        TInfSet set;
        try {
            FindInfFiles(Folder(), nullptr, set);
        } catch (const Exception& e) {
            EXPECT_FALSE(set.Base || set.Ext || set.Comp);
            return e.Message();
        }
        return L"";
    }
    fs::path dir;
};

TEST_F(InfFolder, ASetIsLoadedByKindAndLogged) {
    Put("base_1252.inf", "TVN.INF");
    Put("comp_1252.inf", "tvn_comp.inf");
    Put("ext_1252.inf", "tvn_Ext.inf");
    fs::create_directories(dir / "sub.inf");  // a folder is no file
    TStringListLog log;
    TInfSet set;
    FindInfFiles(Folder(), &log, set);
    ASSERT_TRUE(set.Base && set.Ext && set.Comp);
    EXPECT_EQ(set.Base->ClassName(), L"TBaseDrvInfo");
    EXPECT_EQ(set.Ext->ClassName(), L"TExtDrvInfo");
    EXPECT_EQ(set.Comp->ClassName(), L"TCompDrvInfo");
    EXPECT_EQ(set.Base->FileName(), Folder() + L"TVN.INF");
    std::vector<std::wstring> lines;
    for (const auto& l : log.Lines()) lines.push_back(l.substr(22));
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"INF-Files found (3):", L"  " + Folder() + L"TVN.INF",
                                                L"  " + Folder() + L"tvn_comp.inf", L"  " + Folder() + L"tvn_Ext.inf"}));
}

TEST_F(InfFolder, OneFileIsTheBasePackageAlone) {
    Put("base_utf16le.inf", "only.inf");
    TInfSet set;
    FindInfFiles(Folder(), nullptr, set);
    ASSERT_TRUE(set.Base);
    EXPECT_FALSE(set.Ext || set.Comp);
}

TEST_F(InfFolder, WrongKindsAndCountsAreRefused) {
    Put("ext_1252.inf", "tvn.inf");  // one file, but an extension
    EXPECT_EQ(Failure(), L"ERROR processing INF file \"tvn.inf\".\r\nINF file type mismatch: TBaseDrvInfo/TExtDrvInfo");
    fs::remove(dir / "tvn.inf");
    EXPECT_EQ(Failure(), L"Missing/invalid INF Files. Setup folder may be incorrect.");  // none
    Put("base_1252.inf", "tvn.inf");
    Put("base_1252.inf", "tvn_ext.inf");  // the extension's place holds a base file
    Put("comp_1252.inf", "tvn_comp.inf");
    EXPECT_EQ(Failure(),
              L"ERROR processing INF file \"tvn_ext.inf\".\r\nINF file type mismatch: TExtDrvInfo/TBaseDrvInfo");
    Put("garbage.inf", "tvn.inf");
    Put("ext_1252.inf", "tvn_ext.inf");
    EXPECT_EQ(Failure(), L"ERROR processing INF file \"tvn.inf\".\r\nNot a valid INF file.");
    Put("base_1252.inf", "tvn.inf");
    Put("base_1252.inf", "other.inf");  // four files
    EXPECT_EQ(Failure(), L"Missing/invalid INF Files. Setup folder may be incorrect.");
}

}  // namespace
