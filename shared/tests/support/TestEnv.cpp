/*
 * Supports tests with scratch folders, a temporary registry store, whole-file byte access and text
 * dumps to compare against stored results. The two classes do their setup in the constructor and
 * undo it in the destructor, so a test keeps the object alive while it uses the resource. Golden
 * goes through WriteBytes and ReadBytes, while DumpKey collects the text that the recursive Dump
 * appends to one string.
 */
#include "support/TestEnv.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "machine/registry.h"
#include "shared/Exception.h"
#include "base/build_paths.h"

namespace testenv {

TTempDir::TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zx-shared-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, so the path is taken from tmpl
    // only after the call succeeds.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights off the folder, which would block removing its
    // entries. The error code keeps both calls from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::wstring TTempDir::file(const std::string& name) const { return base::to_wide((path_ / name).string()); }

TMemoryRegistry::TMemoryRegistry() { machine::registry::set_current(machine::registry::Store::open_memory()); }
TMemoryRegistry::~TMemoryRegistry() { machine::registry::set_current(nullptr); }

std::string ReadBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Golden(const std::string& name, const std::string& actual) {
    // The folder comes from the build: __FILE__ may be relative to a build
    // folder when the compiler runs through a cache.
    const std::filesystem::path p = std::filesystem::path(base::build_path("SHARED_TEST_DATA")) / name;
    const char* update = std::getenv("ZX_UPDATE_GOLDEN");
    if (update && std::strcmp(update, "1") == 0) WriteBytes(p, actual);
    // A golden file that can't be opened reads as an empty string, not as an error.
    return ReadBytes(p);
}

std::wstring MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return L"(no exception)";
}

namespace {

void Dump(HKEY root, const std::u16string& path, std::string& out) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
        out += "[" + base::to_utf8(path) + "] missing\n";
        return;
    }
    out += "[" + base::to_utf8(path) + "]\n";
    char16_t name[512];
    std::vector<uint8_t> data(65536);
    for (DWORD i = 0;; ++i) {
        // RegEnumValueW overwrites both lengths with the actual ones, so they are set back to the
        // buffer capacities on each pass.
        DWORD nameLen = 512, type = 0, size = static_cast<DWORD>(data.size());
        if (RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        out += "\"" + base::to_utf8(std::u16string(name, nameLen)) + "\"=";
        char buf[16];
        if (type == REG_DWORD && size == 4) {
            uint32_t v;
            std::memcpy(&v, data.data(), 4);
            std::snprintf(buf, sizeof buf, "dword:%08x", v);
            out += buf;
        } else if (type == REG_SZ && size % 2 == 0) {
            std::u16string s(size / 2, u'\0');
            std::memcpy(s.data(), data.data(), size);
            // Drops one stored terminator: "ab" held in 6 bytes gives three units, and two remain.
            if (!s.empty() && s.back() == u'\0') s.pop_back();
            out += "\"" + base::to_utf8(s) + "\"";
        } else {
            std::snprintf(buf, sizeof buf, "hex(%x):", type);
            out += buf;
            for (DWORD b = 0; b < size; ++b) {
                // Only bytes after the first get a comma: 01 0a prints as 01,0a.
                std::snprintf(buf, sizeof buf, b ? ",%02x" : "%02x", data[b]);
                out += buf;
            }
        }
        out += "\n";
    }
    std::vector<std::u16string> subs;
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = 512;
        if (RegEnumKeyExW(k, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subs.emplace_back(name, nameLen);
    }
    // The sub-key names are already copied, so the handle is closed before recursing and nested
    // levels hold no open keys.
    RegCloseKey(k);
    for (const auto& s : subs) Dump(root, path + u"\\" + s, out);
}

}  // namespace

std::string DumpKey(HKEY root, const std::u16string& path) {
    std::string out;
    Dump(root, path, out);
    return out;
}

}  // namespace testenv
