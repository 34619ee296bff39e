/*
 * Checks a reader of HTTP request heads that is fed a growing buffer and stays Incomplete until it
 * reaches a verdict. A table of requests is replayed in pieces of several sizes, and a fuzz test
 * compares one feed of the whole input with many small ones. The verdict must depend on the bytes
 * alone, and what follows the head is left to the caller, found through body_offset().
 */
#include "intake/http_request_head.h"

#include <gtest/gtest.h>

#include <random>

namespace km {
namespace {

using Status = HttpRequestHead::Status;

struct HeadCase
{
    const char *name;
    QByteArray bytes;
    Status status;
    // Left empty when the row checks neither method nor target; rows that fail after the target
    // still expect both.
    QByteArray method;
    QByteArray target;
    QByteArray body; // what follows the head, when complete
};

// Feeds `bytes` as if they arrived in pieces of `step` bytes.
HttpRequestHead::Status feed_in_steps(HttpRequestHead &head, const QByteArray &bytes, int step)
{
    QByteArray received;
    // Each call passes everything received so far, not just the new piece: 5 bytes in steps of 2
    // are fed as 2, 4, then 5 bytes. Feeding stops at the first verdict, and empty input returns
    // the initial status without any feed.
    for (qsizetype at = 0; at < bytes.size() && head.status() == Status::Incomplete; at += step) {
        received += bytes.mid(at, step);
        head.feed(received);
    }
    return head.status();
}

TEST(HttpRequestHead, ReadsRequestLineAndFieldsIndependentlyOfHowTheBytesArrive)
{
    // This field alone takes 7 + 8200 + 2 = 8209 bytes, which already exceeds 8192.
    const QByteArray big_field = "X-Pad: " + QByteArray(8200, 'a') + "\r\n";
    const std::vector<HeadCase> cases = {
        {"post with body", "POST /print HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", Status::Complete,
         "POST", "/print", "{}"},
        {"bare line feeds", "POST /print HTTP/1.1\nContent-Length: 2\n\n{}", Status::Complete,
         "POST", "/print", "{}"},
        {"options without fields", "OPTIONS * HTTP/1.1\r\n\r\n", Status::Complete, "OPTIONS", "*",
         ""},
        {"target kept whole", "POST /print?x=1#y HTTP/1.0\r\n\r\n", Status::Complete, "POST",
         "/print?x=1#y", ""},
        {"chunked body left to the caller",
         "POST /print HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         Status::Complete, "POST", "/print", "2\r\n{}\r\n0\r\n\r\n"},
        {"tunnel request", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\nxy", Status::Complete, "CONNECT",
         "127.0.0.1:443", "xy"},
        {"protocol upgrade",
         "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nxy",
         Status::Complete, "GET", "/ws", "xy"},
        {"known method", "DELETE /print HTTP/1.0\r\n\r\n", Status::Complete, "DELETE", "/print",
         ""},
        {"unknown method", "FETCH /print HTTP/1.0\r\n\r\n", Status::UnknownMethod, "", "", ""},
        {"length not a number", "POST /print HTTP/1.0\r\nContent-Length: abc\r\n\r\n",
         Status::BadLength, "POST", "/print", ""},
        {"negative length", "POST /print HTTP/1.0\r\nContent-Length: -5\r\n\r\n", Status::BadLength,
         "POST", "/print", ""},
        {"two lengths", "POST /print HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n{",
         Status::BadLength, "POST", "/print", ""},
        {"garbage", "\x16\x03\x01\x02\x00\x01\x00", Status::Malformed, "", "", ""},
        {"bad version", "POST /print HTTP/x\r\n\r\n", Status::Malformed, "POST", "/print", ""},
        {"lone CR ends no head", "POST /print HTTP/1.0\r\nA: 1\r\n\rX", Status::Malformed, "POST",
         "/print", ""},
        {"lower-case word", "hello there\r\n\r\n", Status::Malformed, "", "", ""},
        {"head over 8 KiB", "POST /print HTTP/1.0\r\n" + big_field + "\r\n", Status::TooLarge,
         "POST", "/print", ""},
        {"unfinished head", "POST /print HTTP/1.0\r\nContent-Length: 2\r\n", Status::Incomplete,
         "POST", "/print", ""},
    };
    for (const HeadCase &c : cases) {
        // A step of 1 splits each CR LF pair, while 100000 is longer than any row and delivers it
        // whole.
        for (const int step : {1, 2, 7, 100000}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            HttpRequestHead head;
            ASSERT_EQ(feed_in_steps(head, c.bytes, step), c.status);
            if (!c.method.isEmpty()) {
                EXPECT_EQ(head.method(), c.method);
                EXPECT_EQ(head.target(), c.target);
            }
            if (c.status == Status::Complete) {
                // The offset is applied to the full input because feeding in small steps may stop
                // before the body has been received.
                EXPECT_EQ(c.bytes.mid(head.body_offset()), c.body);
            }
        }
    }
}

TEST(HttpRequestHead, FieldsKeepOrderAndAreFoundWithoutRegardToCase)
{
    HttpRequestHead head;
    ASSERT_EQ(head.feed("POST /print HTTP/1.0\r\nHost: 127.0.0.1\r\ncontent-LENGTH: 12\r\n"
                        "X-Empty:\r\n\r\n"),
              Status::Complete);
    ASSERT_EQ(head.fields().size(), 3);
    EXPECT_EQ(head.fields()[0].first, "Host");
    EXPECT_EQ(head.fields()[0].second, "127.0.0.1");
    EXPECT_EQ(head.field("Content-Length"), "12");
    // Null, not merely empty, marks a field that was not sent.
    EXPECT_TRUE(head.field("Content-Type").isNull());
}

TEST(HttpRequestHead, ExactlyEightKibibytesOfHeadIsAccepted)
{
    QByteArray bytes = "POST /print HTTP/1.0\r\nX-Pad: ";
    // The text so far is 29 bytes and 4 are kept for the closing line breaks, so the padding is
    // 8192 - 29 - 4 = 8159 bytes.
    bytes += QByteArray(HttpRequestHead::MAX_HEAD_BYTES - bytes.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(bytes.size(), HttpRequestHead::MAX_HEAD_BYTES);
    HttpRequestHead head;
    EXPECT_EQ(head.feed(bytes + "{}"), Status::Complete);
    HttpRequestHead longer;
    // Index 30 falls inside the padding, so the head grows one byte past the limit while its
    // syntax stays valid.
    EXPECT_EQ(longer.feed(bytes.insert(30, 'a')), Status::TooLarge);
}

// Random damage to valid requests and random bytes, fed in random pieces: the reader never
// crashes, reaches the same verdict however the bytes arrive, and a complete head ends at a
// line break within the bytes.
TEST(HttpRequestHead, FuzzedInputGivesOneVerdictWhateverThePieces)
{
    const QList<QByteArray> seeds = {
        "POST /print HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
        "{\"cell_number\": \"12\"}",
        "OPTIONS /print HTTP/1.1\r\nOrigin: https://example.org\r\n"
        "Access-Control-Request-Method: POST\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    static const char symbols[] = "\r\n :/-\t\"{}0123456789ACEGPOSTHabcdefghilnoprstu\0\x7f\xff";
    // The explicit length keeps the embedded NUL, where a C-string conversion would stop; the - 1
    // drops only the terminator.
    const QByteArray alphabet(symbols, sizeof symbols - 1);
    std::mt19937 random(20261221);
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = seeds[static_cast<int>(random() % seeds.size())];
        const int edits = static_cast<int>(random() % 4);
        for (int i = 0; i < edits; ++i) {
            // The modulo needs a non-empty array. The shortest seed has 27 bytes and at most three
            // edits remove 8 each, so at least 27 - 16 = 11 remain before the last edit; a much
            // shorter seed would break this.
            const auto at = static_cast<qsizetype>(random() % static_cast<unsigned>(bytes.size()));
            const char ch = alphabet[static_cast<qsizetype>(random() % alphabet.size())];
            switch (random() % 3) {
            case 0:
                bytes[at] = ch;
                break;
            case 1:
                bytes.insert(at, ch);
                break;
            default:
                bytes.remove(at, 1 + static_cast<qsizetype>(random() % 8));
            }
        }
        // Every tenth round discards the edited seed for 0 to 199 random bytes. All of them are
        // overwritten, since resize() leaves added bytes uninitialised.
        if (round % 10 == 0) {
            bytes.resize(static_cast<qsizetype>(random() % 200));
            for (char &ch : bytes) {
                ch = static_cast<char>(random());
            }
        }
        SCOPED_TRACE(bytes.toPercentEncoding().toStdString());
        HttpRequestHead whole;
        const Status verdict = whole.feed(bytes);
        HttpRequestHead pieces;
        EXPECT_EQ(feed_in_steps(pieces, bytes, 1 + static_cast<int>(random() % 9)), verdict);
        if (verdict == Status::Complete) {
            EXPECT_EQ(pieces.body_offset(), whole.body_offset());
            // These two bounds are asserted first because the next check indexes the byte just
            // before the offset. The offset may equal the size when no body follows.
            ASSERT_GT(whole.body_offset(), 0);
            ASSERT_LE(whole.body_offset(), bytes.size());
            EXPECT_EQ(bytes[whole.body_offset() - 1], '\n');
            EXPECT_EQ(pieces.target(), whole.target());
            EXPECT_EQ(pieces.fields(), whole.fields());
        }
    }
}

} // namespace
} // namespace km
