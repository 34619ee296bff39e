#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace km::platform {

namespace {

// The pending-connection queue: several browser tabs may post at once while a request is in
// hand, and a short queue would make the kernel drop their connection attempts.
constexpr int LISTEN_BACKLOG = 128;

[[noreturn]] void throw_os_error(int code)
{
    throw SocketError("[Errno " + std::to_string(code) + "] " + std::strerror(code));
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Polls `fd` for `events` together with the wake signal, restarting after interruptions.
WaitResult wait_for(int fd, short events, int timeout_ms, const WakeSignal &wake)
{
    pollfd fds[2] = {{fd, events, 0}, {wake.handle(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno);
        }
        if (fds[1].revents != 0) {
            return WaitResult::Woken;
        }
        if (ready == 0) {
            return WaitResult::TimedOut;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            throw_os_error(EBADF);
        }
        return WaitResult::Ready;
    }
}

} // namespace

WakeSignal::WakeSignal()
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0) {
        throw_os_error(errno);
    }
}

WakeSignal::~WakeSignal()
{
    close_fd(fd_);
}

void WakeSignal::raise()
{
    // The counter stays above zero (nobody reads it), so every later poll sees it at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

TcpConnection::TcpConnection(int fd)
    : fd_(fd)
{
}

TcpConnection::~TcpConnection()
{
    close_fd(fd_);
}

WaitResult TcpConnection::read_some(QByteArray &buffer, int timeout_ms, const WakeSignal &wake)
{
    for (;;) {
        char chunk[16384];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            buffer.append(chunk, static_cast<qsizetype>(got));
            return WaitResult::Ready;
        }
        if (got == 0) {
            return WaitResult::Ready;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw_os_error(errno);
        }
        const WaitResult waited = wait_for(fd_, POLLIN, timeout_ms, wake);
        if (waited != WaitResult::Ready) {
            return waited;
        }
    }
}

void TcpConnection::write_all(const QByteArray &bytes, int timeout_ms, const WakeSignal &wake)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t put =
            ::send(fd_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put >= 0) {
            sent += put;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw_os_error(errno);
        }
        const WaitResult waited = wait_for(fd_, POLLOUT, timeout_ms, wake);
        if (waited == WaitResult::TimedOut) {
            throw_os_error(ETIMEDOUT);
        }
        if (waited == WaitResult::Woken) {
            throw_os_error(ECANCELED);
        }
    }
}

void TcpConnection::finish()
{
    if (fd_ < 0) {
        return;
    }
    char chunk[16384];
    while (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
    close_fd(fd_);
}

TcpListener::TcpListener(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        throw_os_error(errno);
    }
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd_, LISTEN_BACKLOG) != 0) {
        const int code = errno;
        close_fd(fd_);
        throw_os_error(code);
    }
}

TcpListener::~TcpListener()
{
    close_fd(fd_);
}

WaitResult TcpListener::wait_for_connection(int timeout_ms, const WakeSignal &wake)
{
    return wait_for(fd_, POLLIN, timeout_ms, wake);
}

std::unique_ptr<TcpConnection> TcpListener::accept()
{
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            return std::make_unique<TcpConnection>(fd);
        }
        if (errno != EINTR) {
            return nullptr;
        }
    }
}

void TcpListener::close()
{
    close_fd(fd_);
}

} // namespace km::platform
