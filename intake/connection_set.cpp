#include "intake/connection_set.h"

#include "intake/reply_sender.h"
#include "intake/watch_set.h"
#include "platform/loopback_socket.h"

#include <algorithm>

namespace km {

namespace {

BodyLength declared_body_length(const HttpRequestHead &head, qint64 max_bytes)
{
    if (head.status() == HttpRequestHead::Status::BadLength) {
        return {0, QStringLiteral("Content-Length is not a whole number")};
    }
    const QByteArray declared = head.field("Content-Length");
    if (declared.isNull()) {
        return {0, QStringLiteral("Content-Length header is missing")};
    }
    bool ok = false;
    const qint64 length = declared.trimmed().toLongLong(&ok);
    if (!ok) {
        return {0, QStringLiteral("Content-Length is not a whole number: ")
                       + QString::fromLatin1(declared)};
    }
    if (length < 0 || length > max_bytes) {
        return {0, QStringLiteral("Content-Length %1 is outside 0..%2").arg(length).arg(max_bytes)};
    }
    return {length, QString()};
}

} // namespace

ConnectionSet::ConnectionSet(int deadline_ms, int max_connections, qint64 max_body_bytes)
    : deadline_ms_(deadline_ms)
    , max_connections_(max_connections)
    , max_body_bytes_(max_body_bytes)
{
}

ConnectionSet::~ConnectionSet() = default;

void ConnectionSet::accept(platform::TcpListener &listener, const ReplySender &sender, qint64 now)
{
    while (std::unique_ptr<platform::TcpConnection> socket = listener.accept()) {
        if (int(open_.size()) + sender.in_flight() >= max_connections_) {
            auto oldest = open_.end();
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                if (it->state == Connection::State::Reading
                    && (oldest == open_.end() || it->last_activity_ms < oldest->last_activity_ms)) {
                    oldest = it;
                }
            }
            if (oldest == open_.end()) {
                return; // every connection is being answered: the newcomer is refused
            }
            close(oldest);
        }
        Connection &c = open_.emplace_back();
        c.socket = std::move(socket);
        c.deadline_ms = now + deadline_ms_;
        c.last_activity_ms = now;
        take_input(c, now);
    }
}

void ConnectionSet::expire(qint64 now)
{
    for (auto it = open_.begin(); it != open_.end();) {
        const auto current = it++;
        Connection &c = *current;
        if (c.deadline_ms > now || c.state == Connection::State::Ready) {
            continue;
        }
        if (c.head.status() == HttpRequestHead::Status::Incomplete) {
            close(current);
            continue;
        }
        c.failure = QStringLiteral("timed out waiting for the request body");
        become_ready(c);
    }
}

qint64 ConnectionSet::watch(WatchSet &watches)
{
    watches.clear_connections();
    watched_.clear();
    qint64 next_deadline = -1;
    for (Connection &c : open_) {
        if (c.state == Connection::State::Ready) {
            continue;
        }
        watches.add_connection(c.socket->handle());
        watched_.push_back(&c);
        next_deadline = next_deadline < 0 ? c.deadline_ms : std::min(next_deadline, c.deadline_ms);
    }
    return next_deadline;
}

void ConnectionSet::read(const WatchSet &watches, qint64 now)
{
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        if (watches.connection_ready(i)) {
            take_input(*watched_[i], now);
        }
    }
}

Connection *ConnectionSet::take_ready(bool hand_off_full)
{
    if (ready_.empty() || (ready_.front()->may_hand_off && hand_off_full)) {
        return nullptr;
    }
    Connection *c = ready_.front();
    ready_.erase(ready_.begin());
    return c;
}

std::unique_ptr<platform::TcpConnection> ConnectionSet::release(Connection *connection)
{
    const Iterator it = find(connection);
    std::unique_ptr<platform::TcpConnection> socket = std::move(it->socket);
    open_.erase(it);
    return socket;
}

void ConnectionSet::take_input(Connection &c, qint64 now)
{
    platform::TcpConnection::Read got = platform::TcpConnection::Read::Closed;
    try {
        got = c.socket->read_available(c.received);
    } catch (const platform::SocketError &) {
    }
    if (got == platform::TcpConnection::Read::Nothing) {
        return;
    }
    c.last_activity_ms = now;
    if (got == platform::TcpConnection::Read::Data && !request_complete(c)) {
        return;
    }
    if (got == platform::TcpConnection::Read::Closed
        && c.head.status() == HttpRequestHead::Status::Incomplete) {
        open_.erase(find(&c)); // gone before its head was whole: nothing to answer
        return;
    }
    if (got == platform::TcpConnection::Read::Closed && !request_complete(c)) {
        c.failure = QStringLiteral("connection closed before the whole body");
    }
    become_ready(c);
}

bool ConnectionSet::request_complete(Connection &c) const
{
    if (c.head.feed(c.received) == HttpRequestHead::Status::Incomplete) {
        return false;
    }
    const bool is_post = c.head.method() == "POST";
    c.may_hand_off = is_post && c.head.target() == "/print";
    if (!c.may_hand_off) {
        return true;
    }
    c.body_length = declared_body_length(c.head, max_body_bytes_);
    if (c.head.status() != HttpRequestHead::Status::Complete) {
        return true;
    }
    return !c.body_length.error.isNull()
           || c.received.size() - c.head.body_offset() >= c.body_length.bytes;
}

void ConnectionSet::become_ready(Connection &c)
{
    c.state = Connection::State::Ready;
    ready_.push_back(&c);
}

void ConnectionSet::close(Iterator it)
{
    ready_.erase(std::remove(ready_.begin(), ready_.end(), &*it), ready_.end());
    open_.erase(it);
}

ConnectionSet::Iterator ConnectionSet::find(const Connection *c)
{
    return std::find_if(open_.begin(), open_.end(), [c](const Connection &o) { return &o == c; });
}

} // namespace km
