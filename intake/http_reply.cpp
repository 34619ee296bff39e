/*
 * Builds HTTP/1.0 replies and flat JSON text objects as byte arrays, touching no socket and
 * keeping no state. http_reply() joins the status line, with its phrase from http_reason_phrase(),
 * the date from http_date(), the given fields and the body. json_ascii_object() passes keys and
 * values through the same string writer, so its result is plain ASCII whatever the text holds.
 */
#include "intake/http_reply.h"

#include <QTimeZone>

namespace km {

namespace {

// Walks the UTF-16 units of the text rather than whole characters, and appends the quoted string
// to what out already holds. Empty text gives a bare pair of quotes.
void append_json_string(QByteArray &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        switch (unit) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        default:
            if (unit < 0x20 || unit > 0x7e) {
                // Characters beyond the basic plane are their two UTF-16 halves, each escaped.
                out += "\\u";
                out += hex[(unit >> 12) & 0xf];
                out += hex[(unit >> 8) & 0xf];
                out += hex[(unit >> 4) & 0xf];
                out += hex[unit & 0xf];
            } else {
                out += static_cast<char>(unit);
            }
        }
    }
    out += '"';
}

} // namespace

QByteArray http_reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    default:
        return "Unknown";
    }
}

QByteArray http_date(const QDateTime &when)
{
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = when.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    // Qt counts days from Monday as 1 and months from January as 1, hence the subtractions. The
    // instant must be valid, since an invalid date yields 0 for both. Padding keeps the width
    // fixed: 9:05:03 is written 09:05:03.
    return QByteArray(days[date.dayOfWeek() - 1]) + ", "
           + QByteArray::number(date.day()).rightJustified(2, '0') + ' ' + months[date.month() - 1]
           + ' ' + QByteArray::number(date.year()).rightJustified(4, '0') + ' '
           + QByteArray::number(time.hour()).rightJustified(2, '0') + ':'
           + QByteArray::number(time.minute()).rightJustified(2, '0') + ':'
           + QByteArray::number(time.second()).rightJustified(2, '0') + " GMT";
}

QByteArray
http_reply(int status, const HttpFields &fields, const QByteArray &body, const QDateTime &now)
{
    QByteArray out;
    out.reserve(160 + body.size());
    out += "HTTP/1.0 " + QByteArray::number(status) + ' ' + http_reason_phrase(status) + "\r\n";
    out += QByteArray("Server: ") + HTTP_SERVER_NAME + "\r\n";
    out += "Date: " + http_date(now) + "\r\n";
    // Names and values are written as given, so neither may contain a line break, which would end
    // the field early.
    for (const auto &field : fields) {
        out += field.first + ": " + field.second + "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

QByteArray json_ascii_object(const QList<QPair<QString, QString>> &members)
{
    QByteArray out = "{";
    bool first = true;
    for (const auto &member : members) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_json_string(out, member.first);
        out += ": ";
        append_json_string(out, member.second);
    }
    out += '}';
    return out;
}

} // namespace km
