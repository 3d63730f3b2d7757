#pragma once

// The console control handling that cancel_on_interrupt installs on Windows.

namespace ardentis::process {

// What the handler does with one console control event: true when it takes the event as a
// cancel (and so stops the run in progress), false when it lets the event pass. For the events
// after which the system ends the process (a closed console, "End task", a shutdown) it returns
// only once the run in progress has ended, within the script's grace and a moment more. The
// tests call it directly for the events that only the system can send (a user logging off, a
// closed console).
bool handle_console_control(unsigned long event);

}  // namespace ardentis::process
