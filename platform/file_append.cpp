#include "platform/file_append.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::platform {

void append_to_file(const QString &path,
                    const QByteArray &bytes,
                    const std::function<QByteArray()> &prefix_if_empty)
{
    const QByteArray name = path.toLocal8Bit();
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int code = errno;
        throw FileAppendError(std::strerror(code), code == ENOENT);
    }
    // The end of the file is where the append goes: its size (a seek, much cheaper than a
    // status query here). -1 when the file cannot seek; it then gets no header.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size == 0) {
        // A file just made is its user's alone whatever the umask: it holds every number and
        // barcode of the day.
        [[maybe_unused]] const int narrowed = ::fchmod(fd, 0600);
    }
    QByteArray out;
    if (size == 0 && prefix_if_empty) {
        out = prefix_if_empty() + bytes;
    }
    const QByteArray &all = out.isEmpty() ? bytes : out;
    ssize_t written = 0;
    do {
        written = ::write(fd, all.constData(), static_cast<size_t>(all.size()));
    } while (written < 0 && errno == EINTR);
    const int code = written < 0 ? errno : ENOSPC;
    if (written > 0 && written != all.size() && size >= 0) {
        // A full disk took part of it: cut the file back, so that no line is left half written.
        [[maybe_unused]] const int cut = ::ftruncate(fd, size);
    }
    const bool closed = ::close(fd) == 0;
    if (written != all.size()) {
        throw FileAppendError(std::strerror(code), false);
    }
    if (!closed) {
        throw FileAppendError(std::strerror(errno), false);
    }
}

} // namespace km::platform
