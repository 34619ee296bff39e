#pragma once

// Facts about the machine and the process that Windows answers through the registry,
// the shell and GetSystemMetrics. Here they come from /proc, uname and the X display.
// Every function is safe to call from any thread; none keeps state.

#include <QSize>
#include <QString>

#include <optional>

namespace km::platform {

// Root folder of per-machine program data: $PROGRAMDATA when set, else $XDG_DATA_HOME,
// else ~/.local/share.
QString data_root();

// Opens the data folder to the local Users group once. Off Windows there is nothing to
// grant (the folder stays private to its user), so this does nothing.
void grant_users_modify(const QString &folder);

// The folder that holds the running executable.
QString executable_dir();

// The processor name as the system stores it (HKLM ...\CentralProcessor\0 on Windows,
// "model name" of /proc/cpuinfo here), raw: nothing trimmed. Empty optional on failure.
std::optional<QString> stored_processor_name();

// The platform's own processor description (may be empty); the fallback of the above.
QString processor_description();

// Whether the process runs with administrator rights; empty optional when the query fails.
std::optional<bool> is_user_admin();

// Size of the primary display in physical pixels; empty optional when there is no display.
// Any thread, also before the application object exists.
std::optional<QSize> primary_screen_size();

// The system's logical DPI (GetDpiForSystem; here the primary screen's logical DPI) and the
// primary screen's device pixel ratio. GUI thread only: empty on any other thread or without
// a screen.
std::optional<int> system_dpi();
std::optional<double> primary_screen_pixel_ratio();

// Total physical memory in bytes; empty optional when the query fails.
std::optional<quint64> total_physical_memory();

// System identification: name, release, version (uname's sysname, release and version).
struct OsIdentity
{
    QString system;
    QString release;
    QString version;
};
OsIdentity os_identity();

} // namespace km::platform
