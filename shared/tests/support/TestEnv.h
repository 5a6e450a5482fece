// Test environment of the shared units: a private folder, an in-memory
// registry, golden files and registry dumps.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "win32/registry.h"

namespace testenv {

// A new empty folder, removed with the object.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    const std::filesystem::path& path() const { return path_; }
    std::wstring file(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Makes an in-memory store the machine registry for the object's life.
class TMemoryRegistry {
public:
    TMemoryRegistry();
    ~TMemoryRegistry();
};

std::string ReadBytes(const std::filesystem::path& p);
void WriteBytes(const std::filesystem::path& p, const std::string& bytes);

// The golden file shared/tests/data/<name>. With ZX_UPDATE_GOLDEN=1 the
// actual bytes are written there first.
std::string Golden(const std::string& name, const std::string& actual);

// The message of the Exception that f raises ("(no exception)" when none).
std::wstring MessageOf(const std::function<void()>& f);

// The key below root and everything under it, in the form of a registry
// export (UTF-8): "[path]" then '"name"=dword:0000002a' / '"name"="text"' /
// '"name"=hex(t):..' lines, sub-keys in enumeration order.
std::string DumpKey(HKEY root, const std::u16string& path);

}  // namespace testenv
