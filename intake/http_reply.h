#pragma once

// Writing HTTP/1.0 replies and their JSON bodies byte for byte as the browser page's script
// expects them.

#include "foundation/km_version.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace km {

using HttpFields = QList<QPair<QByteArray, QByteArray>>;

// The server-identification value that heads every reply after the status line.
inline constexpr char HTTP_SERVER_NAME[] = "Kemri_ZUD/" KM_VERSION_STRING;

// The standard reason phrase of a status code ("OK", "Not Found", ...).
QByteArray http_reason_phrase(int status);

// The HTTP date form of an instant, in GMT: "Mon, 21 Dec 2026 18:14:51 GMT".
QByteArray http_date(const QDateTime &when);

// "HTTP/1.0 <status> <reason>", the Server and Date fields, then `fields` in the given
// order, the blank line and `body`. No Content-Length: the close of the connection ends the
// body.
QByteArray
http_reply(int status, const HttpFields &fields, const QByteArray &body, const QDateTime &now);

// A JSON object of text members in the given order, written as ASCII: members separated by
// ", ", a ": " after each key, every character outside ASCII (and every control character)
// as a \u escape with four lower-case hexadecimal digits.
QByteArray json_ascii_object(const QList<QPair<QString, QString>> &members);

} // namespace km
