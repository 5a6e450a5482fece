// Shared by the process calls and the environment block.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "win32/handle.h"

namespace win32 {

// The Win32 error code for a host errno value.
DWORD error_from_errno(int err);

// The variable that names a child's exit-code descriptor.
inline constexpr const char* kExitCodeFdEnv = "ZX_EXIT_CODE_FD";
// The descriptor number the child gets it on.
inline constexpr int kExitCodeFd = 3;

// The object of a handle of kind T; nullptr with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> lookup_or_fail(HANDLE h) {
    auto p = lookup_handle_as<T>(h);
    if (!p) SetLastError(ERROR_INVALID_HANDLE);
    return p;
}

// The id of the process of an OpenProcess handle; 0 for another handle.
DWORD opened_process_id(HANDLE h);

// "name=value" entries (UTF-8) of the process environment.
std::vector<std::string> environment_for_child();

}  // namespace win32
