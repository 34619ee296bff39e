#pragma once

// What the program keeps in its data folder (the settings, the day's logs with every number
// and barcode, the printed pages, the caches) is its user's alone: folders 0700, files 0600,
// whatever the umask. Qt and the C library create folders 0777 and files 0666 less the umask,
// so the program's writers create through these.

#include <QString>

#include <optional>

class QFileDevice;

namespace km::platform {

// Makes the folder with any missing parents, each of them 0700 exactly; a folder that is
// there is left as it is. True when `path` is a folder afterwards.
bool make_private_folder(const QString &path);

// Narrows the file that `file` has just opened for writing to 0600: a QSaveFile's temporary
// file, which its commit renames into place with that mode. False when the mode cannot be
// set (the file's error says why).
bool make_private(QFileDevice &file);

// Creates the file at `path` empty with 0600 when there is none; a file that is there, or one
// that cannot be made, is left to the writer that follows. Serves the settings file: QSettings
// writes it through a temporary file that takes the mode of the file it replaces.
void make_private_file(const QString &path);

// Narrows a folder of the user's own that others may enter, read or write (any group or other
// permission) to 0700. Gives the mode it had when it was narrowed; nothing when there was
// nothing to do or it could not be done (not there, not a folder, not the user's).
std::optional<unsigned> narrow_folder(const QString &path);

} // namespace km::platform
