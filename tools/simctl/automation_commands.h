// simctl's window commands: the running programs' windows driven through
// simhost's UI automation relay.
#pragma once

#include <string>

namespace simctl {

// True for the commands served here.
bool is_window_command(const std::string& cmd);
// Runs one (argv[1] is the command); simctl's exit codes: 0 done, 1 the
// step does not apply (no such window, widget or menu item, a program that
// does not answer), 2 usage or no simhost serving the machine.
int window_command(int argc, char** argv);
// The usage lines of the window commands.
const char* window_usage();

}  // namespace simctl
