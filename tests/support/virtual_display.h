#pragma once

// The one way tests and benchmarks get an X display: a private Xvfb of their own.
//
// Other X servers on this machine come and go, among them those of other network namespaces:
// they share the socket folder /tmp/.X11-unix and the lock files /tmp/.X<n>-lock, while the
// abstract sockets that X clients try first are private to each network namespace. So a
// server's number being handed out proves nothing; a display counts as started only once an X
// client of this process has connected to it and found the screen it asked for. A number whose
// server does not come up that way is given up and the server started again on another one, a
// bounded number of times.

#include <QProcess>
#include <QString>
#include <QTemporaryFile>

#include <memory>

namespace km::test {

class VirtualDisplay
{
public:
    // How many numbers start() tries before it gives up.
    static constexpr int MAX_ATTEMPTS = 8;

    // A private Xvfb with one screen of width x height at 24 bits, on a number picked at random
    // from a range that the usual first-free-number choice of other programs does not reach.
    // Null when no attempt came up; then `failure` (when given) says why, attempt by attempt,
    // or that Xvfb is not installed.
    static std::unique_ptr<VirtualDisplay> start(int width, int height, QString *failure = nullptr);

    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    const QString &name() const { return name_; } // ":N"
    // True while the server runs and a new X client can connect to it.
    bool reachable() const;

private:
    VirtualDisplay() = default;
    // One attempt on `number`; empty when the display is up, else why not.
    QString try_number(const QString &xvfb, int number, int width, int height);

    QProcess server_;
    // The server's messages, read only when it fails (a pipe left unread could fill and stall
    // it).
    QTemporaryFile messages_;
    QString name_;
};

} // namespace km::test
