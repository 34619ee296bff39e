#pragma once

// The JSON body of a browser post, read strictly: the text must be valid JSON as RFC 8259
// defines it, and whole numbers keep the digits the page sent, however long.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <stdexcept>

namespace km {

// Why a body is not a JSON object; what() is the text for the log and the 400 reply.
class JsonBodyError : public std::runtime_error
{
public:
    explicit JsonBodyError(const QString &text);
};

struct JsonBody
{
    QJsonObject object;
    // The members of the object whose value is a whole number in JSON's plain form (digits,
    // an optional minus, no fraction or exponent), as written.
    QHash<QString, QByteArray> integer_digits;
};

// Parses `bytes` as one JSON object. Throws JsonBodyError for invalid JSON (a raw control
// character inside a string among it), bytes that are not UTF-8, an empty body and a value
// that is not an object.
JsonBody parse_json_object(const QByteArray &bytes);

} // namespace km
