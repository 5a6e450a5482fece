// The simulated user, the process token and its privileges.
//
// The user comes from the machine description's [user] section (every key
// optional):
//   name = User                    the account name (profile folder)
//   elevated = 1                   the programs run elevated (1) or not (0)
//   privileges = SeShutdownPrivilege, SeChangeNotifyPrivilege
//                                  the token's privileges, replacing the
//                                  default set of the elevation
// A privilege that Windows enables by default (SeChangeNotifyPrivilege,
// SeImpersonatePrivilege, SeCreateGlobalPrivilege) starts enabled, every
// other one disabled. An unknown key, a repeated key or an unknown privilege
// name is a machine::DescriptionError naming its line.
//
// Each process has one primary token; OpenProcessToken hands out handles to
// it, and AdjustTokenPrivileges changes it for the whole process. A process
// the service manager started runs as LocalSystem: its token is the
// system's (SeTcbPrivilege among the privileges enabled by default), not
// the user's; every other process has the user's token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "win32/handle.h"

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

#pragma pack(push, 4)
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
#pragma pack(pop)
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000u;

constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr ACCESS_MASK TOKEN_ADJUST_SESSIONID = 0x0100;
constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;

inline constexpr char16_t SE_SHUTDOWN_NAME[] = u"SeShutdownPrivilege";

namespace win32 {

struct SimulatedUser {
    std::u16string name = u"User";
    bool elevated = true;
    std::vector<std::u16string> privileges;  // canonical names
};

// The [user] section of the running machine's description; throws
// machine::DescriptionError for a bad one.
SimulatedUser simulated_user();

// Canonical name of a privilege (case-insensitive lookup); empty if unknown.
std::u16string privilege_name(std::u16string_view name);
// The LUID Windows assigns to a privilege; false if unknown.
bool privilege_luid(std::u16string_view name, LUID* luid);

class Token : public Object {
public:
    struct Privilege {
        LUID luid;
        DWORD attributes;
    };
    const char* type_name() const override { return "Token"; }
    virtual ~Token() = default;

    // The privileges and their attributes now.
    std::vector<Privilege> privileges() const;
    bool privilege_enabled(std::u16string_view name) const;
    bool elevated() const;
    // The LocalSystem account's token.
    bool system() const;

    struct State;
    explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// A new token of the simulated user, from the current machine description.
std::shared_ptr<Token> user_token();
// The process's primary token (made on first use: the system's or the
// user's).
std::shared_ptr<Token> process_token();
// Makes the process token afresh from the current machine description, for
// the account the process was started in (tests that change the
// description; it ends testing::run_as_system()).
void reset_process_token();

}  // namespace win32

// ProcessHandle must be GetCurrentProcess() (ERROR_NOT_SUPPORTED for
// another process).
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// lpSystemName must be null or empty (the local machine); an unknown name
// gives ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// TRUE with ERROR_SUCCESS when every privilege was adjusted, TRUE with
// ERROR_NOT_ALL_ASSIGNED when the token lacks one (the others are adjusted).
// PreviousState receives the former attributes of the privileges changed;
// a too small BufferLength fails with ERROR_INSUFFICIENT_BUFFER and changes
// nothing.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, LPDWORD ReturnLength);
