// Folders of the simulated PC and the mapping of its paths to host paths.
//
// The simulated PC's drives live in the machine root (base/machine_root.h):
// drive X: is the host folder <root>/drive_x. A Windows path "C:\A\b.txt"
// maps to <root>/drive_c/A/b.txt, and back. Windows file names are
// case-insensitive, host names are not: each component of a Windows path
// that matches an existing host entry ignoring case (base::iequals) takes
// that entry's spelling; the rest keep the given spelling. "\" and "/" both
// separate; "." and ".." are resolved within the drive (".." at the drive
// root stays there, as on Windows).
//
// Known folders:
//   Windows        C:\Windows                 system    C:\Windows\System32
//   public docs    C:\Users\Public\Documents  program data  C:\ProgramData
//   program files  C:\Program Files
//   user profile   C:\Users\<name>, with Documents, AppData\Roaming and
//                  AppData\Local below it (<name>: [user] name of the
//                  machine description, default "User")
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"

constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;
constexpr UINT MAX_PATH = 260;

namespace win32 {

// The host path of an absolute Windows path ("X:\..." or "X:/..."); empty
// for anything else (relative, UNC, device paths).
std::filesystem::path host_path(std::u16string_view windows_path);

// The Windows path of a host path inside the machine root's drives.
std::optional<std::u16string> windows_path(const std::filesystem::path& host);

// The Windows path of a known folder (a CSIDL value without flags); empty
// for an unknown one.
std::u16string known_folder(int csidl);

}  // namespace win32

// The standard size protocol: the length without the terminator when
// uSize holds the path and its terminator, else the size needed with it.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
// pszPath holds MAX_PATH characters. CSIDL_FLAG_CREATE creates the folder
// on the host. E_INVALIDARG for an unknown folder.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
