#pragma once

// The intake's open connections, each reading its request until the request is whole (or can
// be no more), in the order the requests came whole. A connection is taken in when its caller
// connects, must bring its whole request within the deadline of its accept, and leaves the
// set when its reply goes out (or without a word, when its caller went or its time ran out
// before its head was whole). The set watches no descriptor itself: the serving loop's
// WatchSet does, and the set reads what that wait found.
//
// Threads: the intake thread only.

#include "intake/http_request_head.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <list>
#include <memory>
#include <vector>

namespace km {

namespace platform {
class TcpConnection;
class TcpListener;
} // namespace platform

class ReplySender;
class WatchSet;

// The body length a POST head declares, or why it declares none that can be used.
struct BodyLength
{
    qint64 bytes = 0;
    QString error; // null when `bytes` holds
};

struct Connection
{
    enum class State { Reading, Ready };

    std::unique_ptr<platform::TcpConnection> socket;
    HttpRequestHead head;
    QByteArray received;
    State state = State::Reading;
    // Why the request could not be read whole; null when it was.
    QString failure;
    // Whether its answer may hand a number on (a POST to "/print"), so must wait for room in
    // the hand-off.
    bool may_hand_off = false;
    // For a request that may hand a number on: the length its head declares.
    BodyLength body_length;
    qint64 deadline_ms = 0;
    qint64 last_activity_ms = 0;
};

class ConnectionSet final
{
public:
    // `deadline_ms`: the time from a connection's accept within which its whole request must
    // arrive; `max_connections`: the bound of open connections, those whose replies are on
    // their way out included; `max_body_bytes`: the largest body a head may declare.
    ConnectionSet(int deadline_ms, int max_connections, qint64 max_body_bytes);
    ~ConnectionSet();
    Q_DISABLE_COPY_MOVE(ConnectionSet)

    // Takes every caller waiting on `listener` and reads what each has sent already (a caller
    // mostly sends its request right after connecting). The replies `sender` holds count
    // toward the bound; beyond it the connection idle longest is closed to make room, and
    // when every connection is being answered the newcomer is refused and accepting ends.
    void accept(platform::TcpListener &listener, const ReplySender &sender, qint64 now);

    // Requests whose time is up: a head never finished is dropped without a word; a body
    // that does not come makes the request ready with its failure.
    void expire(qint64 now);

    // Adds every connection still reading to `watches` (after clearing its connections); the
    // earliest of their deadlines, or -1 when there is none.
    qint64 watch(WatchSet &watches);
    // After the wait on `watches`: reads the connections of the last watch() that it found
    // ready.
    void read(const WatchSet &watches, qint64 now);

    // The oldest connection whose request is whole, taken from the ready ones; it stays open
    // until release(). Null when there is none, or when its request may hand a number on
    // and `hand_off_full`.
    Connection *take_ready(bool hand_off_full);
    // Removes the connection from the set; its socket, for the reply.
    std::unique_ptr<platform::TcpConnection> release(Connection *connection);

    std::size_t size() const { return open_.size(); }

private:
    using Iterator = std::list<Connection>::iterator;

    // Reads what the caller has sent; the connection becomes ready once its request is whole
    // (or can be no more), and is dropped when the caller went before its head was whole.
    void take_input(Connection &c, qint64 now);
    // Whether the bytes so far are the whole request: its head and, for a POST to "/print"
    // with a usable length, the declared body. Other requests end with their head.
    bool request_complete(Connection &c) const;
    void become_ready(Connection &c);
    void close(Iterator it);
    Iterator find(const Connection *c);

    const int deadline_ms_;
    const int max_connections_;
    const qint64 max_body_bytes_;
    std::list<Connection> open_;
    std::vector<Connection *> ready_;   // in the order the requests came whole
    std::vector<Connection *> watched_; // in the order of the last watch()
};

} // namespace km
