/*
 * Reads a JSON object with Qt, then goes over the raw bytes twice more for what Qt does not give:
 * refusal of raw control characters in strings, and the exact digits of long whole numbers.
 * parse_json_object() runs these steps in a fixed order, because both scans take the bytes to be
 * valid JSON and do not check the structure themselves. Bad input leaves as a JsonBodyError, so a
 * returned body is complete.
 */
#include "intake/json_body.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>

namespace km {

namespace {

bool is_number_byte(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

QString key_text(const QByteArray &quoted)
{
    if (!quoted.contains('\\')) {
        return QString::fromUtf8(quoted.mid(1, quoted.size() - 2));
    }
    // Escapes in a key: let the JSON reader decode it like any other string.
    return QJsonDocument::fromJson("[" + quoted + "]").array().at(0).toString();
}

// Qt's reader lets raw control characters through inside strings; JSON does not. Outside
// strings Qt already refuses everything but the four blanks.
void refuse_raw_controls(const QByteArray &bytes)
{
    bool in_string = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (!in_string) {
            in_string = c == '"';
        } else if (c == '\\') {
            // Steps over the escaped byte, so that the quote in \" does not end the string.
            ++i;
        } else if (c == '"') {
            in_string = false;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            throw JsonBodyError(
                QStringLiteral("invalid JSON: control character in a string at offset %1").arg(i));
        }
    }
}

// The plain whole numbers among the top-level members of a valid JSON object, by key.
QHash<QString, QByteArray> top_level_integers(const QByteArray &bytes)
{
    static const QRegularExpression plain_integer(QStringLiteral("^-?[0-9]+$"));
    QHash<QString, QByteArray> found;
    int depth = 0;
    bool want_value = false;
    QByteArray key;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '"') {
            const qsizetype start = i;
            // Runs to the closing quote, so braces, colons and digits inside strings do not reach
            // the tests below.
            for (++i; i < bytes.size() && bytes.at(i) != '"'; ++i) {
                if (bytes.at(i) == '\\') {
                    ++i;
                }
            }
            // Only a string at depth 1 with no value awaited is a key. In {"a": "b"} the colon
            // sets want_value, so "b" leaves the key alone.
            if (depth == 1 && !want_value) {
                key = bytes.mid(start, i - start + 1);
            }
            want_value = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            want_value = false;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (depth == 1 && c == ':') {
            want_value = true;
        } else if (depth == 1 && c == ',') {
            want_value = false;
        } else if (depth == 1 && want_value && is_number_byte(c)) {
            const qsizetype start = i;
            while (i + 1 < bytes.size() && is_number_byte(bytes.at(i + 1))) {
                ++i;
            }
            const QByteArray token = bytes.mid(start, i - start + 1);
            // In {"id": 12345678901234567890, "w": 1.5} the first token matches and keeps all 20
            // digits, while 1.5 does not match. A repeated key overwrites the earlier entry.
            if (plain_integer.match(QString::fromLatin1(token)).hasMatch()) {
                found.insert(key_text(key), token);
            }
            want_value = false;
        }
    }
    return found;
}

} // namespace

JsonBodyError::JsonBodyError(const QString &text)
    : std::runtime_error(text.toStdString())
{
}

JsonBody parse_json_object(const QByteArray &bytes)
{
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        throw JsonBodyError(QStringLiteral("invalid JSON: %1 at offset %2")
                                .arg(parse_error.errorString())
                                .arg(parse_error.offset));
    }
    refuse_raw_controls(bytes);
    if (!document.isObject()) {
        throw JsonBodyError(QStringLiteral("the JSON value is not an object"));
    }
    JsonBody body{document.object(), {}};
    const QHash<QString, QByteArray> integers = top_level_integers(bytes);
    for (auto it = integers.cbegin(); it != integers.cend(); ++it) {
        // Only where the member Qt kept is that number (a repeated key keeps one of them).
        const QJsonValue kept = body.object.value(it.key());
        // Both sides are taken as doubles, so digits beyond a double's precision do not spoil the
        // match. Where Qt kept a string under a repeated key, isDouble() fails and the digits are
        // left out.
        if (kept.isDouble() && kept.toDouble() == it.value().toDouble()) {
            body.integer_digits.insert(it.key(), it.value());
        }
    }
    return body;
}

} // namespace km
