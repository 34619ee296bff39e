#pragma once

// The reference for the intake's figures: the bare limit of a serial server that takes one
// request per connection. It accepts, reads the request (its head and the body its
// Content-Length declares), writes a fixed reply of the same size as the intake's 200 reply
// and closes, one connection after another on one thread; nothing else. Measured in the same
// run and under the same load as the intake, it turns the intake's figures into a ratio that
// holds on a busy, shared machine.

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace km::bench {

// The intake's 200 reply to a post, byte for byte in size (249 bytes).
inline QByteArray reference_reply()
{
    return "HTTP/1.0 200 OK\r\nServer: Kemri_ZUD/3.6.0\r\nDate: Sat, 26 Dec 2026 17:05:43 GMT\r\n"
           "Content-type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
           R"({"status": "ok", "message": "\u041d\u043e\u043c\u0435\u0440 )"
           R"(\u043f\u043e\u043b\u0443\u0447\u0435\u043d"})";
}

class BareServer final
{
public:
    // Listens on 127.0.0.1:`port` (0: any free port) and serves on its own thread.
    explicit BareServer(int port)
        : reply_(reference_reply())
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0
            || ::listen(fd_, 128) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "BareServer");
            serve();
        });
    }
    ~BareServer()
    {
        stop_.store(true);
        // Ends the blocking accept.
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    BareServer(const BareServer &) = delete;
    BareServer &operator=(const BareServer &) = delete;

    int port() const { return port_; }
    // Blocks serving until the process ends (for the separate reference process).
    void join() { thread_.join(); }

private:
    void serve()
    {
        char buffer[65536];
        while (!stop_.load()) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            size_t got = 0;
            size_t wanted = 0;
            for (;;) {
                const ssize_t n = ::recv(client, buffer + got, sizeof buffer - got, 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
                if (wanted == 0) {
                    const char *end =
                        static_cast<const char *>(::memmem(buffer, got, "\r\n\r\n", 4));
                    if (end != nullptr) {
                        const char *length = static_cast<const char *>(
                            ::memmem(buffer, static_cast<size_t>(end - buffer), "Length: ", 8));
                        wanted = static_cast<size_t>(end - buffer) + 4
                                 + (length != nullptr ? std::strtoul(length + 8, nullptr, 10) : 0);
                    }
                }
                if ((wanted != 0 && got >= wanted) || got == sizeof buffer) {
                    break;
                }
            }
            ::send(client, reply_.constData(), static_cast<size_t>(reply_.size()), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    const QByteArray reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace km::bench
