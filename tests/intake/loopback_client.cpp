/*
 * Picks ports for test servers and talks to those servers over blocking sockets. A test takes a
 * port from free_loopback_port, starts its server there, then builds a LoopbackClient or calls
 * exchange, which connects, sends and reads until the server closes. A client holds one
 * descriptor, where -1 stands for "not connected": sending then fails and reading gives nothing.
 * The port lock files are shared between test processes and keep their picks apart.
 */
#include "tests/intake/loopback_client.h"

#include "tests/support/test_time.h"

#include <QByteArray>
#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <poll.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>

namespace km::test {

namespace {

// The host number is added before the change to network byte order, so 1 gives the usual loopback
// address and 3 the one ending in .3.
sockaddr_in loopback(int port, int host = 1)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(host));
    return address;
}

// The range the kernel takes ports from for outgoing connections and for port 0.
std::pair<int, int> ephemeral_ports()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> bounds = file.readAll().simplified().split(' ');
        if (bounds.size() == 2) {
            return {bounds[0].toInt(), bounds[1].toInt()};
        }
    }
    return {32768, 60999};
}

// Binds and closes at once. SO_REUSEADDR is not set, so a port with connections still lingering on
// it counts as taken too.
bool bindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool ok =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

} // namespace

int free_loopback_port()
{
    // A port from the kernel's own range could be given to a client socket of any test running
    // in parallel between this pick and the intake's bind; so the port lies outside that range,
    // and a lock file, held until the process ends, keeps other test processes off it.
    constexpr int LOWEST = 10000;
    constexpr int HIGHEST = 65535;
    const auto [ephemeral_low, ephemeral_high] = ephemeral_ports();
    const std::string folder = "/tmp/km_test_ports_" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(LOWEST, HIGHEST);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const int port = pick(random);
        // With the fallback range 32768 to 60999 this skips 28232 of the 55536 candidates, about
        // half of the attempts.
        if (port >= ephemeral_low && port <= ephemeral_high) {
            continue;
        }
        const std::string lock_path = folder + "/" + std::to_string(port) + ".lock";
        const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) {
            continue;
        }
        // The lock comes before the probe, so two processes cannot both settle on one port. A
        // flock belongs to the opened file, so a later call in this process is refused a port it
        // already handed out.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && bindable(port)) {
            return port; // the lock stays with the process
        }
        ::close(lock);
    }
    return 0;
}

LoopbackClient::LoopbackClient(int port, int source_host)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    const int limit_ms = scaled_ms(20000);
    // Split into whole seconds and microseconds: 1500 ms gives 1 and 500000.
    const timeval limit{limit_ms / 1000, (limit_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = true;
    if (source_host != 1) {
        // The local port is picked at connect, per destination, not at bind.
        const int defer_port = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &defer_port, sizeof defer_port);
        const sockaddr_in from = loopback(0, source_host);
        ok = ::bind(fd_, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0;
    }
    const sockaddr_in address = loopback(port);
    if (!ok || ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopbackClient::~LoopbackClient()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool LoopbackClient::send(const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t put = ::send(fd_, bytes.constData() + sent,
                                   static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        sent += put;
    }
    return fd_ >= 0;
}

QByteArray LoopbackClient::read_to_close()
{
    QByteArray reply;
    char chunk[4096];
    ssize_t got = 0;
    // A close gives 0 and a timeout or reset gives -1. Both end the loop, so the caller gets what
    // had arrived by then.
    while (fd_ >= 0 && (got = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
        reply.append(chunk, static_cast<qsizetype>(got));
    }
    return reply;
}

bool LoopbackClient::answered_or_closed() const
{
    if (fd_ < 0) {
        return true;
    }
    pollfd probe{fd_, POLLIN, 0};
    // Hang-ups and errors are reported even though only POLLIN is asked for. Nothing is read, so a
    // later read_to_close still gets the bytes.
    return ::poll(&probe, 1, 0) != 0;
}

QByteArray exchange(int port, const QByteArray &request, int source_host)
{
    LoopbackClient client(port, source_host);
    client.send(request);
    return client.read_to_close();
}

} // namespace km::test
