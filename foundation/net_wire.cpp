#include "foundation/net_wire.h"

#include <QDataStream>
#include <QIODevice>

namespace km::net::wire {

namespace {

// Pinned so that both processes lay out Qt types alike, whatever their Qt takes as its default.
constexpr auto STREAM_VERSION = QDataStream::Qt_6_0;

NetError malformed()
{
    return NetError(ErrorKind::Network,
                    QStringLiteral("сетевой процесс прислал неразборчивое сообщение"));
}

void put_length(QByteArray &out, quint32 length)
{
    // Most significant byte first: 258 is written as 00 00 01 02.
    out.append(static_cast<char>((length >> 24) & 0xff));
    out.append(static_cast<char>((length >> 16) & 0xff));
    out.append(static_cast<char>((length >> 8) & 0xff));
    out.append(static_cast<char>(length & 0xff));
}

quint32 get_length(const char *p)
{
    // Goes through unsigned char because a plain char may be signed, and 0xff would then widen to
    // 0xffffffff.
    const auto byte = [p](int i) { return static_cast<quint32>(static_cast<unsigned char>(p[i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

template<typename Fill> QByteArray encode(Fill fill)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setVersion(STREAM_VERSION);
    fill(s);
    return out;
}

template<typename Read> void decode(const QByteArray &payload, Read read)
{
    QDataStream s(payload);
    s.setVersion(STREAM_VERSION);
    read(s);
    // Bytes left over count as an error just like missing ones, so a field added on one side only
    // is noticed.
    if (s.status() != QDataStream::Ok || !s.atEnd()) {
        throw malformed();
    }
}

} // namespace

QByteArray request_frame(const Request &request)
{
    const QByteArray body = encode([&](QDataStream &s) {
        const RequestOptions &o = request.options;
        // Widths are fixed by the casts. The callbacks and the abort flag can't cross to another
        // process and are left out.
        s << request.method << request.url << request.payload << request.content_type
          << qint32(o.wait_timeout_ms) << qint32(o.overall_timeout_ms) << qint64(o.max_bytes)
          << qint32(o.redirects) << qint32(o.max_redirects) << o.headers << qint32(o.piece_size);
    });
    QByteArray out;
    put_length(out, static_cast<quint32>(body.size()));
    return out + body;
}

std::optional<QByteArray>
read_request_payload(const std::function<bool(char *, qsizetype)> &read_exact)
{
    char length_bytes[4];
    if (!read_exact(length_bytes, sizeof length_bytes)) {
        return std::nullopt;
    }
    const quint32 length = get_length(length_bytes);
    if (length > MAX_FRAME) {
        return std::nullopt;
    }
    QByteArray payload(qsizetype(length), Qt::Uninitialized);
    if (!read_exact(payload.data(), qsizetype(length))) {
        return std::nullopt;
    }
    return payload;
}

Request decode_request(const QByteArray &payload)
{
    Request r;
    decode(payload, [&](QDataStream &s) {
        qint32 wait = 0;
        qint32 overall = 0;
        qint64 max_bytes = 0;
        qint32 redirects = 0;
        qint32 max_redirects = 0;
        qint32 piece = 0;
        s >> r.method >> r.url >> r.payload >> r.content_type >> wait >> overall >> max_bytes
            >> redirects >> max_redirects >> r.options.headers >> piece;
        // Tested before the cast to the enum. The bad status makes decode() throw after this
        // lambda returns, so the half-filled request is never handed out. The test relies on None
        // and HttpsOnly being the lowest and highest values.
        if (redirects < int(RedirectPolicy::None) || redirects > int(RedirectPolicy::HttpsOnly)) {
            s.setStatus(QDataStream::ReadCorruptData);
        }
        r.options.wait_timeout_ms = wait;
        r.options.overall_timeout_ms = overall;
        r.options.max_bytes = max_bytes;
        r.options.redirects = static_cast<RedirectPolicy>(redirects);
        r.options.max_redirects = max_redirects;
        r.options.piece_size = piece;
    });
    return r;
}

QByteArray frame(FrameType type, const QByteArray &payload)
{
    QByteArray out;
    // Five bytes of header: one for the type, four for the length.
    out.reserve(payload.size() + 5);
    out.append(static_cast<char>(type));
    put_length(out, static_cast<quint32>(payload.size()));
    return out + payload;
}

// The body isn't included; it travels in Data frames.
QByteArray encode_head(const Response &head)
{
    return encode([&](QDataStream &s) { s << qint32(head.status) << head.headers << head.url; });
}

Response decode_head(const QByteArray &payload)
{
    Response r;
    decode(payload, [&](QDataStream &s) {
        qint32 status = 0;
        s >> status >> r.headers >> r.url;
        r.status = status;
    });
    return r;
}

QByteArray encode_error(ErrorKind kind, const QString &description)
{
    return encode([&](QDataStream &s) { s << qint32(kind) << description; });
}

NetError decode_error(const QByteArray &payload)
{
    qint32 kind = 0;
    QString description;
    decode(payload, [&](QDataStream &s) {
        s >> kind >> description;
        // A new ErrorKind outside these two bounds would be rejected here.
        if (kind < int(ErrorKind::BadUrl) || kind > int(ErrorKind::Aborted)) {
            s.setStatus(QDataStream::ReadCorruptData);
        }
    });
    return NetError(static_cast<ErrorKind>(kind), description);
}

std::optional<std::pair<FrameType, QByteArray>> FrameReader::next()
{
    const qsizetype available = buffer_.size() - start_;
    if (available < 5) {
        return std::nullopt;
    }
    const char *p = buffer_.constData() + start_;
    const auto type = static_cast<FrameType>(p[0]);
    if (type != FrameType::Head && type != FrameType::Data && type != FrameType::End
        && type != FrameType::Error && type != FrameType::Alive) {
        throw malformed();
    }
    const quint32 length = get_length(p + 1);
    if (length > MAX_FRAME) {
        throw malformed();
    }
    if (available < 5 + qsizetype(length)) {
        return std::nullopt;
    }
    QByteArray payload(p + 5, qsizetype(length));
    start_ += 5 + qsizetype(length);
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        buffer_.remove(0, start_);
        start_ = 0;
    }
    return std::make_pair(type, std::move(payload));
}

int alive_interval_ms(int wait_ms)
{
    return qBound(20, wait_ms / 4, 1000);
}

namespace {

QString seconds_text(int ms)
{
    return QString::number(ms / 1000.0, 'g', 3) + QStringLiteral(" с");
}

} // namespace

NetError wait_timeout_error(int wait_ms)
{
    return NetError(ErrorKind::Timeout,
                    QStringLiteral("сервер не отвечает дольше ") + seconds_text(wait_ms));
}

NetError overall_timeout_error(int overall_ms)
{
    return NetError(ErrorKind::Timeout,
                    QStringLiteral("обмен с сервером длится дольше ") + seconds_text(overall_ms));
}

namespace {

bool is_http_scheme(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

} // namespace

void check_first_url(const QUrl &url, RedirectPolicy policy)
{
    // QUrl stores the scheme in lower case, so the plain comparison also accepts "HTTPS".
    if (!url.isValid() || !is_http_scheme(url) || url.host().isEmpty()) {
        throw NetError(ErrorKind::BadUrl, QStringLiteral("неверный адрес: ") + url.toString());
    }
    if (policy == RedirectPolicy::HttpsOnly && url.scheme() != QLatin1String("https")) {
        throw NetError(ErrorKind::BadUrl, QStringLiteral("адрес не https: ") + url.toString());
    }
}

void check_hop(const QUrl &from, const QUrl &to, RedirectPolicy policy)
{
    if (!to.isValid() || !is_http_scheme(to) || to.host().isEmpty()) {
        throw NetError(ErrorKind::Redirect,
                       QStringLiteral("перенаправление на недопустимый адрес: ") + to.toString());
    }
    // A step from https down to http is refused under every policy; http to http is refused only
    // under HttpsOnly.
    const bool https_to_http =
        from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("http");
    if (https_to_http
        || (policy == RedirectPolicy::HttpsOnly && to.scheme() != QLatin1String("https"))) {
        throw NetError(ErrorKind::Redirect,
                       QStringLiteral("перенаправление на небезопасный адрес: ") + to.toString());
    }
}

} // namespace km::net::wire
