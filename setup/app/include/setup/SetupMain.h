// The setup program's body.
#pragma once

#include <string>

// The box shown below the lowest Windows the setup runs on.
extern const wchar_t* const kMinWinVersionMsg;

// Windows 10 build 19041 or later: runs the main window until it closes
// (the application's result); below that the error box and 1.
int SetupMain(int argc, char** argv);
