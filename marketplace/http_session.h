#pragma once

// What the image downloader needs of an HTTP client: one GET at a time with a time-out per
// wait, telling a time-out apart from every other failure. A session belongs to the thread
// that made it and is used only there. It keeps no connection between its requests: each GET
// opens its own.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace km {

struct HttpResponse
{
    enum class Outcome {
        Answered, // the server answered: `status` and the whole `body` are there
        TimedOut, // no connection or no data within the time-out
        Failed,   // any other failure: refused, name unknown, TLS, truncated, too large, ...
    };
    Outcome outcome = Outcome::Failed;
    int status = 0;
    QByteArray body;
    // The failure's text for TimedOut and Failed.
    QString error;
};

class HttpSession
{
public:
    virtual ~HttpSession() = default;
    // Follows redirects within https; `timeout_ms` bounds the connect and each wait for data.
    virtual HttpResponse get(const QUrl &url, int timeout_ms) = 0;
};

// Makes a session on the calling thread.
using HttpSessionFactory = std::function<std::unique_ptr<HttpSession>()>;

// The largest body a picture request accepts; a longer one is a failed request.
constexpr qint64 MAX_PICTURE_BYTES = 10 * 1024 * 1024;

// The program's session over km_net: https only (every redirect hop too), certificates
// verified, bodies over `max_body` bytes and cut-short bodies failed.
std::unique_ptr<HttpSession> make_net_session(qint64 max_body = MAX_PICTURE_BYTES);

} // namespace km
