// Disk files through CreateFileW, ReadFile, WriteFile, GetFileSizeEx and
// SetFilePointerEx.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/machine_root.h"
#include "base/text.h"
#include "win32/file.h"
#include "win32/synch.h"

namespace fs = std::filesystem;

namespace {

class DiskFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = base::machine_root() / "drive_c" / "files";
        fs::create_directories(dir_);
        std::ofstream(dir_ / "ten.bin", std::ios::binary) << "0123456789";
    }

    static std::u16string host(const fs::path& p) { return base::to_u16(p.string()); }

    fs::path dir_;
};

TEST_F(DiskFiles, OpenAnswersAsWindowsDoes) {
    struct Case {
        const char16_t* name;  // nullptr: the folder itself
        DWORD access, disposition;
        DWORD error;  // the last error after the call
        bool opens;
    };
    const Case cases[] = {
        {u"C:\\files\\ten.bin", GENERIC_READ, OPEN_EXISTING, ERROR_SUCCESS, true},
        {u"\\\\?\\C:\\files\\ten.bin", GENERIC_READ, OPEN_EXISTING, ERROR_SUCCESS, true},
        {u"C:\\files\\none.bin", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false},
        {u"C:\\nofolder\\none.bin", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, false},
        {u"C:\\files", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, false},
        {u"C:\\files\\ten.bin", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS, false},
        {u"C:\\files\\ten.bin", GENERIC_READ, OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true},
        {u"C:\\files\\new.bin", GENERIC_WRITE, OPEN_ALWAYS, ERROR_SUCCESS, true},
        {u"C:\\files\\ten.bin", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::to_utf8(std::u16string(c.name)) + " disposition " + std::to_string(c.disposition));
        SetLastError(12345);
        HANDLE h = CreateFileW(c.name, c.access, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // A host path names the host file; overlapped disk I/O is not offered.
    HANDLE h = CreateFileW(host(dir_ / "ten.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(CreateFileW(u"C:\\files\\ten.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(DiskFiles, ReadSeekAndSize) {
    HANDLE h = CreateFileW(u"C:\\files\\ten.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);

    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "0123");
    LARGE_INTEGER to{}, at{};
    to.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, 8);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "89");
    // At the end a synchronous read succeeds with nothing.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u);

    // An OVERLAPPED on a synchronous handle gives the offset.
    OVERLAPPED ov{};
    ov.Offset = 5;
    ASSERT_TRUE(ReadFile(h, buf, 3, &got, &ov));
    EXPECT_EQ(std::string(buf, got), "567");
    EXPECT_EQ(ov.InternalHigh, 3u);
    ov.Offset = 10;
    EXPECT_FALSE(ReadFile(h, buf, 3, &got, &ov));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFile(h, buf, 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WriteFile(h, buf, 1, &got, nullptr));  // opened for reading
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetFileSizeEx(event, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(DiskFiles, WrittenBytesReadBack) {
    HANDLE h = CreateFileW(u"C:\\files\\out.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    CloseHandle(h);
    std::ifstream in(dir_ / "out.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdef");
    // CREATE_ALWAYS empties an existing file.
    h = CreateFileW(u"C:\\files\\out.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(fs::file_size(dir_ / "out.bin"), 0u);
}

}  // namespace
