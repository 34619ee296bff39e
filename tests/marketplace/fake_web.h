#pragma once

// A fake of the image hosts for the downloader's tests: every session it makes answers
// through one handler by host and picture number and notes each request. Thread-safe, so
// several downloaders may share it.

#include "marketplace/http_session.h"
#include "marketplace/wb_image_downloader.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

#include <functional>
#include <memory>

namespace km {

// Reaches the downloader's private host operations for the tests.
struct WbImageDownloaderTestAccess
{
    static DecimalNumber guess_basket(const WbImageDownloader &d, const DecimalNumber &vol)
    {
        return d.guess_basket(vol);
    }
    static QStringList candidate_hosts(const WbImageDownloader &d, const DecimalNumber &vol)
    {
        return d.candidate_hosts(vol);
    }
    static std::optional<QString> find_host(const WbImageDownloader &d,
                                            HttpSession &session,
                                            const DecimalNumber &vol,
                                            const DecimalNumber &part,
                                            const DecimalNumber &nm,
                                            int i,
                                            const QString &file_path)
    {
        return d.find_host(session, vol, part, nm, i, file_path);
    }
    static std::optional<QString> get_remembered(const WbImageDownloader &d,
                                                 const DecimalNumber &vol)
    {
        return WbImageDownloader::get_remembered(vol, d.form_);
    }
    static void remember(const WbImageDownloader &, const DecimalNumber &vol, const QString &host)
    {
        WbImageDownloader::remember(vol, host);
    }
    static QString memory_file() { return WbImageDownloader::memory_file(); }
};

namespace test {

// The order of the domains matters: the tests expect a.test before b.test within each basket.
inline const ImageHostForm TEST_FORM{QStringLiteral("basket-"),
                                     {QStringLiteral("a.test"), QStringLiteral("b.test")}};

// Any status counts as answered, 404 and 500 included; the two outcomes below mean that no usable
// answer came.
inline HttpResponse answer(int status, QByteArray body = {})
{
    return {HttpResponse::Outcome::Answered, status, std::move(body), {}};
}
// The one outcome that makes the host search give up a whole domain.
inline HttpResponse timed_out()
{
    return {HttpResponse::Outcome::TimedOut, 0, {}, QStringLiteral("time-out")};
}
inline HttpResponse failed()
{
    return {HttpResponse::Outcome::Failed, 0, {}, QStringLiteral("refused")};
}

// `digits` must be text that parse accepts, because the result is dereferenced without a check.
inline DecimalNumber dec(const char *digits)
{
    return *DecimalNumber::parse(QString::fromLatin1(digits));
}

// True when the day's log `log` has a line whose message is exactly `message`.
inline bool log_has_line(const QString &log, const QString &message)
{
    for (QString line : log.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        // The "] " before the message pins its start, so a line with extra words ahead of the same
        // text does not match.
        if (line.endsWith(QStringLiteral("] ") + message)) {
            return true;
        }
    }
    return false;
}

class FakeWeb
{
public:
    // (host name, picture number) -> the answer; 404 until a test sets one.
    using Handler = std::function<HttpResponse(const QString &host, int picture)>;

    struct Request
    {
        QUrl url;
        int timeout_ms;
    };

    explicit FakeWeb(Handler handler = {})
        : handler_(std::move(handler))
    {
    }

    // Replaces the handler and forgets the requests so far.
    void reset(Handler handler = {})
    {
        QMutexLocker lock(&mutex_);
        handler_ = std::move(handler);
        requests_.clear();
    }

    // Notes the request before running the handler, so a test can see a request whose handler is
    // still blocked.
    HttpResponse get(const QUrl &url, int timeout_ms)
    {
        // Copied under the lock and called outside it, so a handler may block or take its time
        // while other threads use this object, and reset() cannot destroy it mid-call.
        Handler handler;
        {
            QMutexLocker lock(&mutex_);
            requests_.append({url, timeout_ms});
            handler = handler_;
        }
        // "3.webp" gives 3; a name that does not start with a number gives 0.
        const int picture = url.fileName().section(QLatin1Char('.'), 0, 0).toInt();
        return handler ? handler(url.host(), picture) : answer(404);
    }

    // Returns a copy, so the caller can walk the list while sessions go on adding to it.
    QList<Request> requests() const
    {
        QMutexLocker lock(&mutex_);
        return requests_;
    }
    QStringList request_urls() const
    {
        QStringList out;
        for (const Request &r : requests()) {
            out << r.url.toString();
        }
        return out;
    }

    HttpSessionFactory factory()
    {
        return [this] { return std::make_unique<Session>(this); };
    }

private:
    class Session final : public HttpSession
    {
    public:
        explicit Session(FakeWeb *web)
            : web_(web)
        {
        }
        HttpResponse get(const QUrl &url, int timeout_ms) override
        {
            return web_->get(url, timeout_ms);
        }

    private:
        FakeWeb *web_;
    };

    mutable QMutex mutex_;
    Handler handler_;
    QList<Request> requests_;
};

} // namespace test
} // namespace km
