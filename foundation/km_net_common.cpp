// The parts of the HTTP client that do not touch the network: addresses, errors, answers and
// form bodies.

#include "foundation/km_net.h"

#include <QRandomGenerator>

#include <iterator>

#ifndef KM_SERVER_HOST
#define KM_SERVER_HOST "kemri.pro"
#endif

namespace km::net {

const char *const SERVER_HOST = KM_SERVER_HOST;

QString server_base()
{
    const QString over = qEnvironmentVariable("KEMRI_SERVER_BASE");
    if (!over.isEmpty()) {
        // Drops one trailing slash only: "x/" becomes "x", while "x//" keeps one.
        return over.endsWith(QLatin1Char('/')) ? over.chopped(1) : over;
    }
    return QStringLiteral("https://") + QString::fromLatin1(SERVER_HOST);
}

// The text is stored as UTF-8, so what() has to be read back with QString::fromUtf8 to keep
// non-ASCII descriptions intact.
NetError::NetError(ErrorKind kind, const QString &description)
    : std::runtime_error(description.toStdString())
    , kind_(kind)
{
}

std::optional<QByteArray> Response::header(const QByteArray &name) const
{
    // The first match wins when a header is repeated. An absent header gives nullopt, one present
    // without a value gives an empty array.
    for (const RawHeader &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return h.second;
        }
    }
    return std::nullopt;
}

QByteArray form_data_escape(const QString &value)
{
    QByteArray out;
    const QByteArray utf8 = value.toUtf8();
    out.reserve(utf8.size());
    // Working byte by byte is enough: every byte of a multi-byte UTF-8 character is 0x80 or above
    // and can't match these three. A "%" passes unchanged, so a"b becomes a%22b and a%22b stays as
    // it is.
    for (const char c : utf8) {
        if (c == '\n') {
            out += "%0A";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '"') {
            out += "%22";
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray multipart_body(const QList<FormPart> &parts, const QByteArray &boundary)
{
    QByteArray body;
    for (const FormPart &part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + form_data_escape(part.name) + '"';
        // A filename that is set but empty is still written, as filename="".
        if (part.filename) {
            body += "; filename=\"" + form_data_escape(*part.filename) + '"';
        }
        body += "\r\n\r\n";
        // The data goes in raw, so the boundary must not occur inside it.
        body += part.data;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QByteArray random_boundary()
{
    // 24 random bytes as hex: never in a text part by chance, and only token characters.
    quint32 words[6];
    // Six 32-bit words give 48 hex digits; with the 21-character prefix the boundary has 69
    // characters, within the 70 that multipart allows.
    QRandomGenerator::system()->generate(std::begin(words), std::end(words));
    const QByteArray bytes(reinterpret_cast<const char *>(words), sizeof words);
    return QByteArrayLiteral("----KemriFormBoundary") + bytes.toHex();
}

} // namespace km::net
