#pragma once

// Start-up services that act on the operating system. GUI thread (set_autostart) or the main
// thread before any other thread exists (set_high_priority). Both report only through the log.

namespace km {

// The name of the autostart entry (and of the scheduled task that is only ever deleted).
inline constexpr const char *AUTOSTART_ENTRY_NAME = "KemriPro";

// Makes the program start at logon (enable) or stops that. Failures are logged as
// "Ошибка настройки автозапуска в реестре: ..." and never reach the caller; removing an entry
// that does not exist is silent.
void set_autostart(bool enable = true);

// Raises the process one step above normal priority. The outcome goes to standard output and
// the log; a refusal is never fatal.
void set_high_priority();

} // namespace km
