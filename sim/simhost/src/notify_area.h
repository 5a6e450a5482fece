// The notification area of a user's session: the icons the programs put
// there, their last balloons, and the shell's state (starting after the
// user's logon, running, or restarting until a time of the machine clock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hotkeys.h"
#include "win32/userhost.h"

namespace sim {

class NotifyArea {
public:
    using Balloon = TrayBalloon;
    using Icon = TrayIcon;
    enum class Button { left, right };
    // shell_start: the uptime (ns) from which the shell runs after the
    // logon (asked at each call; none: from the start).
    explicit NotifyArea(std::function<int64_t()> shell_start = {}) : shell_start_(std::move(shell_start)) {}

    // NIM_*: 0, ERROR_NOT_READY (the shell is not running),
    // ERROR_INVALID_PARAMETER (no such icon, or one that stands for an add).
    DWORD apply(uint64_t owner, DWORD message, const win32::IconRecord& r);
    void drop_window(uint64_t owner, uint64_t hwnd);
    void drop_owner(uint64_t owner);
    // The shell goes down now and is back after ms of machine time; its
    // icons are gone.
    void restart(uint32_t ms);
    bool running() const;
    std::vector<Icon> icons() const;  // in the order they were added
    // The callback messages of a click on the icon at index;
    // ERROR_INVALID_PARAMETER for no such icon, ERROR_NOT_READY while the
    // shell is down.
    DWORD click(size_t index, Button button, std::vector<WindowPost>* posts) const;

private:
    bool running_locked() const;
    mutable std::mutex lock_;
    std::vector<Icon> icons_;
    std::function<int64_t()> shell_start_;
    int64_t down_until_ns_ = 0;
};

}  // namespace sim
