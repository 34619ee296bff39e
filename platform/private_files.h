#pragma once

// Files that only this user may touch, handled so that nobody else can swap them in between:
// the updater downloads its installer into a folder of its own, checks the file's signature and
// starts what it checked. Nothing here follows a link where a file or folder is expected.
//
// Every refusal of the system throws PrivateFileError, whose what() is the system's own
// message (as strerror gives it) and code() its number; the caller says what failed. The data
// folder's writers (at the end) report by their result instead: they fall back as they did.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

class QFileDevice;

namespace km::platform {

class PrivateFileError : public std::runtime_error
{
public:
    explicit PrivateFileError(int code);
    int code() const { return code_; }

private:
    int code_;
};

// The id of the user this process runs as (files it makes are this user's).
quint64 current_user_id();

// Whether this process may make files in the folder at `path` and enter it.
bool folder_is_writable(const QString &path);

// Makes the folder `path` with access for its owner only; a folder (or anything else)
// already there is left as it is.
void make_private_folder(const QString &path);

// Whether `path` itself (not a link's target) is a folder of this user that nobody else may
// read, write or enter.
bool is_private_folder(const QString &path);

// Removes the file at `path` (a link there, not its target); a missing file is no error.
void remove_file(const QString &path);

// A read-only view of a whole file's bytes.
class FileMapping
{
public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(FileMapping &&other) noexcept;
    FileMapping &operator=(FileMapping &&other) noexcept;
    FileMapping(const FileMapping &) = delete;
    FileMapping &operator=(const FileMapping &) = delete;

    const unsigned char *data() const { return static_cast<const unsigned char *>(data_); }
    qint64 size() const { return size_; }

private:
    friend class PrivateFile;
    FileMapping(const void *data, qint64 size);

    const void *data_ = nullptr;
    qint64 size_ = 0;
};

// An open file of this user, closed when it goes.
class PrivateFile
{
public:
    // A file made new at `path`, for writing, executable by its owner only. Refused when
    // anything is at `path` already, a link included.
    static PrivateFile create_new(const QString &path);
    // The file at `path` for reading; refused when `path` is a link.
    static PrivateFile open_existing(const QString &path);

    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(PrivateFile &&other) noexcept;
    PrivateFile &operator=(PrivateFile &&other) noexcept;
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;

    bool is_open() const { return handle_ >= 0; }
    // Writes all of `bytes`, however many pieces the system takes them in.
    void write(const QByteArray &bytes);
    // Closes the file; throws when the system reports a write that failed late. Closed
    // afterwards either way.
    void close();
    // The file's size when it is a regular file; -1 when it is not one or cannot be read.
    qint64 regular_file_size() const;
    // The first `size` bytes of the file, mapped read-only.
    FileMapping map(qint64 size) const;

private:
    explicit PrivateFile(int handle)
        : handle_(handle)
    {
    }
    int handle_ = -1;
};

// What the program keeps in its data folder (the settings, the day's logs with every number
// and barcode, the printed pages, the caches) is its user's alone: folders 0700, files 0600,
// whatever the umask. Qt and the C library create folders 0777 and files 0666 less the umask,
// so the program's writers create through these.
//
// Makes the folder with any missing parents, each of them 0700 exactly; a folder that is
// there is left as it is. True when `path` is a folder afterwards.
bool make_private_folders(const QString &path);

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
