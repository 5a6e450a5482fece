// The GUI thread's message queue joined to its Qt event loop.
//
// After attach_message_queue() on the GUI thread, whatever is posted or sent
// to the thread's queue (win32/message.h) from any thread runs on that
// thread inside its Qt event loop, nested loops (QEventLoop, QDialog::exec)
// included, in arrival order with the loop's own events: posted messages go
// through DispatchMessageW to their window's procedure, messages sent from
// other threads run and answer their sender, and WM_QUIT ends the loop with
// its exit code. A thread message (no window) is taken and goes nowhere, as
// DispatchMessageW leaves it on Windows.
#pragma once

namespace ui {

// Call on the GUI thread, after application(). Attaching twice is harmless.
void attach_message_queue();
// Stops taking messages into the Qt loop (they wait for the next pump).
void detach_message_queue();

// Runs what is pending now, messages and Qt events, and returns (the class
// library's Application->ProcessMessages). Re-entrant: a message handler
// may call it.
void process_messages();

}  // namespace ui
