#include "platform/child_process.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char **environ; // NOLINT: the C library's, for posix_spawn

namespace km::platform {

ChildProcess::ChildProcess()
{
    // Precise: a coarse timer may fire up to 5 % early, which would cut a wait short.
    for (QTimer *timer : {&overall_timer_, &silence_timer_}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&overall_timer_, &QTimer::timeout, this, [this] { on_deadline(Deadline::Overall); });
    connect(&silence_timer_, &QTimer::timeout, this, [this] { on_deadline(Deadline::Silence); });
}

ChildProcess::~ChildProcess() = default;

void ChildProcess::set_deadlines(int overall_ms, int silence_ms)
{
    stop_deadlines();
    if (overall_ms > 0) {
        overall_timer_.start(overall_ms);
    }
    if (silence_ms > 0) {
        silence_timer_.setInterval(silence_ms);
        silence_timer_.start();
    }
    silence_on_ = silence_ms > 0;
}

void ChildProcess::note_received()
{
    if (silence_on_) {
        silence_timer_.start();
    }
    emit received();
}

void ChildProcess::stop_deadlines()
{
    overall_timer_.stop();
    silence_timer_.stop();
    silence_on_ = false;
}

void ChildProcess::on_deadline(Deadline which)
{
    // The program may have been busy while the child went on, or slow to take what came:
    // then the silence is the program's own.
    if (which == Deadline::Silence && read_now()) {
        silence_timer_.start();
        return;
    }
    emit deadline_passed(which);
}

namespace {

QString system_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What arrived and waits untaken before reading pauses.
constexpr qsizetype RECEIVE_LIMIT = 256 * 1024;
// How long a child that closed its end or sent its last message may take to exit by itself.
constexpr int EXIT_GRACE_MS = 2000;

ChildExit exit_of(int status)
{
    if (WIFSIGNALED(status)) {
        return {ChildExit::Kind::Signalled, WTERMSIG(status)};
    }
    if (WIFEXITED(status)) {
        return {ChildExit::Kind::Exited, WEXITSTATUS(status)};
    }
    return {};
}

class SystemChildProcess final : public ChildProcess
{
public:
    SystemChildProcess(int fd, pid_t pid)
        : fd_(fd)
        , pid_(pid)
        , read_notifier_(fd, QSocketNotifier::Read)
        , write_notifier_(fd, QSocketNotifier::Write)
    {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        write_notifier_.setEnabled(false);
        connect(&read_notifier_, &QSocketNotifier::activated, this, [this] { read_now(); });
        connect(&write_notifier_, &QSocketNotifier::activated, this, [this] { write_some(); });
    }
    ~SystemChildProcess() override { finish(true); }
    Q_DISABLE_COPY_MOVE(SystemChildProcess)

    void send(const QByteArray &data) override
    {
        if (fd_ < 0 || write_failed_) {
            return;
        }
        outgoing_ += data;
        write_some();
    }

    QByteArray take_received() override
    {
        QByteArray out;
        out.swap(incoming_);
        if (fd_ >= 0 && !closed_) {
            read_notifier_.setEnabled(true);
        }
        return out;
    }

    bool closed() const override { return closed_; }

    bool read_now() override
    {
        if (fd_ < 0 || closed_) {
            return false;
        }
        bool got = false;
        char buffer[64 * 1024];
        while (incoming_.size() < RECEIVE_LIMIT) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                incoming_.append(buffer, n);
                got = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            closed_ = true; // the child closed its end (or the socket failed)
            got = true;
            break;
        }
        read_notifier_.setEnabled(!closed_ && incoming_.size() < RECEIVE_LIMIT);
        if (got) {
            note_received();
        }
        return got || !incoming_.isEmpty();
    }

    ChildExit finish(bool kill) override
    {
        stop_deadlines();
        if (pid_ > 0) {
            exit_ = reap(kill);
            pid_ = 0;
        }
        if (fd_ >= 0) {
            read_notifier_.setEnabled(false);
            write_notifier_.setEnabled(false);
            ::close(fd_);
            fd_ = -1;
        }
        return exit_;
    }

private:
    void write_some()
    {
        while (!outgoing_.isEmpty()) {
            const ssize_t n =
                ::send(fd_, outgoing_.constData(), size_t(outgoing_.size()), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n <= 0) {
                // The child is gone; its end shows on the reading side.
                write_failed_ = true;
                outgoing_.clear();
                break;
            }
            outgoing_.remove(0, n);
        }
        write_notifier_.setEnabled(!outgoing_.isEmpty());
    }

    // After a kill the end is near; otherwise the child gets a moment to exit by itself.
    ChildExit reap(bool kill)
    {
        if (kill) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        for (int waited_ms = 0; !kill; waited_ms += 5) {
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                return exit_of(status);
            }
            if (got < 0 && errno != EINTR) {
                return {};
            }
            if (waited_ms >= EXIT_GRACE_MS) {
                ::kill(pid_, SIGKILL);
                break;
            }
            const timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        return got == pid_ ? exit_of(status) : ChildExit{};
    }

    int fd_;
    pid_t pid_;
    QSocketNotifier read_notifier_;
    QSocketNotifier write_notifier_;
    QByteArray outgoing_;
    QByteArray incoming_;
    bool closed_ = false;
    bool write_failed_ = false;
    ChildExit exit_;
};

} // namespace

std::unique_ptr<ChildProcess> start_child_process(const QString &program,
                                                  ChildStartFailure *failure)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        *failure = {true, system_text(errno)};
        return nullptr;
    }
    const int parent_end = fds[0];
    const int child_end = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, CHILD_CHANNEL);
    posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_CHANNEL + 1);
    // A fresh signal state: the caller's thread may block signals, and an ignored SIGPIPE would
    // outlive the exec.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = program.toLocal8Bit();
    QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    char *argv[] = {name.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, path.constData(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_end);
    if (failed != 0) {
        ::close(parent_end);
        *failure = {false, system_text(failed)};
        return nullptr;
    }
    return std::make_unique<SystemChildProcess>(parent_end, pid);
}

void SimulatedChildProcess::send(const QByteArray &data)
{
    if (!record_->finished) {
        record_->sent += data;
    }
}

QByteArray SimulatedChildProcess::take_received()
{
    QByteArray out;
    out.swap(pending_);
    return out;
}

bool SimulatedChildProcess::closed() const
{
    return closed_;
}

bool SimulatedChildProcess::read_now()
{
    return !pending_.isEmpty();
}

ChildExit SimulatedChildProcess::finish(bool kill)
{
    stop_deadlines();
    if (!record_->finished) {
        record_->finished = true;
        record_->killed = kill && !closed_;
        if (record_->killed) {
            exit_ = {ChildExit::Kind::Signalled, SIGKILL};
        }
    }
    return exit_;
}

void SimulatedChildProcess::child_writes(const QByteArray &data)
{
    if (!record_->finished && !closed_) {
        pending_ += data;
        note_received();
    }
}

void SimulatedChildProcess::child_closes(ChildExit how)
{
    if (!record_->finished && !closed_) {
        closed_ = true;
        exit_ = how;
        note_received();
    }
}

namespace child_side {

void end_with_parent()
{
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

namespace {

// Repeats `step` (one read or write at an offset, as the system call returns) until `size`
// bytes have gone through; false at the end of the stream or on a failure.
template<typename Step> bool whole(qsizetype size, Step step)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

bool read_channel(char *data, qsizetype size)
{
    return whole(size, [data, size](qsizetype done) {
        return ::read(CHILD_CHANNEL, data + done, size_t(size - done));
    });
}

bool write_channel(const QByteArray &data)
{
    return whole(data.size(), [&data](qsizetype done) {
        return ::write(CHILD_CHANNEL, data.constData() + done, size_t(data.size() - done));
    });
}

void quick_exit(int code)
{
    _exit(code);
}

} // namespace child_side

} // namespace km::platform
