#pragma once

// Waiting for a file to arrive in a folder, through inotify: the benchmarks time a label from
// its request to the file that holds it (a printed page, a document in a printer's spool).

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdint>

#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

namespace km::bench {

class FileWatch
{
public:
    // Files written and closed, or moved in: what a writer that fills the file under its own
    // name leaves.
    static constexpr uint32_t WRITTEN = IN_CLOSE_WRITE | IN_MOVED_TO;
    // Also files linked in whole: QSaveFile writes an unnamed temporary file and links it under
    // its name when it is complete, which inotify reports as a creation only.
    static constexpr uint32_t WRITTEN_OR_LINKED = WRITTEN | IN_CREATE;

    explicit FileWatch(const QString &folder, uint32_t events = WRITTEN)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch(fd_, QFile::encodeName(folder).constData(), events);
    }
    ~FileWatch() { ::close(fd_); }
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;

    // True once a file whose name ends in `suffix` has arrived since the last call; false after
    // `timeout_ms`.
    bool wait_for(const char *suffix, int timeout_ms = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout_ms) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(fd_, &fds);
            timeval wait{0, 50000};
            if (select(fd_ + 1, &fds, nullptr, nullptr, &wait) <= 0) {
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t len = read(fd_, buffer, sizeof buffer);
            bool seen = false;
            for (ssize_t at = 0; at < len;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0 && QByteArray(event->name).endsWith(suffix)) {
                    seen = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (seen) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_;
};

} // namespace km::bench
