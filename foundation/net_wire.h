#pragma once

// What the program and its network process (kmzd-net) say to each other over one socket.
//
// The program sends one request frame: a 4-byte big-endian length and the request. The network
// process answers with frames of a type byte, a 4-byte big-endian length and the payload: the
// answer's head when it is known, the body in pieces, and one last frame, the end (the final
// head) or an error; while it waits on the server it says now and then that it is alive. Both
// sides are built from this file, so the format has no version.

#include "foundation/km_net.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

namespace km::net::wire {

// No frame is larger: a body arrives in pieces, a request is a form of at most a few MB.
constexpr quint32 MAX_FRAME = 256u * 1024u * 1024u;

// A request as the network process carries it out. Of the options, the plain values travel;
// the abort flag and the streaming callbacks stay with the caller.
struct Request
{
    QByteArray method;
    QUrl url;
    QByteArray payload;
    QByteArray content_type;
    RequestOptions options;
};

enum class FrameType : char {
    Head = 'H',  // status, headers and address of the final answer, before its body
    Data = 'D',  // a piece of the body
    End = 'E',   // the final head again; nothing follows
    Error = 'X', // an error kind and its description; nothing follows
    Alive = 'A', // nothing; the process is still waiting on the server
};

// How often the network process says it is alive while a request waits at most `wait_ms` for
// the next event: well within the wait, so that the program can take a silence of the wait
// and a margin as a process that no longer runs.
int alive_interval_ms(int wait_ms);

// The request as sent, length first.
QByteArray request_frame(const Request &request);
// The request from its payload (without the length); throws NetError(Network) when malformed.
Request decode_request(const QByteArray &payload);
// Reads one request frame through `read_exact` (which fills the whole buffer or fails): its
// payload, or nothing when the input ended or the length is impossible.
std::optional<QByteArray>
read_request_payload(const std::function<bool(char *, qsizetype)> &read_exact);

QByteArray frame(FrameType type, const QByteArray &payload);
QByteArray encode_head(const Response &head);
Response decode_head(const QByteArray &payload);
QByteArray encode_error(ErrorKind kind, const QString &description);
NetError decode_error(const QByteArray &payload);

// Cuts received bytes into answer frames.
class FrameReader
{
public:
    void append(const char *data, qsizetype size) { buffer_.append(data, size); }
    // The next whole frame, or nothing until more has arrived. Throws NetError(Network) on a
    // frame of an unknown type or an impossible length.
    std::optional<std::pair<FrameType, QByteArray>> next();

private:
    QByteArray buffer_;
    qsizetype start_ = 0;
};

// The errors of a wait that ran out, the same on both sides of the socket.
NetError wait_timeout_error(int wait_ms);
NetError overall_timeout_error(int overall_ms);

// The addresses a request may go to. Each throws NetError: the first address (BadUrl) before
// anything is sent, each redirect's target (Redirect) before it is followed.
void check_first_url(const QUrl &url, RedirectPolicy policy);
void check_hop(const QUrl &from, const QUrl &to, RedirectPolicy policy);

} // namespace km::net::wire
