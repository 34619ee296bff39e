/*
 * Pins the exact bytes of two writers: one turns key and text pairs into an ASCII-only JSON
 * object, the other builds an HTTP/1.0 reply from a status, fields, a body and a given time. Whole
 * byte arrays are compared, so spacing, escape case and field order all count.
 */
#include "intake/http_reply.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(HttpReply, JsonBodiesAreAsciiWithLowerCaseEscapesAndSpacedSeparators)
{
    const QByteArray ok =
        json_ascii_object({{QStringLiteral("status"), QStringLiteral("ok")},
                           {QStringLiteral("message"), QStringLiteral("Номер получен")}});
    EXPECT_EQ(ok, R"({"status": "ok", "message": "\u041d\u043e\u043c\u0435\u0440 )"
                  R"(\u043f\u043e\u043b\u0443\u0447\u0435\u043d"})");
    // 29 bytes precede the message text, 12 Cyrillic letters take 6 bytes each, and the blank and
    // closing two characters make 29 + 72 + 1 + 2 = 104.
    EXPECT_EQ(ok.size(), 104);

    struct Case
    {
        QString text;
        QByteArray written;
    };
    // Characters beyond the 16-bit range are escaped as two UTF-16 halves, and a null string is
    // written as an empty one.
    const std::vector<Case> cases = {
        {QStringLiteral("q\"b\\c"), R"("q\"b\\c")"},
        {QStringLiteral("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
        {QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f) + QLatin1Char('~'),
         R"("\u0001\u001f\u007f~")"},
        {QStringLiteral("é😀"), R"("\u00e9\ud83d\ude00")"},
        {QString(), R"("")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written.toStdString());
        EXPECT_EQ(json_ascii_object({{QStringLiteral("k"), c.text}}), "{\"k\": " + c.written + "}");
    }
    EXPECT_EQ(json_ascii_object({}), "{}");
}

TEST(HttpReply, StatusLineServerAndDateComeFirstThenTheFieldsInOrder)
{
    const QDateTime when(QDate(2027, 3, 5), QTime(7, 4, 9), Qt::UTC);
    EXPECT_EQ(http_date(when), "Fri, 05 Mar 2027 07:04:09 GMT");
    // The same instant reads 10:04:09 at +3 h, so the writer has to convert to UTC before
    // formatting.
    EXPECT_EQ(http_date(when.toOffsetFromUtc(3 * 3600)), "Fri, 05 Mar 2027 07:04:09 GMT");

    EXPECT_EQ(http_reply(404, {}, QByteArray(), when),
              "HTTP/1.0 404 Not Found\r\nServer: Kemri_ZUD/3.6.0\r\n"
              "Date: Fri, 05 Mar 2027 07:04:09 GMT\r\n\r\n");
    EXPECT_EQ(http_reply(200, {{"B", "2"}, {"A", "1"}}, "{}", when),
              "HTTP/1.0 200 OK\r\nServer: Kemri_ZUD/3.6.0\r\n"
              "Date: Fri, 05 Mar 2027 07:04:09 GMT\r\nB: 2\r\nA: 1\r\n\r\n{}");
    for (const auto &[status, phrase] :
         std::vector<std::pair<int, QByteArray>>{{204, "No Content"},
                                                 {400, "Bad Request"},
                                                 {431, "Request Header Fields Too Large"},
                                                 {501, "Not Implemented"}}) {
        EXPECT_EQ(http_reason_phrase(status), phrase);
    }
}

} // namespace
} // namespace km
