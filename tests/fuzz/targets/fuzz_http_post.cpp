// The whole intake on arbitrary requests, over a real loopback connection to a running
// WebServerThread: every request ends (answered or dropped, never hanging), every reply is a
// well-formed one of the intake's replies, a number is handed on exactly when the reply is
// 200, and no log line can be split by what the client sent.

#include "intake/web_server_thread.h"
#include "tests/fuzz/targets/fuzz_check.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The longest a request may take before it counts as a hang.
constexpr int REPLY_LIMIT_MS = 8000;

int g_port = 0;
std::atomic<int> g_numbers{0};

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sends the request, closes the sending side (so the server never waits for more) and reads
// the reply until the server closes. Closing first leaves the client's end in TIME_WAIT, so
// the source address goes round 127.0.0.2 to 127.0.0.254: hundreds of thousands of runs do
// not use up the local ports of one address.
QByteArray exchange(const QByteArray &request)
{
    static unsigned round = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    const int defer_port = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &defer_port, sizeof defer_port);
    sockaddr_in source = loopback(0);
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (round++ % 253));
    FUZZ_CHECK(::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) == 0);
    const sockaddr_in address = loopback(g_port);
    // libFuzzer's timer signal may interrupt any call; an interrupted connect goes on by itself.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        if (error == EINTR) {
            pollfd connecting{fd, POLLOUT, 0};
            while (::poll(&connecting, 1, REPLY_LIMIT_MS) < 0 && errno == EINTR) {
            }
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        if (error != 0) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(error));
            std::abort();
        }
    }
    // The server may answer and close before reading everything; a failed send is no fault.
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.constData() + sent,
                                 static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    QByteArray reply;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_LIMIT_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wanted{fd, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<qint64>(left.count(), 0)));
        FUZZ_CHECK(ready != 0); // the request hangs
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break; // closed, or reset after a reply the server did not need to finish reading
        }
        reply.append(chunk, got);
    }
    ::close(fd);
    return reply;
}

int status_of(const QByteArray &reply)
{
    FUZZ_CHECK(reply.startsWith("HTTP/1.0 "));
    bool ok = false;
    const int status = reply.mid(9, 3).toInt(&ok);
    FUZZ_CHECK(ok);
    return status;
}

QJsonObject json_body(const QByteArray &reply)
{
    const qsizetype blank = reply.indexOf("\r\n\r\n");
    FUZZ_CHECK(blank > 0);
    const QJsonDocument document = QJsonDocument::fromJson(reply.mid(blank + 4));
    FUZZ_CHECK(document.isObject());
    return document.object();
}

} // namespace

namespace km {
// The intake's log lines are checked here instead of written: one call is one line.
void log_event(const QString &message)
{
    FUZZ_CHECK(!message.contains(QLatin1Char('\n')) && !message.contains(QLatin1Char('\r')));
}
} // namespace km

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    g_port = free_port();
    static km::WebServerThread server(g_port);
    QObject::connect(
        &server, &km::WebServerThread::number_received, &server,
        [](const QString &number, const QString &) {
            FUZZ_CHECK(!number.isEmpty());
            g_numbers.fetch_add(1);
        },
        Qt::DirectConnection);
    QObject::connect(
        &server, &km::WebServerThread::error_occurred, &server,
        [](const QString &message) {
            std::fprintf(stderr, "intake failed: %s\n", qPrintable(message));
            std::abort();
        },
        Qt::DirectConnection);
    server.start();
    // Start-up only: the port is bound within moments.
    for (int i = 0; i < 500 && !server.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FUZZ_CHECK(server.running());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray request(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // The numbers handed on are taken on this thread's event loop; without it the intake
    // would stop answering once its hand-off is full.
    QCoreApplication::sendPostedEvents();
    const int numbers_before = g_numbers.load();
    const QByteArray reply = exchange(request);
    // A number handed on is in this thread's event queue before its reply is sent.
    QCoreApplication::sendPostedEvents();
    const int handed_on = g_numbers.load() - numbers_before;
    if (reply.isEmpty()) {
        // An unfinished head is dropped without a reply, and hands nothing on.
        FUZZ_CHECK(handed_on == 0);
        return 0;
    }
    const int status = status_of(reply);
    switch (status) {
    case 200:
        FUZZ_CHECK(handed_on == 1);
        FUZZ_CHECK(json_body(reply).value(QStringLiteral("status")).toString()
                   == QStringLiteral("ok"));
        break;
    case 400:
        // A malformed head gets a bare 400; a refused body gets the JSON error.
        FUZZ_CHECK(handed_on == 0);
        if (!reply.contains("Connection: close")) {
            const QJsonObject body = json_body(reply);
            FUZZ_CHECK(body.value(QStringLiteral("status")).toString() == QStringLiteral("error"));
            FUZZ_CHECK(!body.value(QStringLiteral("message")).toString().isEmpty());
        }
        break;
    case 204:
    case 404:
    case 431:
    case 501:
        FUZZ_CHECK(handed_on == 0);
        break;
    default:
        FUZZ_CHECK(!"an unexpected status");
    }
    return 0;
}
