// The downloader's real HTTP session against the local HTTPS fixture, and one downloader run
// through it on the downloader's own thread. The basket host names cannot reach 127.0.0.1, so
// that run goes through a session that sends each address to the fixture, host name first in
// the path.

#include "tests/marketplace/fake_web.h"

#include "tests/support/event_wait.h"
#include "tests/support/https_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <gtest/gtest.h>

namespace km {
namespace {

using test::FixtureReply;
using test::HttpsFixture;
using Outcome = HttpResponse::Outcome;

// Fields not set here keep FixtureReply's defaults; a test changes delays, lengths or redirects on
// the returned copy before handing it to program().
FixtureReply reply(int status, const QByteArray &body = {})
{
    FixtureReply r;
    r.status = status;
    r.body = body;
    return r;
}

class NetSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs against a
        // fixture that did not come up.
        ASSERT_TRUE(fixture.ok());
        fixture.use_as_server(); // trusts the fixture's test CA
    }
    QUrl https(const char *path) const
    {
        return QUrl(fixture.https_base() + QString::fromLatin1(path));
    }

    // gtest builds a new NetSession for each test, and as a member the fixture outlives the
    // sessions and the downloader, which are locals of the test bodies.
    HttpsFixture fixture;
};

TEST_F(NetSession, AnswersAndFailures)
{
    fixture.program(QStringLiteral("/pic"), reply(200, "webp bytes"));
    fixture.program(QStringLiteral("/missing"), reply(404, "no"));
    fixture.program(QStringLiteral("/broken"), reply(500));
    FixtureReply slow = reply(200, "late");
    // Far beyond the 500 ms the loop below allows this address, so the time-out comes first.
    slow.delay_ms = 4000;
    fixture.program(QStringLiteral("/slow"), slow);
    FixtureReply silent_body = reply(200, "late body");
    silent_body.body_delay_ms = 4000;
    fixture.program(QStringLiteral("/silent-body"), silent_body);
    FixtureReply cut = reply(200, QByteArray(3000, 'c'));
    // Only 1000 of the 3000 bytes are to arrive; the table expects an empty body, not the part
    // received.
    cut.truncate_at = 1000;
    fixture.program(QStringLiteral("/cut"), cut);
    // 3000 bytes against the session's bound of 2000.
    fixture.program(QStringLiteral("/big"), reply(200, QByteArray(3000, 'b')));
    FixtureReply loop = reply(302);
    // The address redirects to itself, so following it can never reach an answer; the table wants
    // Failed, not TimedOut.
    loop.redirect = QStringLiteral("{https}/loop");
    fixture.program(QStringLiteral("/loop"), loop);
    FixtureReply down = reply(302);
    down.redirect = QStringLiteral("{http}/pic");
    fixture.program(QStringLiteral("/down"), down);
    FixtureReply moved = reply(301);
    moved.redirect = QStringLiteral("{https}/pic");
    fixture.program(QStringLiteral("/moved"), moved);

    struct Case
    {
        const char *what;
        QUrl url;
        Outcome outcome;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {"200", https("/pic"), Outcome::Answered, 200, "webp bytes"},
        {"404", https("/missing"), Outcome::Answered, 404, "no"},
        {"500", https("/broken"), Outcome::Answered, 500, ""},
        {"redirect within https", https("/moved"), Outcome::Answered, 200, "webp bytes"},
        {"no answer in time", https("/slow"), Outcome::TimedOut, 0, ""},
        {"no body in time", https("/silent-body"), Outcome::TimedOut, 0, ""},
        {"cut short", https("/cut"), Outcome::Failed, 0, ""},
        {"over the bound", https("/big"), Outcome::Failed, 0, ""},
        {"redirect loop", https("/loop"), Outcome::Failed, 0, ""},
        {"redirect to http", https("/down"), Outcome::Failed, 0, ""},
        {"http address", QUrl(fixture.http_base() + QStringLiteral("/pic")), Outcome::Failed, 0,
         ""},
        {"closed port", QUrl(QStringLiteral("https://127.0.0.1:1/pic")), Outcome::Failed, 0, ""},
    };
    // One session serves every row, so a time-out or failure in one must not spoil the next. The
    // bound of 2000 bytes lets the short bodies through and stops only /big.
    const std::unique_ptr<HttpSession> session = make_net_session(2000);
    for (const Case &c : cases) {
        // A short wait only where the fixture stays silent; a busy machine may take seconds for
        // a handshake.
        const bool silent = c.outcome == Outcome::TimedOut;
        const HttpResponse r = session->get(c.url, silent ? 500 : test::scaled_ms(15000));
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.error.toStdString();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        // Error text is present exactly when there was no answer: 404 and 500 count as answered
        // and leave it empty.
        EXPECT_EQ(r.error.isEmpty(), c.outcome == Outcome::Answered) << c.what;
    }
    // The two requests are the "200" row and the end of the /moved redirect. Following /down or
    // fetching the plain http address would add to them.
    EXPECT_TRUE(fixture.requests_for(QStringLiteral("/pic")).size() == 2)
        << "nothing reached the http port";
}

TEST_F(NetSession, PictureBoundIsTenMebibytes)
{
    FixtureReply announced = reply(200, "x");
    // Announces one byte over the bound but carries a single byte, so no huge body has to be sent.
    announced.content_length = QByteArray::number(MAX_PICTURE_BYTES + 1);
    fixture.program(QStringLiteral("/huge"), announced);
    // No argument here, so the default bound is the one tested.
    const HttpResponse r = make_net_session()->get(https("/huge"), test::scaled_ms(15000));
    EXPECT_EQ(r.outcome, Outcome::Failed) << r.error.toStdString();
}

// Sends https://HOST/PATH to the fixture as https://127.0.0.1:PORT/HOST/PATH.
class ToFixture final : public HttpSession
{
public:
    explicit ToFixture(QString base)
        : base_(std::move(base))
        , real_(make_net_session())
    {
    }
    HttpResponse get(const QUrl &url, int timeout_ms) override
    {
        // Only host and path are carried over; the scheme, port and query of the asked address are
        // dropped.
        return real_->get(QUrl(base_ + QLatin1Char('/') + url.host() + url.path()), timeout_ms);
    }

private:
    QString base_;
    std::unique_ptr<HttpSession> real_;
};

TEST_F(NetSession, DownloaderRunsOverTheRealSessionOnItsThread)
{
    // Clears what the downloader keeps between runs in this process, since the request count at
    // the end depends on a fresh start.
    WbImageDownloader::reset_memory_for_testing();
    // The host is the first path segment, matching ToFixture. The folders come from the number:
    // 12345678 without its last five digits is 123, without its last three 12345.
    const QString path = QStringLiteral("/basket-01.a.test/vol123/part12345/12345678/images/"
                                        "c516x688/");
    for (int i = 1; i <= 3; ++i) {
        fixture.program(path + QString::number(i) + QStringLiteral(".webp"),
                        reply(200, "picture " + QByteArray::number(i)));
    }
    const QString base = fixture.https_base();
    // The factory captures its own copy of the address, so it does not touch the test object
    // whichever thread calls it.
    WbImageDownloader d(QStringLiteral("12345678"), test::TEST_FORM,
                        [base] { return std::make_unique<ToFixture>(base); });
    QStringList paths;
    bool done = false;
    // Connected before start(), so a quick run cannot emit unheard. With d as context the lambda
    // runs in the thread d belongs to, whichever thread emits.
    QObject::connect(&d, &WbImageDownloader::images_ready, &d,
                     [&](const QStringList &p, const QString &) {
                         paths = p;
                         done = true;
                     });
    d.start();
    ASSERT_TRUE(test::wait_until([&] { return done; }, 60000));
    // Fatal, because the loop below indexes paths up to 2.
    ASSERT_EQ(paths.size(), 3);
    for (int i = 1; i <= 3; ++i) {
        // Each picture has its own text, so a wrong order shows up too.
        EXPECT_EQ(test::read_text(paths.at(i - 1)),
                  QStringLiteral("picture ") + QString::number(i));
    }
    // Picture 4 was asked of the found host and answered 404 (unprogrammed); nothing more.
    EXPECT_EQ(fixture.requests().size(), 4);
    EXPECT_EQ(test::read_text(test::data_file(QStringLiteral("images_cache/baskets.json"))),
              QStringLiteral(R"({"123": "https://basket-01.a.test"})"));
    WbImageDownloader::reset_memory_for_testing();
}

} // namespace
} // namespace km
