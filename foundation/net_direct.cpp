#include "foundation/net_direct.h"

#include "foundation/net_wire.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <exception>
#include <memory>

namespace km::net::direct {

QSslConfiguration tls_configuration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString file = qEnvironmentVariable("KEMRI_TEST_CA_FILE");
    if (file.isEmpty()) {
        return config;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        throw NetError(ErrorKind::Tls, QStringLiteral("не удалось прочитать KEMRI_TEST_CA_FILE (")
                                           + file + QStringLiteral(")"));
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(in.readAll(), QSsl::Pem);
    if (certs.isEmpty()) {
        throw NetError(ErrorKind::Tls, QStringLiteral("в KEMRI_TEST_CA_FILE нет сертификатов (")
                                           + file + QStringLiteral(")"));
    }
    config.addCaCertificates(certs);
    return config;
}

namespace {

bool is_redirect_status(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString too_large_text(qint64 max)
{
    return QStringLiteral("ответ сервера больше допустимого (") + QString::number(max)
           + QStringLiteral(" байт)");
}

// Transport failures of a reply; an HTTP status with its error code is an answer instead.
bool is_transport_error(QNetworkReply::NetworkError error, int status)
{
    if (error == QNetworkReply::NoError) {
        return false;
    }
    // No status line arrived, so whatever went wrong happened before there was an answer.
    if (status <= 0) {
        return true;
    }
    // Qt reports HTTP error statuses as network errors too. Codes 201-299 stand for 4xx and
    // 401-499 for 5xx answers, and status 400 comes as ProtocolInvalidOperationError. A 404 (code
    // 203) is thus an answer, while a connection closed in the middle of a 200 body (code 2) is a
    // transport failure.
    const int code = static_cast<int>(error);
    const bool content_or_server = (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
    return !(content_or_server || error == QNetworkReply::ProtocolInvalidOperationError);
}

// Why a hop was ended early; None means the reply came to its end by itself.
enum class Stop { None, WaitTimeout, OverallTimeout, Aborted, TooLarge, Thrown };

// One hop: sends the request, waits for its end, and hands the body on.
class Hop
{
public:
    // Keeps the reply and the options by pointer and reference, so both must outlive the Hop. The
    // connections use loop_ as their context and end with it. An overall_left of 0 means no
    // overall limit.
    Hop(QNetworkReply *reply,
        const RequestOptions &options,
        bool follow_redirects,
        int overall_left)
        : reply_(reply)
        , options_(options)
        , follow_(follow_redirects)
        , streaming_(options.on_head || options.on_data)
    {
        // Precise: a coarse timer may fire up to 5 % early, which would cut a wait short.
        wait_timer_.setTimerType(Qt::PreciseTimer);
        overall_timer_.setTimerType(Qt::PreciseTimer);
        // This timer measures silence: each sign of activity below restarts it. The overall timer
        // is started once and runs on regardless of activity.
        wait_timer_.setSingleShot(true);
        wait_timer_.setInterval(options.wait_timeout_ms);
        QObject::connect(&wait_timer_, &QTimer::timeout, &loop_,
                         [this] { stop(Stop::WaitTimeout); });
        if (overall_left > 0) {
            overall_timer_.setSingleShot(true);
            overall_timer_.setInterval(overall_left);
            QObject::connect(&overall_timer_, &QTimer::timeout, &loop_,
                             [this] { stop(Stop::OverallTimeout); });
            overall_timer_.start();
        }
        if (options.abort) {
            // The flag sends no signal when it changes, so it is polled; an abort is noticed after
            // about 50 ms at most while the loop is free to run.
            abort_poll_.setInterval(50);
            QObject::connect(&abort_poll_, &QTimer::timeout, &loop_, [this] {
                if (options_.abort->load()) {
                    stop(Stop::Aborted);
                }
            });
            abort_poll_.start();
        }
        const auto activity = [this] { wait_timer_.start(); };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop_, activity);
        QObject::connect(reply, &QNetworkReply::encrypted, &loop_, activity);
        QObject::connect(reply, &QNetworkReply::uploadProgress, &loop_, activity);
        QObject::connect(reply, &QNetworkReply::downloadProgress, &loop_, activity);
        QObject::connect(reply, &QNetworkReply::readyRead, &loop_, [this] {
            wait_timer_.start();
            take_body(false);
        });
        // The errors are only noted, not ignored, so the handshake still fails; perform() adds
        // these texts to its exception.
        QObject::connect(reply, &QNetworkReply::sslErrors, &loop_,
                         [this](const QList<QSslError> &errors) {
                             for (const QSslError &e : errors) {
                                 ssl_errors_ << e.errorString();
                             }
                         });
        QObject::connect(reply, &QNetworkReply::finished, &loop_, &QEventLoop::quit);
    }

    // Runs to the end of the reply; the final body pieces are taken here, outside the loop.
    void run()
    {
        // An abort requested earlier has to be handled before the loop. The loop forgets a quit()
        // made before exec(), so it is entered only if abort() hasn't already finished the reply.
        if (options_.abort && options_.abort->load()) {
            stop(Stop::Aborted);
        }
        if (!reply_->isFinished()) {
            wait_timer_.start();
            // User input stays queued during the wait, so clicks and keys can't start other work
            // from inside this call.
            loop_.exec(QEventLoop::ExcludeUserInputEvents);
        }
        wait_timer_.stop();
        overall_timer_.stop();
        abort_poll_.stop();
        // Comes before any look at the reply's error: abort() leaves a cancellation error there,
        // which would hide the real reason.
        rethrow_stop();
        if (!is_redirect_hop() && !is_transport_error(reply_->error(), status())) {
            take_body(true);
        }
    }

    // Gives 0 until the status line has arrived, because the attribute is then an invalid
    // QVariant.
    int status() const
    {
        return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // With RedirectPolicy::None a 3xx status isn't a redirect hop, and its page is delivered like
    // any other answer.
    bool is_redirect_hop() const { return follow_ && is_redirect_status(status()); }
    const QStringList &ssl_errors() const { return ssl_errors_; }
    QByteArray &body() { return body_; }
    Response head() const
    {
        Response r;
        r.status = status();
        r.headers = reply_->rawHeaderPairs();
        r.url = reply_->url();
        return r;
    }
    void deliver_head_if_due()
    {
        // Reached from take_body() and again from perform(), so the flag lets it act once. It is
        // set before the callback, which may process events or throw.
        if (!head_delivered_) {
            head_delivered_ = true;
            const Response h = head();
            // An announced length above the limit fails before the receiver sees the head. A
            // missing or unreadable length passes here and is left to the byte counts in
            // take_body().
            if (const auto length = h.header("Content-Length")) {
                bool ok = false;
                const qint64 announced = length->trimmed().toLongLong(&ok);
                if (ok && announced > options_.max_bytes) {
                    throw NetError(ErrorKind::TooLarge, too_large_text(options_.max_bytes));
                }
            }
            if (options_.on_head) {
                options_.on_head(h);
            }
        }
    }

private:
    void stop(Stop why)
    {
        // The first reason wins. It is recorded before abort(), which can emit signals at once:
        // take_body() then sees the stop and takes nothing more.
        if (stop_ == Stop::None) {
            stop_ = why;
        }
        reply_->abort();
        loop_.quit();
    }

    void rethrow_stop()
    {
        switch (stop_) {
        case Stop::None:
            return;
        case Stop::WaitTimeout:
            throw wire::wait_timeout_error(options_.wait_timeout_ms);
        case Stop::OverallTimeout:
            throw wire::overall_timeout_error(options_.overall_timeout_ms);
        case Stop::Aborted:
            throw NetError(ErrorKind::Aborted, QStringLiteral("запрос прерван"));
        case Stop::TooLarge:
            throw NetError(ErrorKind::TooLarge, too_large_text(options_.max_bytes));
        case Stop::Thrown:
            std::rethrow_exception(thrown_);
        }
    }

    // Takes what has arrived: whole pieces while the reply runs, everything at its end. The
    // receiver writes each piece out and returns; it processes no events meanwhile.
    void take_body(bool at_end)
    {
        if (stop_ != Stop::None || status() <= 0) {
            return;
        }
        if (is_redirect_hop()) {
            reply_->readAll(); // a redirect's page is not the answer
            return;
        }
        try {
            deliver_head_if_due();
            if (!streaming_) {
                body_ += reply_->readAll();
                if (body_.size() > options_.max_bytes) {
                    throw NetError(ErrorKind::TooLarge, too_large_text(options_.max_bytes));
                }
            } else {
                const qint64 piece = qMax(1, options_.piece_size);
                while (reply_->bytesAvailable() >= piece
                       || (at_end && reply_->bytesAvailable() > 0)) {
                    const QByteArray data = reply_->read(piece);
                    received_ += data.size();
                    if (received_ > options_.max_bytes) {
                        throw NetError(ErrorKind::TooLarge, too_large_text(options_.max_bytes));
                    }
                    if (options_.on_data) {
                        options_.on_data(data);
                    }
                }
            }
        } catch (...) {
            if (at_end) {
                throw;
            }
            thrown_ = std::current_exception();
            stop(Stop::Thrown);
        }
    }

    QNetworkReply *reply_;
    const RequestOptions &options_;
    const bool follow_;
    const bool streaming_;
    QEventLoop loop_;
    QTimer wait_timer_;
    QTimer overall_timer_;
    QTimer abort_poll_;
    Stop stop_ = Stop::None;
    std::exception_ptr thrown_;
    QStringList ssl_errors_;
    QByteArray body_;
    qint64 received_ = 0;
    bool head_delivered_ = false;
};

} // namespace

// URL, method, payload and content type are taken by value because a redirect rewrites them for
// the next hop.
Response perform(QUrl url,
                 QByteArray method,
                 QByteArray payload,
                 QByteArray content_type,
                 const RequestOptions &options)
{
    wire::check_first_url(url, options.redirects);
    const QSslConfiguration tls = tls_configuration();
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const bool follow = options.redirects != RedirectPolicy::None;
    // Started once, outside the loop, so all hops share one overall limit.
    QElapsedTimer started;
    started.start();

    for (int hops = 0;; ++hops) {
        QNetworkRequest request(url);
        request.setSslConfiguration(tls);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        for (const RawHeader &h : options.headers) {
            request.setRawHeader(h.first, h.second);
        }
        // Set after the caller's headers, so it replaces a Content-Type given among them.
        if (!content_type.isEmpty()) {
            request.setRawHeader("Content-Type", content_type);
        }
        int overall_left = 0;
        if (options.overall_timeout_ms > 0) {
            // With a limit of 30000 ms and 12000 spent, the hop gets 18000. Once the limit is used
            // up it gets 1 and not 0, which Hop would take as no limit.
            overall_left = qMax<qint64>(1, options.overall_timeout_ms - started.elapsed());
        }
        QNetworkReply *reply = method == "GET"
                                   ? manager.get(request)
                                   : manager.sendCustomRequest(request, method, payload);
        // Declared before the Hop, so the Hop with its connections is destroyed first and the
        // reply after it.
        const std::unique_ptr<QNetworkReply> owned(reply);
        Hop hop(reply, options, follow, overall_left);
        hop.run();

        if (hop.is_redirect_hop()) {
            const QByteArray location = reply->rawHeader("Location");
            // A redirect status without a Location falls through and is returned as the answer,
            // with an empty body because the Hop drops redirect pages.
            if (!location.isEmpty()) {
                // With max_redirects 5, the redirects seen at hops 0 to 4 are followed and the
                // sixth throws; with 0 the first one does.
                if (hops + 1 > options.max_redirects) {
                    throw NetError(ErrorKind::Redirect,
                                   QStringLiteral("слишком много перенаправлений (больше ")
                                       + QString::number(options.max_redirects)
                                       + QStringLiteral(")"));
                }
                // A relative Location is resolved against the current hop's URL, not the first
                // one.
                const QUrl next = url.resolved(QUrl::fromEncoded(location));
                wire::check_hop(url, next, options.redirects);
                const int status = hop.status();
                // 307 and 308 keep method and payload; the other three go on as a GET without a
                // body.
                if (method != "GET" && (status == 301 || status == 302 || status == 303)) {
                    method = "GET";
                    payload.clear();
                    content_type.clear();
                }
                url = next;
                continue;
            }
        }
        const int status = hop.status();
        if (is_transport_error(reply->error(), status)) {
            // Certificate and handshake failures get their own kind, with the collected reasons
            // appended to Qt's general text.
            if (reply->error() == QNetworkReply::SslHandshakeFailedError
                || !hop.ssl_errors().isEmpty()) {
                QString text = reply->errorString();
                if (!hop.ssl_errors().isEmpty()) {
                    text += QStringLiteral(": ") + hop.ssl_errors().join(QStringLiteral("; "));
                }
                throw NetError(ErrorKind::Tls, text);
            }
            throw NetError(ErrorKind::Network, reply->errorString());
        }
        hop.deliver_head_if_due(); // a streamed answer without a body still gets its head
        Response response = hop.head();
        // A streamed body has already gone to the callbacks, so response.body stays empty.
        if (!(options.on_head || options.on_data)) {
            response.body = std::move(hop.body());
        }
        return response;
    }
}

} // namespace km::net::direct
