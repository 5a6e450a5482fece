// The program's one notification-area icon and its balloons. The icon
// record is sized to the installed shell's version, determined once on the
// first call; adding and removing are retried while the shell refuses.
// GUI thread only.
#pragma once

#include <string>

#include "base/types.h"
#include "win32/message.h"

// Adds the icon with the callback message and the tip (at most 127
// characters); 20 attempts 100 ms apart. True at once when already added.
BOOL TrayIconAdd(HICON Icon, HWND Wnd, UINT CallbackMsg, const std::wstring& Tip);
// A balloon on the added icon (text 255, title 63 characters); false without
// the icon or on a shell older than 5.0.
BOOL TrayIconBalloon(const std::wstring& Title, const std::wstring& Text, DWORD InfoFlags, UINT TimeoutMs);
// Deletes the icon, 20 attempts; true when it is no longer added.
BOOL TrayIconRemove();
