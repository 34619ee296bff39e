#pragma once

// The data folder and the files that ship next to the executable.

#include "foundation/path_func.h"

#include <QString>

#include <memory>

class QSettings;

namespace km {

// Makes the path function of the data folder `app_folder_name` under the data root.
// Every call of the function (re)creates the folder when it is missing, falling back to the
// executable's folder for that call when it cannot; its first call grants the local Users
// group access once (a no-op off Windows). Creating it touches nothing on disk.
PathFunc create_app_path_getter(const QString &app_folder_name);

// The executable's folder joined with `relative_path`; checks nothing.
QString resource_path(const QString &relative_path);

// Stores the path function used by get_app_path.
void init_utils(PathFunc get_path_func);

// The stored path function's answer for `filename`, or `filename` itself before init_utils.
QString get_app_path(const QString &filename = QString());

// A settings object on settings.ini of the data folder, INI format, opened afresh.
std::unique_ptr<QSettings> open_settings();

// Resets settings.ini when its layout stamp differs from `expected_version`, keeping the
// operator's nickname and the pickup point's identity.
void verify_settings_version(const QString &expected_version);

} // namespace km
