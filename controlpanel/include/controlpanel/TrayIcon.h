// The main form's notification-area icon: added with its callback message
// and tip, removed at the end.
#pragma once

#include "base/types.h"

// true when the icon stands.
bool TrayIconAdd(HWND Wnd, UINT CallbackMessage, const wchar_t* Tip);
void TrayIconRemove(HWND Wnd);
// The tip of the window's icon; empty when it has none.
const wchar_t* TrayIconTip(HWND Wnd);
