#pragma once

// TCP on the loopback address for the local HTTP intake: a listening socket, its accepted
// connections, wake signals that end a wait from another thread, and one wait over many of
// them. Winsock on Windows, POSIX sockets here. Nothing here blocks except wait_any.
//
// Threads: a TcpListener and its TcpConnections belong to the one thread that opened them
// (a connection handed whole to another thread then belongs to that one); only
// WakeSignal::raise may be called from any thread.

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

// Raised by any thread; a wait on it is ready from then on until the owner clears it.
class WakeSignal final
{
public:
    WakeSignal();
    ~WakeSignal();
    Q_DISABLE_COPY_MOVE(WakeSignal)

    void raise();
    // The owner's thread: the signal is no longer raised (until the next raise()).
    void clear();
    int handle() const { return fd_; }

private:
    int fd_ = -1;
};

// One descriptor of a wait_any: what to wait for, and afterwards what it is ready for.
struct Watch
{
    int handle = -1;
    bool read = false;
    bool write = false;
    bool readable = false; // also set when the peer closed or the socket failed
    bool writable = false;
};

// Waits until one of `watches` is ready or `timeout_ms` has passed (-1: no time limit), then
// sets their ready flags. Restarts after interruptions; throws SocketError when the wait
// itself fails.
void wait_any(Watch *watches, int count, int timeout_ms);

// One accepted connection, non-blocking. Closed by the destructor.
class TcpConnection final
{
public:
    explicit TcpConnection(int fd);
    ~TcpConnection();
    Q_DISABLE_COPY_MOVE(TcpConnection)

    enum class Read { Data, Nothing, Closed };
    // Appends what has arrived to `buffer` without waiting: Data, Nothing yet, or Closed when
    // the peer has closed its side. Throws SocketError on a failed read.
    Read read_available(QByteArray &buffer);

    // Sends what the socket takes now of `bytes` from `offset` on and returns the new offset.
    // Throws SocketError when the peer has gone or the send fails.
    qsizetype write_available(const QByteArray &bytes, qsizetype offset);

    // Ends the exchange: bytes the peer sent and we did not read are discarded (so that the
    // close does not reset the reply away), then the socket is closed, which ends the reply.
    void finish();

    int handle() const { return fd_; }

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

    // The oldest pending connection without waiting, or empty when there is none or accepting
    // failed (the peer gave up).
    std::unique_ptr<TcpConnection> accept();

    void close();
    int handle() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace km::platform
