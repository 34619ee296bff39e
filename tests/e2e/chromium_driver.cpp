/*
 * Serves one HTML page from a loopback socket and runs a headless Chromium child, steered by JSON
 * messages over two pipes. PageServer answers connections one after another on its own thread,
 * which its destructor stops before closing the socket. Chromium::start forks the browser and
 * hands the object back once a first command is answered; set_permission, open and page_titles are
 * all thin layers over command(). That function matches replies by id and keeps unread bytes in
 * pending_ between calls without a lock, so calls on one object must not overlap.
 */
#include "tests/e2e/chromium_driver.h"

#include "tests/e2e/e2e_support.h"
#include "tests/support/test_time.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace km::e2e {

namespace {

// Address and port are stored in network byte order. The loopback address keeps the server out of
// reach of other machines.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

QString chromium_path()
{
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty()) {
            return found;
        }
    }
    return QString();
}

PageServer::PageServer(QByteArray page)
    : page_(std::move(page))
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname below overwrites `address` with the
    // real one.
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), size) != 0
        || ::listen(listen_fd_, 16) != 0
        || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        // After a failure port_ stays 0 and no thread runs; the destructor copes with both that
        // and a half-made socket.
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd wanted{listen_fd_, POLLIN, 0};
            // The 100 ms limit lets an idle thread notice stop_ soon. A blocking accept would hold
            // up the destructor's join until another connection came.
            if (::poll(&wanted, 1, 100) <= 0) {
                continue;
            }
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // The head of a GET: read until its blank line (or the browser gives up).
            QByteArray head;
            char chunk[4096];
            while (!head.contains("\r\n\r\n")) {
                pollfd readable{fd, POLLIN, 0};
                // A silent connection is waited on for 5 s per read, and it blocks the other
                // clients meanwhile. The reply below is sent even when the head is incomplete.
                if (::poll(&readable, 1, 5000) <= 0) {
                    break;
                }
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    break;
                }
                head.append(chunk, got);
            }
            // `+` binds tighter than `?:`, so page_ belongs to the 200 reply alone. There is no
            // Content-Length: in HTTP/1.0 closing the socket marks the end of the body.
            const QByteArray reply = head.startsWith("GET /favicon")
                                         ? QByteArray("HTTP/1.0 404 Not Found\r\n\r\n")
                                         : "HTTP/1.0 200 OK\r\nContent-Type: text/html; "
                                           "charset=utf-8\r\nCache-Control: no-store\r\n\r\n"
                                               + page_;
            ::send(fd, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
}

PageServer::~PageServer()
{
    // The thread has to be joined before the descriptor is closed, or it could poll a number that
    // is already closed or reused.
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

std::unique_ptr<Chromium> Chromium::start(const QString &public_origin)
{
    const QString program = chromium_path();
    std::unique_ptr<Chromium> browser(new Chromium);
    if (program.isEmpty() || !browser->profile_.isValid()) {
        return nullptr;
    }
    int to_browser[2];
    int from_browser[2];
    // Close-on-exec drops the original pipe ends in the browser, including its copies of the
    // parent's ends. Otherwise it would hold its own command pipe open and not see the end of
    // input when the parent closes it.
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
        return nullptr;
    }
    std::vector<std::string> arguments = {
        program.toStdString(),
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + browser->profile_.path().toStdString(),
        "--remote-debugging-pipe",
        "--ip-address-space-overrides=" + public_origin.toStdString() + "=public",
    };
    // Its sandbox needs user namespaces that root may not open; only root goes without it.
    if (::geteuid() == 0) {
        // Index 0 has to remain the program, because execv takes its path from argv[0].
        arguments.insert(arguments.begin() + 1, "--no-sandbox");
    }
    arguments.push_back("about:blank");
    // These pointers lead into the strings of `arguments`, which must not change or grow from here
    // until the exec.
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Built before the fork because the child must not allocate: another thread, such as
    // PageServer's, may hold the heap lock at the fork, and it would stay locked in the child.
    const std::string log_path =
        browser->profile_.filePath(QStringLiteral("stderr.txt")).toStdString();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The protocol's descriptors: 3 reads the commands, 4 writes the replies.
        // Moved out of the way first, so that neither end already sits on 3 or 4.
        const int commands = ::fcntl(to_browser[0], F_DUPFD, 10);
        // If the reply end sat on 3, the first dup2 would overwrite it before it was copied to 4.
        // An end already on its own number would keep close-on-exec, since dup2 onto itself
        // changes nothing.
        const int replies = ::fcntl(from_browser[1], F_DUPFD, 10);
        ::dup2(commands, 3);
        ::dup2(replies, 4);
        // The browser's own output goes to a file in the profile folder, apart from the test's
        // output.
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    // Stored before the fork's result is checked, so that the destructor closes them on failure
    // too. With the child's ends closed here, a read reports end of file once the last process
    // holding the other end is gone.
    browser->to_browser_ = to_browser[1];
    browser->from_browser_ = from_browser[0];
    if (pid < 0) {
        return nullptr;
    }
    browser->pid_ = pid;
    // A successful fork does not show that the exec worked; an answer does. Without one, `browser`
    // goes out of scope and its destructor ends the child.
    return browser->command(QStringLiteral("Browser.getVersion")) ? std::move(browser) : nullptr;
}

Chromium::~Chromium()
{
    // SIGTERM first, then up to about 5 s (100 waits of 50 ms) to exit. profile_ is destroyed
    // after this body, so the process is reaped before its folder is removed.
    if (pid_ > 0) {
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0;
             ++i) {
            ::usleep(50000);
        }
        // Zero means still running. If the loop has already reaped the child, this returns -1 and
        // no signal goes to a pid that may belong to another process.
        if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0) {
            ::kill(static_cast<pid_t>(pid_), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid_), &status, 0);
        }
    }
    if (to_browser_ >= 0) {
        ::close(to_browser_);
    }
    if (from_browser_ >= 0) {
        ::close(from_browser_);
    }
}

std::optional<QJsonObject>
Chromium::command(const QString &method, const QJsonObject &params, int timeout_ms)
{
    // Ids start at 1. An event has no id and reads as 0 below, so it cannot be taken for a reply.
    const int id = ++next_id_;
    const QByteArray message = QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                         {QStringLiteral("method"), method},
                                                         {QStringLiteral("params"), params}})
                                   .toJson(QJsonDocument::Compact)
                               + '\0';
    // A pipe may accept just part of a long message, so the rest is written in further rounds.
    for (qsizetype sent = 0; sent < message.size();) {
        const ssize_t put = ::write(to_browser_, message.constData() + sent,
                                    static_cast<size_t>(message.size() - sent));
        if (put <= 0) {
            return std::nullopt;
        }
        sent += put;
    }
    // One deadline covers the whole wait, so a steady stream of events cannot prolong it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(test::scaled_ms(timeout_ms));
    for (;;) {
        // Events and replies to earlier commands are passed over.
        qsizetype end = 0;
        // One read can bring several messages or a piece of one. An unfinished tail stays in
        // pending_ for the next read, and whatever follows the wanted reply stays for the next
        // command, which skips it by id.
        while ((end = pending_.indexOf('\0')) >= 0) {
            const QJsonObject reply = QJsonDocument::fromJson(pending_.left(end)).object();
            pending_.remove(0, end + 1);
            if (reply.value(QStringLiteral("id")).toInt() == id) {
                if (reply.contains(QStringLiteral("error"))) {
                    return std::nullopt;
                }
                return reply.value(QStringLiteral("result")).toObject();
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{from_browser_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
        // Zero is end of file: the browser has closed its end.
        if (got <= 0) {
            return std::nullopt;
        }
        pending_.append(chunk, got);
    }
}

bool Chromium::set_permission(const QString &name, const QString &setting, const QString &origin)
{
    // An empty result object still counts as success; only an error reply, a timeout or a broken
    // pipe gives false.
    return command(QStringLiteral("Browser.setPermission"),
                   {{QStringLiteral("permission"), QJsonObject{{QStringLiteral("name"), name}}},
                    {QStringLiteral("setting"), setting},
                    {QStringLiteral("origin"), origin}})
        .has_value();
}

bool Chromium::open(const QString &url)
{
    // The reply comes when the tab exists, which may be before the page has loaded.
    return command(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), url}})
        .has_value();
}

QStringList Chromium::page_titles()
{
    QStringList titles;
    // A failed command and a browser without tabs both give an empty list.
    const std::optional<QJsonObject> targets = command(QStringLiteral("Target.getTargets"));
    if (!targets) {
        return titles;
    }
    // The target list also holds other kinds, such as workers, hence the check of the type.
    for (const QJsonValue info : targets->value(QStringLiteral("targetInfos")).toArray()) {
        if (info.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("page")) {
            titles << info.toObject().value(QStringLiteral("title")).toString();
        }
    }
    return titles;
}

} // namespace km::e2e
