// The message box for a card whose start failed with a driver start-up
// error code.
#pragma once

#include <string>

// The product line's name, which stands for the driver, product or card
// name in the messages' texts and captions.
inline constexpr wchar_t kHwInitProductName[] = L"Dravik Vantor I";

// Shows the message for the code (no owner window, the error icon, brought
// to the foreground) and answers true; shows nothing and answers false for
// 1, 0 and -38.
bool ShowHwInitError(const std::wstring& CardName, int Code);
