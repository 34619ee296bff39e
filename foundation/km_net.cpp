// The program's side of each request: it starts a network process (kmzd-net), hands it the
// request and reads back the answer's head, its body in pieces and the end or the error.

#include "foundation/km_net.h"

#include "foundation/net_wire.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ; // NOLINT: the C library's, for posix_spawn

#ifndef KM_NET_HELPER_PATH
#define KM_NET_HELPER_PATH ""
#endif

namespace km::net {

namespace {

const char *const HELPER_NAME = "kmzd-net";
// What one wake-up reads at most before the pieces are handed on.
constexpr qsizetype READ_PER_WAKE = 256 * 1024;

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Beside the running program (as it is shipped), else where the build put it: the tests'
// executables live elsewhere in the build tree.
const QString &helper_path()
{
    static const QString path = [] {
        const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        const QString beside =
            QFileInfo(exe).absolutePath() + QLatin1Char('/') + QLatin1String(HELPER_NAME);
        if (!exe.isEmpty() && QFileInfo(beside).isExecutable()) {
            return beside;
        }
        return QString::fromLocal8Bit(KM_NET_HELPER_PATH);
    }();
    return path;
}

// One network process and the program's end of its socket. The process is reaped when this
// ends; killed first unless it ended by itself after its last frame.
class Helper final
{
public:
    Helper()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw NetError(ErrorKind::Network,
                           QStringLiteral("не удалось открыть канал к сетевому процессу: ")
                               + errno_text(errno));
        }
        fd_ = fds[0];
        const int child_end = fds[1];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_end, wire::CHANNEL_FD);
        posix_spawn_file_actions_addclosefrom_np(&actions, wire::CHANNEL_FD + 1);
        // A fresh signal state: the caller's thread may block signals, and an ignored SIGPIPE
        // would outlive the exec.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const QByteArray path = helper_path().toLocal8Bit();
        char name[] = "kmzd-net";
        char *argv[] = {name, nullptr};
        const int failed =
            posix_spawn(&pid_, path.constData(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(child_end);
        if (failed != 0) {
            ::close(fd_);
            fd_ = -1;
            pid_ = 0;
            throw NetError(ErrorKind::Network,
                           QStringLiteral("не удалось запустить сетевой процесс ")
                               + QString::fromLocal8Bit(path) + QStringLiteral(": ")
                               + errno_text(failed));
        }
    }
    ~Helper() { end(true); }
    Q_DISABLE_COPY_MOVE(Helper)

    int fd() const { return fd_; }

    // The request, whole, before anything is read back: the process reads it all first.
    void send_all(const QByteArray &data)
    {
        qsizetype sent = 0;
        while (sent < data.size()) {
            const ssize_t n =
                ::send(fd_, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw NetError(ErrorKind::Network, ended_text());
            }
            sent += n;
        }
        const int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }

    // Why the process stopped without an answer: it is reaped here.
    QString ended_text()
    {
        const int status = reap(false);
        QString why;
        if (status < 0) {
            why = QStringLiteral("причина неизвестна");
        } else if (WIFSIGNALED(status)) {
            why = QStringLiteral("сигнал ") + QString::number(WTERMSIG(status));
        } else {
            why = QStringLiteral("код ") + QString::number(WEXITSTATUS(status));
        }
        return QStringLiteral("сетевой процесс завершился, не дав ответа (") + why
               + QStringLiteral(")");
    }

    // After the last frame the process ends by itself; otherwise it is killed.
    void end(bool kill)
    {
        reap(kill);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // The process's wait status, -1 when it was reaped before or cannot be.
    int reap(bool kill)
    {
        if (pid_ <= 0) {
            return -1;
        }
        if (kill) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        pid_ = 0;
        return got > 0 ? status : -1;
    }

    int fd_ = -1;
    pid_t pid_ = 0;
};

// Reads the process's frames in a local event loop and hands the head and the pieces to the
// caller as they come.
class Exchange final
{
public:
    Exchange(Helper &helper, const RequestOptions &options, bool streaming)
        : helper_(helper)
        , options_(options)
        , streaming_(streaming)
        , notifier_(helper.fd(), QSocketNotifier::Read)
    {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &loop_,
                         [this] { on_readable(); });
        if (options.abort) {
            abort_poll_.setInterval(50);
            QObject::connect(&abort_poll_, &QTimer::timeout, &loop_, [this] {
                if (options_.abort->load()) {
                    finish(std::make_exception_ptr(
                        NetError(ErrorKind::Aborted, QStringLiteral("запрос прерван"))));
                }
            });
            abort_poll_.start();
        }
    }
    Q_DISABLE_COPY_MOVE(Exchange)

    Response run()
    {
        on_readable();
        if (!finished_) {
            loop_.exec(QEventLoop::ExcludeUserInputEvents);
        }
        notifier_.setEnabled(false);
        abort_poll_.stop();
        helper_.end(failure_ != nullptr);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (!streaming_) {
            result_.body = std::move(body_);
        }
        return std::move(result_);
    }

private:
    void finish(std::exception_ptr failure)
    {
        if (!finished_) {
            finished_ = true;
            failure_ = std::move(failure);
            loop_.quit();
        }
    }

    void on_readable()
    {
        if (finished_) {
            return;
        }
        if (delivering_) {
            // The receiver is processing events; the pieces wait until it returns.
            notifier_.setEnabled(false);
            return;
        }
        char buffer[64 * 1024];
        qsizetype taken = 0;
        while (taken < READ_PER_WAKE) {
            const ssize_t n = ::recv(helper_.fd(), buffer, sizeof buffer, 0);
            if (n > 0) {
                reader_.append(buffer, n);
                taken += n;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            ended_ = true; // the process closed its end (or the socket failed)
            break;
        }
        deliver();
    }

    void deliver()
    {
        delivering_ = true;
        try {
            while (!finished_) {
                auto next = reader_.next();
                if (!next) {
                    break;
                }
                switch (next->first) {
                case wire::FrameType::Head:
                    if (options_.on_head) {
                        options_.on_head(wire::decode_head(next->second));
                    }
                    break;
                case wire::FrameType::Data:
                    if (!streaming_) {
                        body_ += next->second;
                    } else if (options_.on_data) {
                        options_.on_data(next->second);
                    }
                    break;
                case wire::FrameType::End:
                    result_ = wire::decode_head(next->second);
                    finish(nullptr);
                    break;
                case wire::FrameType::Error:
                    finish(std::make_exception_ptr(wire::decode_error(next->second)));
                    break;
                }
            }
            if (!finished_ && ended_) {
                finish(std::make_exception_ptr(NetError(ErrorKind::Network, helper_.ended_text())));
            }
        } catch (...) {
            finish(std::current_exception());
        }
        delivering_ = false;
        if (!finished_) {
            notifier_.setEnabled(true);
        }
    }

    Helper &helper_;
    const RequestOptions &options_;
    const bool streaming_;
    QEventLoop loop_;
    QSocketNotifier notifier_;
    QTimer abort_poll_;
    wire::FrameReader reader_;
    Response result_;
    QByteArray body_;
    std::exception_ptr failure_;
    bool finished_ = false;
    bool ended_ = false;
    bool delivering_ = false;
};

Response perform(const QUrl &url,
                 const QByteArray &method,
                 const QByteArray &payload,
                 const QByteArray &content_type,
                 const RequestOptions &options)
{
    wire::check_first_url(url, options.redirects);
    if (options.abort && options.abort->load()) {
        throw NetError(ErrorKind::Aborted, QStringLiteral("запрос прерван"));
    }
    const bool streaming = options.on_head || options.on_data;
    // An answer kept whole comes in large pieces; a streamed one in the caller's.
    wire::Request request{method, url, payload, content_type, options};
    request.options.abort = nullptr;
    request.options.on_head = nullptr;
    request.options.on_data = nullptr;
    request.options.piece_size = streaming ? qMax(1, options.piece_size) : 64 * 1024;

    Helper helper;
    helper.send_all(wire::request_frame(request));
    Exchange exchange(helper, options, streaming);
    return exchange.run();
}

} // namespace

Response get(const QUrl &url, const RequestOptions &options)
{
    return perform(url, "GET", QByteArray(), QByteArray(), options);
}

Response post_form(const QUrl &url, const QList<FormPart> &parts, const RequestOptions &options)
{
    const QByteArray boundary = random_boundary();
    return perform(url, "POST", multipart_body(parts, boundary),
                   "multipart/form-data; boundary=" + boundary, options);
}

} // namespace km::net
