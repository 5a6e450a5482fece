// The driver's folders form layers: a folder includes only folders below
// it, and what a folder's header declares (a function, an extern table) is
// defined in that folder or below it, never above, so that no call runs
// upward. A higher folder that a lower one must reach registers a routine
// with it (SetCardRequestHandler, SetFpgaRoutines, SetTimerMidiService).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_paths.h"

namespace {

namespace fs = std::filesystem;

// The driver's folders from the bottom up. Folders of one rank do not
// include each other.
const std::map<std::string, int> kFolderRank = {
    {"kservice", 0},                                                       // pool, lists, registry, locks
    {"core", 1},                                                           // the central records
    {"pci", 2},      {"spi", 2},      {"worker", 2},   {"requests", 2},    //
    {"product", 3},  {"firmware", 3},                                      //
    {"hardware", 4},                                                       //
    {"clock", 5},                                                          //
    {"mixer", 6},    {"dma", 6},      {"interrupt", 6},                    //
    {"config", 7},   {"pair", 7},                                          //
    {"context", 8},  {"ports", 8},    {"asio", 8},                         // card build, miniports, ASIO
    {"coreif", 9},                                                         // the request channel
    {"pnp", 10},                                                           // entry, start, removal
};
// Not layers of the code: the shared records (their own target) and the tests.
const std::set<std::string> kOutsideLayers = {"interface", "tests"};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text without comments, literals' contents and preprocessor lines
// (the includes are taken before this).
std::string StripSource(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    bool lineStart = true;
    for (size_t i = 0; i < in.size();) {
        const char c = in[i];
        if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
            while (i < in.size() && in[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
            const size_t end = in.find("*/", i + 2);
            i = end == std::string::npos ? in.size() : end + 2;
            out += ' ';
        } else if (c == '"' || c == '\'') {
            out += c;
            for (++i; i < in.size() && in[i] != c; ++i)
                if (in[i] == '\\') ++i;
            out += c;
            ++i;
        } else if (c == '#' && lineStart) {
            while (i < in.size() && in[i] != '\n') {
                if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
                ++i;
            }
        } else {
            if (c == '\n') lineStart = true;
            else if (!std::isspace(static_cast<unsigned char>(c))) lineStart = false;
            out += c;
            ++i;
        }
    }
    return out;
}

bool IsIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifier that ends just before pos (spaces skipped), and whether
// it is qualified (X::name).
std::string IdentBefore(const std::string& s, size_t pos, bool* qualified = nullptr) {
    size_t e = pos;
    while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    size_t b = e;
    while (b > 0 && IsIdent(s[b - 1])) --b;
    if (qualified) *qualified = b >= 2 && s[b - 1] == ':' && s[b - 2] == ':';
    if (b == e || std::isdigit(static_cast<unsigned char>(s[b]))) return {};
    return s.substr(b, e - b);
}

bool HasWord(const std::string& s, const std::string& word) {
    for (size_t p = s.find(word); p != std::string::npos; p = s.find(word, p + 1)) {
        const bool before = p == 0 || !IsIdent(s[p - 1]);
        const bool after = p + word.size() >= s.size() || !IsIdent(s[p + word.size()]);
        if (before && after) return true;
    }
    return false;
}

// The name a namespace-scope statement declares or defines: a function
// (the identifier before its first parenthesis) or a table or variable (the
// identifier before its bounds or initialiser). Empty for anything else
// and for names of internal linkage or of a class (qualified).
std::string NameOf(const std::string& statement, bool* isFunction) {
    if (HasWord(statement, "static") || HasWord(statement, "typedef") || HasWord(statement, "using") ||
        HasWord(statement, "friend") || HasWord(statement, "return"))
        return {};
    const size_t paren = statement.find('(');
    const size_t eq = statement.find('=');
    bool qualified = false;
    std::string name;
    if (paren != std::string::npos && (eq == std::string::npos || paren < eq)) {
        *isFunction = true;
        name = IdentBefore(statement, paren, &qualified);
    } else {
        *isFunction = false;
        size_t end = std::min(eq, statement.find('['));
        if (end == std::string::npos) end = statement.size();
        name = IdentBefore(statement, end, &qualified);
    }
    static const std::set<std::string> kNotNames = {"operator", "static_assert", "decltype", "alignas",
                                                    "sizeof",   "struct",        "class",    "enum"};
    if (qualified || kNotNames.count(name)) return {};
    return name;
}

struct FileNames {
    std::set<std::string> declared;  // functions and extern tables
    std::set<std::string> defined;   // functions with a body and tables without extern
};

// Names declared and defined at namespace scope (outside anonymous
// namespaces), by a scan of statements and brace blocks.
FileNames ScanNames(const std::string& text) {
    FileNames names;
    const std::string s = StripSource(text);
    std::vector<bool> anonymous;  // open namespace blocks
    std::string statement;
    auto skipBlock = [&](size_t& i) {  // i at '{': past its matching '}'
        int depth = 0;
        for (; i < s.size(); ++i) {
            if (s[i] == '{') ++depth;
            else if (s[i] == '}' && --depth == 0) break;
        }
    };
    auto inAnonymous = [&] {
        for (bool a : anonymous)
            if (a) return true;
        return false;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ';') {
            bool fn = false;
            const std::string name = NameOf(statement, &fn);
            if (!name.empty() && !inAnonymous()) {
                if (fn || HasWord(statement, "extern")) names.declared.insert(name);
                else names.defined.insert(name);
            }
            statement.clear();
        } else if (c == '{') {
            const size_t ns = statement.find("namespace");
            if (ns != std::string::npos && HasWord(statement, "namespace")) {
                anonymous.push_back(IdentBefore(statement, statement.size()) == "namespace");
                statement.clear();
                continue;
            }
            if (HasWord(statement, "extern") && statement.find("\"") != std::string::npos &&
                statement.find('(') == std::string::npos) {
                anonymous.push_back(false);  // extern "C" block
                statement.clear();
                continue;
            }
            bool fn = false;
            const std::string name = NameOf(statement, &fn);
            const bool aggregate = HasWord(statement, "struct") || HasWord(statement, "class") ||
                                   HasWord(statement, "union") || HasWord(statement, "enum");
            skipBlock(i);
            if (aggregate) {
                statement.clear();  // a type; a variable after it is rare enough to ignore
                continue;
            }
            if (!name.empty() && !inAnonymous() && !HasWord(statement, "extern")) names.defined.insert(name);
            if (fn) statement.clear();
            else statement += " {}";  // the initialiser; the statement ends at its ';'
        } else if (c == '}') {
            if (!anonymous.empty()) anonymous.pop_back();
            statement.clear();
        } else {
            statement += c;
        }
    }
    return names;
}

// Every breach of the layering under a driver root: folders without a
// rank, includes of a folder not below, and names declared in one folder's
// headers but defined in a folder not below it.
std::vector<std::string> LayerViolations(const fs::path& root) {
    std::vector<std::string> violations;
    std::map<std::string, std::set<std::string>> declaredIn;  // name: folders
    std::map<std::string, std::set<std::string>> definedIn;
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& top : fs::directory_iterator(root)) {
        if (!top.is_directory()) continue;
        const std::string folder = top.path().filename().string();
        if (kOutsideLayers.count(folder)) continue;
        if (!kFolderRank.count(folder)) {
            violations.push_back("folder " + folder + " has no rank in the driver's folder order");
            continue;
        }
        for (const auto& f : fs::recursive_directory_iterator(top.path()))
            if (f.is_regular_file() && (f.path().extension() == ".h" || f.path().extension() == ".cpp"))
                files.emplace_back(folder, f.path());
    }
    for (const auto& [folder, path] : files) {
        const std::string text = ReadFile(path);
        const std::string shown = folder + "/" + path.filename().string();
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t inc = line.find("#include \"");
            if (inc == std::string::npos) continue;
            const size_t start = inc + 10;
            const size_t slash = line.find('/', start);
            if (slash == std::string::npos) continue;
            const std::string target = line.substr(start, slash - start);
            const auto rank = kFolderRank.find(target);
            if (rank == kFolderRank.end() || target == folder) continue;
            if (rank->second >= kFolderRank.at(folder))
                violations.push_back(shown + " includes " + target + "/, which is not below " + folder + "/");
        }
        const FileNames names = ScanNames(text);
        if (path.extension() == ".h")
            for (const auto& n : names.declared) declaredIn[n].insert(folder);
        for (const auto& n : names.defined) definedIn[n].insert(folder + "\t" + shown);
    }
    for (const auto& [name, definers] : definedIn) {
        const auto decl = declaredIn.find(name);
        if (decl == declaredIn.end()) continue;
        for (const auto& entry : definers) {
            const std::string folder = entry.substr(0, entry.find('\t'));
            const std::string shown = entry.substr(entry.find('\t') + 1);
            if (decl->second.count(folder)) continue;  // the folder's own declaration
            for (const auto& lower : decl->second)
                if (kFolderRank.at(folder) >= kFolderRank.at(lower))
                    violations.push_back(name + " is declared in " + lower + "/ and defined above it in " + shown);
        }
    }
    return violations;
}

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& line : v) s += line + "\n";
    return s;
}

TEST(DriverLayers, NoFolderIncludesOrDefinesAboveItsLayer) {
    const fs::path root = fs::path(base::build_path("TAVRINZX8_TEST_DATA")).parent_path().parent_path();
    ASSERT_TRUE(fs::exists(root / "core" / "card_context.h")) << root;
    const auto violations = LayerViolations(root);
    EXPECT_TRUE(violations.empty()) << Joined(violations);
}

// A tiny driver tree per case: each planted breach is found and named,
// and what the layering allows passes.
TEST(DriverLayers, PlantedBreachesAreFound) {
    struct File {
        const char* path;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        const char* expected;  // a text of the one violation, or nullptr for none
    };
    const char* lowHeader =
        "#pragma once\n"
        "// Declares Reset().\n"
        "struct CARD_INSTANCE;\n"
        "long Reset(CARD_INSTANCE* instance);\n"
        "extern int KIND_TABLE[4];\n"
        "struct T { void Method(); int Field; };\n";
    const std::vector<Case> cases = {
        {"declared and defined in one folder, called from above",
         {{"core/low.h", lowHeader},
          {"core/low.cpp", "#include \"core/low.h\"\nint KIND_TABLE[4];\nlong Reset(CARD_INSTANCE*) { return 1; }\n"},
          {"pnp/top.cpp", "#include \"core/low.h\"\nvoid Top() { Reset(nullptr); }\n"}},
         nullptr},
        {"a function defined above its declaring folder",
         {{"core/low.h", lowHeader},
          {"core/low.cpp", "#include \"core/low.h\"\nint KIND_TABLE[4];\n"},
          {"pnp/reset.cpp",
           "#include \"core/low.h\"\nnamespace {\nint Helper() { return 0; }\n}\n"
           "long Reset(CARD_INSTANCE* i) {\n    return Helper();\n}\n"}},
         "Reset is declared in core/ and defined above it in pnp/reset.cpp"},
        {"a table defined above its declaring folder",
         {{"core/low.h", lowHeader},
          {"core/low.cpp", "#include \"core/low.h\"\nlong Reset(CARD_INSTANCE*) { return 1; }\n"},
          {"context/tables.cpp", "#include \"core/low.h\"\nint KIND_TABLE[4] = {1, 2, 3, 4};\n"}},
         "KIND_TABLE is declared in core/ and defined above it in context/tables.cpp"},
        {"a function defined in a folder of the same rank",
         {{"spi/spi.h", "#pragma once\nvoid SpiLock();\n"}, {"worker/worker.cpp", "void SpiLock() {}\n"}},
         "SpiLock is declared in spi/ and defined above it in worker/worker.cpp"},
        {"a name of internal linkage or of a class above is no definition",
         {{"core/low.h", lowHeader},
          {"core/low.cpp", "#include \"core/low.h\"\nint KIND_TABLE[4];\nlong Reset(CARD_INSTANCE*) { return 1; }\n"},
          {"pnp/top.cpp",
           "static long Reset(int) { return 0; }\nnamespace { int KIND_TABLE[4]; }\n"
           "void T::Method() {}\n/* long Reset(CARD_INSTANCE*) { } */\n"}},
         nullptr},
        {"an include of a higher folder",
         {{"core/low.h", "#pragma once\n#include \"pnp/card_internal.h\"\n"}, {"pnp/card_internal.h", "#pragma once\n"}},
         "core/low.h includes pnp/, which is not below core/"},
        {"a folder outside the order",
         {{"core/low.h", "#pragma once\n"}, {"extra/extra.cpp", "void Extra() {}\n"}},
         "folder extra has no rank in the driver's folder order"},
    };
    const fs::path base = fs::path(testing::TempDir()) / "driver_layers";
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const fs::path root = base / std::to_string(n);
        fs::remove_all(root);
        for (const File& f : c.files) {
            fs::create_directories((root / f.path).parent_path());
            std::ofstream(root / f.path) << f.text;
        }
        const auto violations = LayerViolations(root);
        if (c.expected) {
            ASSERT_EQ(violations.size(), 1u) << c.what << "\n" << Joined(violations);
            EXPECT_EQ(violations[0], c.expected) << c.what;
        } else {
            EXPECT_TRUE(violations.empty()) << c.what << "\n" << Joined(violations);
        }
        fs::remove_all(root);
    }
}

}  // namespace
