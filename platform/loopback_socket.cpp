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

#include <vector>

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
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
}

void wait_any(Watch *watches, int count, int timeout_ms)
{
    // The intake watches at most a few dozen descriptors; a small array on the stack would do,
    // but the count is the caller's, so the poll set follows it.
    std::vector<pollfd> fds(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        short events = 0;
        if (watches[i].read) {
            events |= POLLIN;
        }
        if (watches[i].write) {
            events |= POLLOUT;
        }
        fds[static_cast<size_t>(i)] = {watches[i].handle, events, 0};
    }
    int ready = 0;
    do {
        ready = ::poll(fds.data(), static_cast<nfds_t>(count), timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        throw_os_error(errno);
    }
    for (int i = 0; i < count; ++i) {
        const short got = fds[static_cast<size_t>(i)].revents;
        if ((got & POLLNVAL) != 0) {
            throw_os_error(EBADF);
        }
        watches[i].readable = (got & (POLLIN | POLLHUP | POLLERR)) != 0 && watches[i].read;
        watches[i].writable = (got & (POLLOUT | POLLHUP | POLLERR)) != 0 && watches[i].write;
    }
}

TcpConnection::TcpConnection(int fd)
    : fd_(fd)
{
}

TcpConnection::~TcpConnection()
{
    close_fd(fd_);
}

TcpConnection::Read TcpConnection::read_available(QByteArray &buffer)
{
    for (;;) {
        char chunk[16384];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            buffer.append(chunk, static_cast<qsizetype>(got));
            return Read::Data;
        }
        if (got == 0) {
            return Read::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Read::Nothing;
        }
        throw_os_error(errno);
    }
}

qsizetype TcpConnection::write_available(const QByteArray &bytes, qsizetype offset)
{
    while (offset < bytes.size()) {
        const ssize_t put =
            ::send(fd_, bytes.constData() + offset, static_cast<size_t>(bytes.size() - offset),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put >= 0) {
            offset += put;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        throw_os_error(errno);
    }
    return offset;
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
