#include <memory>

#include "base/winerror.h"
#include "win32/userhost.h"

namespace win32 {

namespace {

class RemoteUserHost final : public UserHost {
public:
    explicit RemoteUserHost(std::filesystem::path root) : root_(std::move(root)) {}
    DWORD register_hotkey(HWND, DWORD, int, UINT, UINT) override { return ERROR_DEVICE_NOT_CONNECTED; }
    DWORD unregister_hotkey(HWND, DWORD, int) override { return ERROR_DEVICE_NOT_CONNECTED; }
    DWORD add_atom(std::u16string_view, ATOM*) override { return ERROR_DEVICE_NOT_CONNECTED; }
    DWORD find_atom(std::u16string_view, ATOM*) override { return ERROR_DEVICE_NOT_CONNECTED; }
    DWORD delete_atom(ATOM) override { return ERROR_DEVICE_NOT_CONNECTED; }
    DWORD atom_name(ATOM, std::u16string*) override { return ERROR_DEVICE_NOT_CONNECTED; }
    DWORD notify_icon(DWORD, const IconRecord&) override { return ERROR_DEVICE_NOT_CONNECTED; }
    void window_destroyed(HWND) override {}

private:
    std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<UserHost> make_remote_user_host(const std::filesystem::path& root) {
    return std::make_shared<RemoteUserHost>(root);
}

}  // namespace win32
