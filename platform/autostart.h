#pragma once

// Start at logon. Windows keeps a value under the per-user Run key; the freedesktop.org
// equivalent is a desktop entry in the user's autostart folder,
// "<config>/autostart/<name>.desktop", where <config> is $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config. Tests point XDG_CONFIG_HOME at a temporary folder. GUI thread; no state is
// kept.

#include <QString>

namespace km::platform {

// The caption of the settings dialog's start-at-logon box, saying what happens on this
// platform: "Запускать вместе с Windows" there, "Запускать при входе в систему" here.
QString autostart_caption();

// The user's configuration folder as described above.
QString config_home();

// The desktop entry file that stands for the autostart value `name`.
QString autostart_entry_path(const QString &name);

// The Exec= value that runs `program` with no arguments: the path in double quotes, with the
// characters the desktop-entry rules reserve inside quotes escaped, then the string-value
// escapes applied, and "%" doubled so that it is no field code.
QString desktop_exec_value(const QString &program);

// Writes (or replaces) the entry `name` that starts `program`, atomically: a reader sees the
// old file or the whole new one. Creates the autostart folder when missing. Throws
// SystemError when the folder or the file cannot be written.
void write_autostart_entry(const QString &name, const QString &program);

// Removes the entry `name`. Returns false when there was none; throws SystemError when it
// exists but cannot be removed.
bool remove_autostart_entry(const QString &name);

// Deletes the scheduled task `name` (Windows' other way to start at logon); waits for it and
// ignores its outcome. Off Windows there are no such tasks and this does nothing.
void delete_scheduled_task(const QString &name);

} // namespace km::platform
