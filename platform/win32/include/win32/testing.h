// Test support: code of a service run inside a test process.
#pragma once

namespace win32::testing {

// Gives this process the system's token (as the service manager's start
// does) until the next reset_process_token().
void run_as_system();

}  // namespace win32::testing
