#include "setup/DrvInfo.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "win32/process.h"
#include "base/build_paths.h"

using rtl::TStringList;

namespace {

std::wstring fixture(const char* name) {
    return base::to_wide(std::string(base::build_path("SETUP_TEST_DATA")) + "/inf/" + name);
}

struct Expected {
    const char* stem;
    const wchar_t* kind;
    const wchar_t* id;
    const wchar_t* name;
    const wchar_t* date;
    const wchar_t* version;
    TStringList products;
    TStringList ids;
};

// Each kind is stored as UTF-16LE with a byte-order mark and as Windows-1252.
TEST(DrvInfo, ReadsEachKindInEachEncoding) {
    const Expected kinds[] = {
        {"base", L"TBaseDrvInfo", L"SWC\\DVASIO11", L"Dravik Vantor I – Audio \"PCIe\"", L"06/21/2024", L" 4.5.4.0",
         {L"Vantor I 4980", L"Vantor I 4780 Größe", L"Vantor I 8320"},
         {L"PCI\\VEN_1D5A&DEV_4980&SUBSYS_00011D5A", L"PCI\\VEN_1D5A&DEV_4780", L"PCI\\VEN_1D5A&DEV_8320"}},
        {"ext", L"TExtDrvInfo", L"{6a9f3c1e-2b7d-4e58-9c41-0d3e5f7a8b92}", L"Dravik Erweiterung für Vantor I – Geräte",
         L"07/01/2024", L"4.5.4.1", {L"Vantor I 4980"}, {L"PCI\\VEN_1D5A&DEV_4980"}},
        {"comp", L"TCompDrvInfo", L"DvComp_Install, SWC\\DVASIO11", L"Dravik Vantor I – Dienst & Systemsteuerung",
         L"07/01/2024", L"4.5.4.1", {}, {}},
    };
    for (const auto& k : kinds)
        for (const char* enc : {"_utf16le.inf", "_1252.inf"}) {
            const std::string file = std::string(k.stem) + enc;
            SCOPED_TRACE(file);
            std::unique_ptr<TInf> inf = LoadInf(fixture(file.c_str()));
            ASSERT_TRUE(inf);
            EXPECT_EQ(inf->ClassName(), k.kind);
            EXPECT_EQ(inf->FileName(), fixture(file.c_str()));
            EXPECT_EQ(inf->ID(), k.id);
            EXPECT_EQ(inf->Name(), k.name);
            EXPECT_EQ(inf->Date(), k.date);
            EXPECT_EQ(inf->Version(), k.version);
            EXPECT_EQ(inf->ProductNames(), k.products);
            EXPECT_EQ(inf->ProductIds(), k.ids);
        }
    EXPECT_EQ(LoadInf(fixture("base_1252.inf"))->ProductNamesAsString(),
              L"Vantor I 4980, Vantor I 4780 Größe, Vantor I 8320");
    EXPECT_EQ(LoadInf(fixture("comp_1252.inf"))->ProductNamesAsString(), L"");
}

TEST(DrvInfo, DamagedFilesGiveTheirError) {
    struct Case {
        const char* file;
        const wchar_t* error;  // nullptr: no INF of a known kind
    } cases[] = {
        {"missing_strings.inf", L"Error reading section \"strings\", value \"AsioID\"."},
        {"truncated.inf", L"Error reading section \"strings\", value \"AsioID\"."},
        {"no_models.inf", L"Product section not found."},
        {"empty_models.inf", L"No products found in section \"Dravik.NTamd64\"."},
        {"driverver_nocomma.inf", L"Invalid Date/Version format \"06/21/2024 4.5.4.0\"."},
        {"no_provider.inf", L"Error reading section \"Version\", value \"Provider\"."},
        {"foreign_provider.inf", L"Operation aborted"},
        {"empty_product_id.inf", L"Empty product id for \"Vantor I 4780 Größe\" in section "
                                 L"\"Dravik.NTamd64.10.0...19041\"."},
        {"empty_asioid.inf", L"Empty value in section \"strings\", value \"AsioID\"."},
        {"upper_guid.inf", nullptr},
        {"garbage.inf", nullptr},
        {"does_not_exist.inf", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.error) {
            EXPECT_EQ(LoadInf(fixture(c.file)), nullptr);
            continue;
        }
        try {
            LoadInf(fixture(c.file));
            ADD_FAILURE() << "no error";
        } catch (const EAbort& e) {
            EXPECT_STREQ(c.file, "foreign_provider.inf");
            EXPECT_EQ(e.Message(), c.error);
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.error);
        }
    }
}

TEST(DrvInfo, FactoryPicksTheKindWithoutLoading) {
    auto inf = TInf::Factory(fixture("foreign_provider.inf"));
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->ClassName(), L"TBaseDrvInfo");
    EXPECT_EQ(inf->Version(), L"");
    EXPECT_THROW(inf->Load(), EAbort);
}

TEST(DrvInfo, BareNamesComeFromTheWindowsInfFolder) {
    std::u16string saved(4096, u'\0');
    saved.resize(GetEnvironmentVariableW(u"SystemRoot", saved.data(), 4096));
    ASSERT_TRUE(
        SetEnvironmentVariableW(u"SystemRoot", base::to_u16(std::string(base::build_path("SETUP_TEST_DATA"))).c_str()));
    auto inf = LoadInf(L"ext_1252.inf");
    SetEnvironmentVariableW(u"SystemRoot", saved.c_str());
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->ClassName(), L"TExtDrvInfo");
    EXPECT_EQ(inf->FileName(),
              base::to_wide(std::string(base::build_path("SETUP_TEST_DATA"))) + L"\\inf\\ext_1252.inf");
}

TEST(DrvInfo, RefusedFileNames) {
    struct Case {
        std::wstring name;
        const wchar_t* error;
    } cases[] = {{L"", L"Invalid path: the file name is empty."},
                 {L"a|b.inf", L"Invalid characters in path"},
                 {L"a\tb.inf", L"Invalid characters in path"},
                 {std::wstring(300, L'x') + L".inf", L"The specified path is too long"}};
    for (const auto& c : cases) {
        try {
            LoadInf(c.name);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.error);
        }
    }
}

}  // namespace
