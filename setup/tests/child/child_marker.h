// The file the test child's "pid-sleep" mode creates once its line is out.
#pragma once

#include <string>

inline std::string printed_marker(long pid) { return "/tmp/setup_test_child." + std::to_string(pid) + ".printed"; }
