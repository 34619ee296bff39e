#pragma once

// Appending to a file with the fewest system calls: one open (creating the file when it is
// missing), one status query, one write and one close. The daily log appends each line this
// way, so that another program may move or read the file between two lines.

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>

namespace km::platform {

class FileAppendError : public std::runtime_error
{
public:
    FileAppendError(const std::string &text, bool folder_missing)
        : std::runtime_error(text)
        , folder_missing_(folder_missing)
    {
    }
    // The file's folder does not exist.
    bool folder_missing() const { return folder_missing_; }

private:
    bool folder_missing_;
};

// Appends `bytes` to the file at `path` in one write; when the file was empty (just made),
// `prefix_if_empty()` goes first, in the same write. Throws FileAppendError when the file
// cannot be opened or not all bytes were written; a write cut short (a full disk) is taken
// back out of the file first.
void append_to_file(const QString &path,
                    const QByteArray &bytes,
                    const std::function<QByteArray()> &prefix_if_empty);

} // namespace km::platform
