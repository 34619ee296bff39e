#pragma once

// What tells one version of a file from the next without reading it, in one status query:
// a file replaced whole (a new inode) or rewritten in place (a new time or size) gets a new
// stamp.

#include <QString>

namespace km::platform {

struct FileStamp
{
    bool exists = false;
    qint64 size = -1;
    qint64 modified_ns = 0;
    quint64 device = 0;
    quint64 inode = 0;

    bool operator==(const FileStamp &other) const
    {
        return exists == other.exists && size == other.size && modified_ns == other.modified_ns
               && device == other.device && inode == other.inode;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The stamp of the file at `path`; `exists` false (and the rest zero) when there is none.
FileStamp file_stamp(const QString &path);

} // namespace km::platform
