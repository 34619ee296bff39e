#pragma once

// The data folder and the files that ship next to the executable.

#include "foundation/path_func.h"

#include <QString>

#include <memory>

class QSettings;

namespace km {

// Makes the path function of the data folder `app_folder_name` under the data root.
// Every call of the function (re)creates the folder when it is missing (its user's alone,
// 0700), falling back to the executable's folder for that call when it cannot; its first call
// grants the local Users group access once (a no-op off Windows). Creating it touches nothing
// on disk.
PathFunc create_app_path_getter(const QString &app_folder_name);

// The executable's folder joined with `relative_path`; checks nothing.
QString resource_path(const QString &relative_path);

// Stores the path function used by get_app_path.
void init_utils(PathFunc get_path_func);

// The stored path function's answer for `filename`, or `filename` itself before init_utils.
QString get_app_path(const QString &filename = QString());

// `path`, a settings file, made an empty file of the user's alone (0600) when it is missing:
// QSettings writes through a temporary file that takes the mode of the file it replaces, and
// a new one would be open to others as far as the umask lets it.
QString private_settings_file(const QString &path);

// A settings object on settings.ini of the data folder, INI format, opened afresh.
std::unique_ptr<QSettings> open_settings();
// The same for a writer: settings.ini is made private first when it is missing (reading
// alone leaves a missing file missing).
std::unique_ptr<QSettings> open_settings_to_write();

// Narrows the data folder to its user (0700) when others may reach it, as earlier versions
// left it; logs that it did. Once, at start, when the logger is ready.
void keep_data_folder_private();

// Resets settings.ini when its layout stamp differs from `expected_version`, keeping the
// operator's nickname and the pickup point's identity.
void verify_settings_version(const QString &expected_version);

} // namespace km
