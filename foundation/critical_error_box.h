#pragma once

// The critical box of the last-chance exception handler, the logger's reporter at the GUI edge.

namespace km {

// Makes the logger's last-chance handler show its message in a critical box: on the GUI thread
// at once (modal), from any other thread posted to the GUI thread and shown without blocking
// the caller. Without an application object nothing is shown.
void install_critical_error_box();

} // namespace km
