/*
 * Turns Windows error codes into their English system messages, and supplies the heap calls that
 * go with them. FormatMessageW looks a code up through system_message, a binary search in a
 * constant table, and copies the text to the caller's buffer or to a block from LocalAlloc, which
 * the caller returns with LocalFree. There is no shared state apart from the calling thread's last
 * error, set when a call fails.
 */
#include "win32/error.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/winerror.h"
#include "win32/handle.h"

namespace win32 {
namespace {

// The texts are string literals that end in a line break, so views of them stay valid for the life
// of the process and nobody frees them.
struct Message {
    DWORD code;
    const char16_t* text;
};

// Sorted by code.
constexpr Message kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {18, u"There are no more files.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {22, u"The device does not recognize the command.\r\n"},
    {24, u"The program issued a command but the command length is incorrect.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {55, u"The specified network resource or device is no longer available.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {102, u"The semaphore is set and cannot be closed.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {121, u"The semaphore timeout period has expired.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {131, u"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {230, u"The pipe state is invalid.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {298, u"Too many posts were made to a semaphore.\r\n"},
    {299, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, u"Attempt to access invalid address.\r\n"},
    {534, u"Arithmetic result exceeded 32 bits.\r\n"},
    {535, u"There is a process on other end of the pipe.\r\n"},
    {740, u"The requested operation requires elevation.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1008, u"An attempt was made to reference a token that does not exist.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1015,
     u"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or "
     u"the system's memory image of the file is corrupted, or the file could not be recovered because the "
     u"alternate copy or log was absent or corrupted.\r\n"},
    {1016,
     u"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
     u"write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1021, u"Cannot create a stable subkey under a volatile parent key.\r\n"},
    {1056, u"An instance of the service is already running.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1062, u"The service has not been started.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1115, u"A system shutdown is in progress.\r\n"},
    {1117, u"The request could not be performed because of an I/O device error.\r\n"},
    {1164, u"The indicated device requires reinitialization due to hardware errors.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1300, u"Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1306, u"Indicates two revision levels are incompatible.\r\n"},
    {1313, u"A specified privilege does not exist.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1359, u"An internal error occurred.\r\n"},
    {1400, u"Invalid window handle.\r\n"},
    {1450, u"Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1617, u"The device has been removed.\r\n"},
    {1629, u"The data supplied is of wrong type.\r\n"},
    {1630, u"Data of this type is not supported.\r\n"},
    {1784, u"The supplied user buffer is not valid for the requested operation.\r\n"},
    {2404, u"The device is in use by an active process and cannot be disconnected.\r\n"},
    {3010, u"The requested operation is successful. Changes will not be effective until the system is "
           u"rebooted.\r\n"},
    {4319, u"The device is not ready for use.\r\n"},
};

// Strictly ascending: two entries with the same code fail as well, since the search would only
// ever find the first of them.
constexpr bool sorted() {
    // Starts at 1 because each entry is compared with the one before it.
    for (size_t i = 1; i < std::size(kMessages); ++i)
        if (kMessages[i - 1].code >= kMessages[i].code) return false;
    return true;
}
// A new entry in the wrong place stops the build. Without this the search could miss codes that
// are in the table.
static_assert(sorted());

}  // namespace

// Gives an empty view for a code without an entry. Code 0 has a text of its own, so it doesn't
// count as unknown.
std::u16string_view system_message(DWORD code) {
    // Finds the first entry whose code isn't below the wanted one. For 5 that is the entry itself;
    // for 7, which the table lacks, it is the entry for 8, and the comparison below turns that
    // into no result.
    auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                               [](const Message& m, DWORD c) { return m.code < c; });
    // The test for the end comes first: a code above the last entry, such as 5000, yields the end,
    // which must not be read.
    if (it == std::end(kMessages) || it->code != code) return {};
    // The view's length stops before the literal's terminator, so FormatMessageW has to add its
    // own.
    return it->text;
}

}  // namespace win32

// Serves system messages only; the source, the language and the arguments are ignored. Text is
// copied as it stands, so message 317 comes out with its %1 and %2. Returns the number of
// characters without the terminator, or 0 with the last error set.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize, va_list*) {
    // Flags beyond these are refused, among them those that take the text from a module or a
    // string, and the line width kept in the low byte.
    constexpr DWORD kKnown = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                             FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & ~kKnown) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view text = win32::system_message(dwMessageId);
    // No entry has an empty text, so empty can only mean that the code is unknown.
    if (text.empty()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Excludes the terminator: for code 5 the text is 17 characters and a line break of 2, so len
    // is 19 and the buffer needs 20.
    const DWORD len = static_cast<DWORD>(text.size());
    WCHAR* out = lpBuffer;
    // In this mode lpBuffer isn't a buffer but the address of a pointer, which receives the new
    // block. The block holds the larger of len + 1 and nSize: with len 19, an nSize of 0 gives 20
    // characters and one of 64 gives 64. The caller frees it with LocalFree.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // nSize is the least number of characters to allocate.
        out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (std::max(len + 1, nSize)) * sizeof(WCHAR)));
        // Leaves before the caller's pointer is written, so on failure that keeps its old value.
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<WCHAR**>(lpBuffer) = out;
    } else if (nSize <= len) {
        // An nSize equal to len is refused too, as the terminator would not fit: for 19
        // characters, 19 is too small and 20 is enough. The text is never cut short, and the
        // buffer is left untouched.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), out);
    // Within bounds in both modes, as each has made sure of at least len + 1 characters.
    out[len] = 0;
    return len;
}

// The handle is the plain address of the memory, so callers use it without locking it.
// LMEM_ZEROINIT is the only flag that changes the result; without it the contents are undefined.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // A request for 0 bytes becomes 1, because malloc and calloc may return null for 0, and
    // callers would take that for a failure.
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    // The last error is left alone on success, so a null result is the sign to read it.
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Takes blocks from LocalAlloc, including those FormatMessageW hands out. Null is allowed, since
// free ignores it. The null result means success by the Windows convention, where a failure would
// return the handle.
HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
