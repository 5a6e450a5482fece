/*
 * Checks how machine description text becomes typed settings, and how bad text is refused.
 * Description::parse() applies known sections, keys and ranges over built-in defaults, while
 * IniDocument::parse() keeps the raw sections and entries with their line numbers. Errors arrive
 * as DescriptionError, whose message starts with the source name and line. Description::load()
 * does the same from machine.ini in a directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine/description.h"

namespace {

TEST(Description, DefaultsAreWindows10Build19045Workstation) {
    // Empty text is valid input: every setting falls back to its default.
    const machine::Description d = machine::Description::parse("");
    EXPECT_EQ(d.windows.major, 10u);
    EXPECT_EQ(d.windows.minor, 0u);
    EXPECT_EQ(d.windows.build, 19045u);
    EXPECT_EQ(d.windows.platform_id, 2u);
    EXPECT_EQ(d.windows.product_type, 1);
    EXPECT_EQ(d.windows.suite_mask, 0x100);
    EXPECT_FALSE(d.utc_offset_minutes);
    EXPECT_EQ(d.host.callback_timeout_ms, 5000u);
    EXPECT_EQ(d.host.send_timeout_ms, 5000u);
}

// The text mixes the accepted spellings: a UTF-8 byte order mark, either comment sign, section and
// key names in other case, optional spaces around '=', hexadecimal numbers and a quoted string
// whose quotes are dropped. A time-out of 0 is kept and not replaced by the default 5000.
TEST(Description, ReadsVersionTimeAndKeepsOtherSections) {
    const machine::Description d = machine::Description::parse(
        "\xEF\xBB\xBF# the test machine\n"
        "[Windows]\n"
        "  Major = 6\n"
        "minor=1\n"
        "build = 7601\n"
        "service_pack_major = 1\n"
        "suite_mask = 0x0110\n"
        "csd_version = \"Service Pack 1\"\n"
        "; comment\n"
        "[time]\n"
        "utc_offset_minutes = -300\n"
        "[host]\n"
        "callback_timeout_ms = 0\n"
        "send_timeout_ms = 250\n");
    EXPECT_EQ(d.windows.major, 6u);
    EXPECT_EQ(d.windows.minor, 1u);
    EXPECT_EQ(d.windows.build, 7601u);
    EXPECT_EQ(d.windows.service_pack_major, 1);
    EXPECT_EQ(d.windows.suite_mask, 0x110);
    EXPECT_EQ(d.windows.csd_version, u"Service Pack 1");
    EXPECT_EQ(d.utc_offset_minutes, -300);
    EXPECT_EQ(d.host.callback_timeout_ms, 0u);
    EXPECT_EQ(d.host.send_timeout_ms, 250u);
}

TEST(Description, DocumentKeepsRepeatedSectionsAndEntriesInOrder) {
    const machine::IniDocument doc = machine::IniDocument::parse(
        "[Item]\nname = one\n\n[other]\nx=1\n[item]\nname = two\noption = a\noption = b\n", "t.ini");
    const auto items = doc.sections("ITEM");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->find("name", doc.source())->value, "one");
    EXPECT_EQ(items[1]->line, 6);
    ASSERT_EQ(items[1]->all("option").size(), 2u);
    EXPECT_EQ(items[1]->all("option")[1]->value, "b");
    EXPECT_EQ(items[1]->all("option")[1]->line, 9);
    try {
        // find() expects at most one entry and throws for a repeated key, naming the line of the
        // second one, 9; all() is the call for keys that may repeat.
        items[1]->find("option", doc.source());
        ADD_FAILURE() << "a repeated key was taken as one";
    } catch (const machine::DescriptionError& e) {
        EXPECT_STREQ(e.what(), "t.ini:9: 'option' given twice in [item]");
    }
}

TEST(Description, BadLinesAreReportedWithTheirLineNumber) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Messages are compared in full, so wording and line number are both fixed here. Limits differ
    // by key: 255 for product_type, 4294967295 for 32-bit fields, 840 minutes (14 hours) either
    // way for the offset and 3600000 ms (one hour) for the send time-out. A negative number is
    // refused, not wrapped, and a duplicate is reported where it appears the second time.
    const Case cases[] = {
        {"[windows]\nbuild 19045\n", "machine.ini:2: expected 'key = value'"},
        {"major = 10\n", "machine.ini:1: entry 'major' before the first [section]"},
        {"[windows\n", "machine.ini:1: expected ']' to close the section name"},
        {"[]\n", "machine.ini:1: bad section name ''"},
        {"[windows]\n\n\nbuild = 19x\n", "machine.ini:4: 'build' needs a number up to 4294967295, not '19x'"},
        {"[windows]\nproduct_type = 256\n", "machine.ini:2: 'product_type' needs a number up to 255, not '256'"},
        {"[windows]\nmajor = -1\n", "machine.ini:2: 'major' needs a number up to 4294967295, not '-1'"},
        {"[windows]\nbulid = 1\n", "machine.ini:2: unknown key 'bulid' in [windows]"},
        {"[windows]\nbuild = 1\nbuild = 2\n", "machine.ini:3: 'build' given twice in [windows]"},
        {"[time]\nutc_offset_minutes = 900\n",
         "machine.ini:2: 'utc_offset_minutes' needs a number from -840 to 840, not '900'"},
        {"[windows]\n[windows]\n", "machine.ini:2: section [windows] given twice"},
        {"[windows]\ncsd_version = \"open\n", "machine.ini:2: unterminated quoted value"},
        {"[a]\nke y = 1\n", "machine.ini:2: bad key 'ke y'"},
        {"[host]\nsend_timeout_ms = 3600001\n",
         "machine.ini:2: 'send_timeout_ms' needs a number up to 3600000, not '3600001'"},
    };
    for (const Case& c : cases) {
        try {
            machine::Description::parse(c.text);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const machine::DescriptionError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(Description, LoadsFromTheMachineRoot) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto root = std::filesystem::temp_directory_path() / ("zx-desc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    EXPECT_EQ(machine::Description::load(root).windows.build, 19045u);  // no file: defaults
    {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // load() reads it. Opening it again below truncates the file, leaving only the new text.
        std::ofstream(root / "machine.ini") << "[windows]\nbuild = 22631\n";
    }
    EXPECT_EQ(machine::Description::load(root).windows.build, 22631u);
    {
        std::ofstream(root / "machine.ini") << "[windows]\nbuild = x\n";
    }
    try {
        machine::Description::load(root);
        ADD_FAILURE() << "bad file accepted";
    } catch (const machine::DescriptionError& e) {
        EXPECT_EQ(e.line(), 2);
        // A substring search, because the source name in the message may carry the directory in
        // front.
        EXPECT_NE(std::string(e.what()).find("machine.ini:2:"), std::string::npos);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
