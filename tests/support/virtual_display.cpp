#include "tests/support/virtual_display.h"

#include "tests/support/test_time.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xlib.h>

#include <unistd.h>

#include <random>

namespace km::test {

namespace {

// The numbers tried: above the few that -displayfd, xvfb-run -a and desktop sessions hand
// out first, so that their servers' starts and ends do not race with ours.
constexpr int LOWEST_NUMBER = 400;
constexpr int NUMBER_COUNT = 500;

// Connects an X client to `name` and reads its first screen's size; false when it cannot
// connect.
bool connect_client(const QString &name, int *width, int *height)
{
    Display *display = XOpenDisplay(name.toLocal8Bit().constData());
    if (display == nullptr) {
        return false;
    }
    *width = DisplayWidth(display, DefaultScreen(display));
    *height = DisplayHeight(display, DefaultScreen(display));
    XCloseDisplay(display);
    return true;
}

QString tail_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromLocal8Bit(file.readAll().right(400)).trimmed();
}

} // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(int width, int height, QString *failure)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        if (failure != nullptr) {
            *failure = QStringLiteral("Xvfb is not installed");
        }
        return nullptr;
    }
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(LOWEST_NUMBER, LOWEST_NUMBER + NUMBER_COUNT - 1);
    QString reasons;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        std::unique_ptr<VirtualDisplay> display(new VirtualDisplay);
        const int number = pick(random);
        const QString why = display->try_number(xvfb, number, width, height);
        if (why.isEmpty()) {
            return display;
        }
        reasons += QStringLiteral("\n  :%1: %2").arg(number).arg(why);
    }
    if (failure != nullptr) {
        *failure = QStringLiteral("no virtual display came up in %1 attempts:").arg(MAX_ATTEMPTS)
                   + reasons;
    }
    return nullptr;
}

QString VirtualDisplay::try_number(const QString &xvfb, int number, int width, int height)
{
    name_ = QStringLiteral(":%1").arg(number);
    // A held lock is another server's, perhaps in another network namespace.
    if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
        return QStringLiteral("the number's lock file is held by another server");
    }
    if (!messages_.open()) {
        return QStringLiteral("no temporary file for the server's messages");
    }
    server_.setStandardOutputFile(QProcess::nullDevice());
    server_.setStandardErrorFile(messages_.fileName());
    // -noreset: the server does not reset whenever its last client leaves, so the test's
    // short-lived tools never meet a server in the middle of a reset.
    server_.start(xvfb,
                  {name_, QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("%1x%2x24").arg(width).arg(height), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!server_.waitForStarted(scaled_ms(10000))) {
        return QStringLiteral("Xvfb did not start: ") + server_.errorString();
    }
    const int limit_ms = scaled_ms(20000);
    QDeadlineTimer deadline(limit_ms);
    int got_width = 0;
    int got_height = 0;
    while (!connect_client(name_, &got_width, &got_height)) {
        if (server_.waitForFinished(50)) {
            return QStringLiteral("Xvfb ended (exit code %1): %2")
                .arg(server_.exitCode())
                .arg(tail_of(messages_.fileName()));
        }
        if (deadline.hasExpired()) {
            return QStringLiteral("no X client could connect within %1 ms; Xvfb said: %2")
                .arg(limit_ms)
                .arg(tail_of(messages_.fileName()));
        }
    }
    // The client may have reached the socket file of another namespace's server.
    if (server_.state() == QProcess::NotRunning) {
        return QStringLiteral("Xvfb ended, yet a client connected: the number belongs to "
                              "another server");
    }
    if (got_width != width || got_height != height) {
        return QStringLiteral("a client reached a %1x%2 screen, not this server's %3x%4: the "
                              "number belongs to another server")
            .arg(got_width)
            .arg(got_height)
            .arg(width)
            .arg(height);
    }
    return QString();
}

bool VirtualDisplay::reachable() const
{
    int width = 0;
    int height = 0;
    return server_.state() == QProcess::Running && connect_client(name_, &width, &height);
}

VirtualDisplay::~VirtualDisplay()
{
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished();
        }
    }
}

} // namespace km::test
