#include "tests/intake/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace km::test {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

LoopbackClient::LoopbackClient(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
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

void LoopbackClient::send(const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const ssize_t put = ::send(fd_, bytes.constData() + sent,
                                   static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (put <= 0) {
            return;
        }
        sent += put;
    }
}

QByteArray LoopbackClient::read_to_close()
{
    QByteArray reply;
    char chunk[4096];
    ssize_t got = 0;
    while (fd_ >= 0 && (got = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
        reply.append(chunk, static_cast<qsizetype>(got));
    }
    return reply;
}

QByteArray exchange(int port, const QByteArray &request)
{
    LoopbackClient client(port);
    client.send(request);
    return client.read_to_close();
}

} // namespace km::test
