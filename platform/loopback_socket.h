#pragma once

// TCP on the loopback address for the local HTTP intake: a listening socket, its accepted
// connections and a wake signal that ends their waits from another thread. Winsock on Windows,
// POSIX sockets here.
//
// Threads: a TcpListener and its TcpConnections belong to the one thread that opened them;
// only WakeSignal::raise may be called from any thread. Waits return Woken as soon as the
// signal they were given is raised (and at every later wait).

#include <QByteArray>

#include <memory>
#include <stdexcept>
#include <string>

namespace km::platform {

// A failure of the operating system's socket layer; what() carries the error's text.
class SocketError : public std::runtime_error
{
public:
    explicit SocketError(const std::string &text)
        : std::runtime_error(text)
    {
    }
};

// Raised once by any thread, seen by every later wait until the object is destroyed.
class WakeSignal final
{
public:
    WakeSignal();
    ~WakeSignal();
    Q_DISABLE_COPY_MOVE(WakeSignal)

    void raise();
    int handle() const { return fd_; }

private:
    int fd_ = -1;
};

enum class WaitResult { Ready, TimedOut, Woken };

// One accepted connection. Closed by the destructor.
class TcpConnection final
{
public:
    explicit TcpConnection(int fd);
    ~TcpConnection();
    Q_DISABLE_COPY_MOVE(TcpConnection)

    // Waits up to `timeout_ms` for bytes and appends what has arrived to `buffer`. Ready with
    // nothing appended means the peer closed its side. Throws SocketError on a failed read.
    WaitResult read_some(QByteArray &buffer, int timeout_ms, const WakeSignal &wake);

    // Sends all of `bytes`, waiting up to `timeout_ms` whenever the peer does not take them.
    // Throws SocketError when the peer has gone, the send fails, the time runs out or the
    // wake signal is raised during such a wait.
    void write_all(const QByteArray &bytes, int timeout_ms, const WakeSignal &wake);

    // Ends the exchange: bytes the peer sent and we did not read are discarded (so that the
    // close does not reset the reply away), then the socket is closed, which ends the reply.
    void finish();

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1. Binding takes the port even while connections of an
// earlier listener on it are still winding down (SO_REUSEADDR), but never while another
// socket listens on it.
class TcpListener final
{
public:
    // Binds and listens; throws SocketError (the port is taken, for instance).
    explicit TcpListener(int port);
    ~TcpListener();
    Q_DISABLE_COPY_MOVE(TcpListener)

    // Waits up to `timeout_ms` for a connection to accept. Throws SocketError when the wait
    // itself fails.
    WaitResult wait_for_connection(int timeout_ms, const WakeSignal &wake);

    // The oldest pending connection without waiting, or empty when there is none or accepting
    // failed (the peer gave up).
    std::unique_ptr<TcpConnection> accept();

    void close();

private:
    int fd_ = -1;
};

} // namespace km::platform
