// The HTTP client against the local HTTPS fixture: answers, time-outs told apart, the size
// bound, redirects hop by hop, TLS trust, streaming in pieces, the abort flag, worker threads
// and the multipart body; the network process that carries each request ending without an
// answer.

#include "foundation/km_net.h"

#include "tests/support/https_fixture.h"
#include "tests/support/test_env.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

#include <csignal>

using namespace km::net;
using km::test::FixtureReply;
using km::test::HttpsFixture;

namespace {

// Google Test builds a new NetTest object for each TEST_F, so each test programs and queries a
// fixture object of its own and need not undo its replies.
class NetTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so a fixture that did not start
    // is reported once here and not as a string of odd network errors.
    void SetUp() override
    {
        ASSERT_TRUE(fixture.ok());
        fixture.use_as_server();
    }
    // The path is appended to the base as it stands, so it must begin with a slash; it may carry a
    // query, as "/m.json?t=5" does.
    QUrl https(const QString &path) const { return QUrl(fixture.https_base() + path); }
    QUrl http(const QString &path) const { return QUrl(fixture.http_base() + path); }

    HttpsFixture fixture;
};

// Fills in only the status and the body. Tests that need a delay, small pieces, a redirect or a
// cut body change the returned reply before they program it, because the fixture is given the
// reply as an argument.
FixtureReply body_reply(const QByteArray &body, int status = 200)
{
    FixtureReply r;
    r.status = status;
    r.body = body;
    return r;
}

// Turns a failing call into its error kind so that it can be compared in one line. Only NetError
// is caught; another exception goes on to the test. When nothing is thrown, the returned Network
// is a mere filler: a comparison with Network would then pass, but ADD_FAILURE has already failed
// the test.
ErrorKind error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const NetError &e) {
        return e.kind();
    }
    ADD_FAILURE() << "the call did not fail";
    return ErrorKind::Network;
}

} // namespace

TEST(ServerAddress, BaseIsTheBuildHostUnlessTheTestVariableIsSet)
{
    // The variable may have been set outside the test, so it is removed before the built-in
    // addresses are checked.
    qunsetenv("KEMRI_SERVER_BASE");
    EXPECT_EQ(server_base(), QStringLiteral("https://kemri.pro"));
    EXPECT_EQ(QString(REPORT_URL), QStringLiteral("https://kemri.pro/api-lic/report_error"));
    EXPECT_EQ(QString(SUPPORT_DOWNLOAD_URL), QStringLiteral("https://kemri.pro/"));
    EXPECT_EQ(QString(INSTRUCTIONS_URL), QStringLiteral("https://kemri.pro/instructions/"));
    EXPECT_EQ(QString(UPDATE_JSON_URL), QStringLiteral("https://kemri.pro/update_kemri.json"));
    EXPECT_EQ(QString(BANNER_JSON_URL), QStringLiteral("https://kemri.pro/banner/banner.json"));

    qputenv("KEMRI_SERVER_BASE", "https://127.0.0.1:1/");
    EXPECT_EQ(UPDATE_JSON_URL.url(), QUrl(QStringLiteral("https://127.0.0.1:1/update_kemri.json")));
    qunsetenv("KEMRI_SERVER_BASE");
}

TEST_F(NetTest, AnswerWithStatusHeadersAndBodyAndTheRequestAsSent)
{
    FixtureReply r = body_reply("{\"a\": 1}", 200);
    r.headers = {{"X-Test", "yes"}};
    // The reply is programmed without a query, yet it answers "/m.json?t=5" below: the fixture
    // matches by path, while the recorded target keeps the query.
    fixture.program(QStringLiteral("/m.json"), r);
    fixture.program(QStringLiteral("/missing"), body_reply("no such page", 404));

    RequestOptions o;
    o.headers = {{"User-Agent", "Kemri-Test"}};
    const Response ok = get(https(QStringLiteral("/m.json?t=5")), o);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, QByteArray("{\"a\": 1}"));
    // Sent as "X-Test" and looked up as "x-test": header names are compared without regard to
    // case.
    EXPECT_EQ(ok.header("x-test"), QByteArray("yes"));

    const Response missing = get(https(QStringLiteral("/missing")));
    EXPECT_EQ(missing.status, 404); // an error status is an answer, not a failure
    EXPECT_EQ(missing.body, QByteArray("no such page"));

    const auto sent = fixture.requests_for(QStringLiteral("/m.json"));
    // Fatal on purpose, since sent[0] below must exist.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, QByteArray("GET"));
    EXPECT_EQ(sent[0].target, QByteArray("/m.json?t=5"));
    EXPECT_EQ(sent[0].scheme, QByteArray("https"));
    EXPECT_EQ(sent[0].header("User-Agent"), QByteArray("Kemri-Test"));
}

TEST_F(NetTest, TimeOutsAreToldApartAndCountPerWait)
{
    FixtureReply silent = body_reply("late");
    // Both 8000 ms delays are far beyond the 1200 ms wait limit used below, so a slow machine
    // cannot let these replies through in time.
    silent.delay_ms = 8000;
    fixture.program(QStringLiteral("/silent"), silent);
    FixtureReply stalls = body_reply("late body");
    stalls.body_delay_ms = 8000;
    fixture.program(QStringLiteral("/stalls"), stalls);
    // Twelve pieces 200 ms apart: 2.4 s in all, never 1.2 s without data.
    FixtureReply drips = body_reply(QByteArray(12, 'x'));
    drips.chunk_size = 1;
    drips.chunk_delay_ms = 200;
    fixture.program(QStringLiteral("/drips"), drips);

    RequestOptions o;
    // The limit applies to each wait and starts anew when data comes. "/drips" takes about 2400
    // ms, twice the limit, but passes because its gaps are 200 ms.
    o.wait_timeout_ms = 1200;
    try {
        get(https(QStringLiteral("/silent")), o);
        FAIL() << "no time-out";
    } catch (const NetError &e) {
        EXPECT_TRUE(e.is_timeout());
        // The message gives the limit in seconds, 1200 ms as "1.2", with the Russian unit.
        EXPECT_NE(QString::fromStdString(e.what()).indexOf(QStringLiteral("1.2 с")), -1)
            << e.what();
    }
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/stalls")), o); }), ErrorKind::Timeout);
    EXPECT_EQ(get(https(QStringLiteral("/drips")), o).body, QByteArray(12, 'x'));

    RequestOptions capped;
    // This limit covers the request as a whole: the drips that passed above need about 2400 ms and
    // are now stopped at 500 ms, though data keeps coming.
    capped.overall_timeout_ms = 500;
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/drips")), capped); }), ErrorKind::Timeout);

    // A closed port is a network failure, not a time-out.
    EXPECT_EQ(error_of([&] { get(QUrl(QStringLiteral("https://127.0.0.1:1/x"))); }),
              ErrorKind::Network);
}

TEST_F(NetTest, BodiesOverTheBoundAndCutBodiesFail)
{
    fixture.program(QStringLiteral("/big"), body_reply(QByteArray(3000, 'b')));
    FixtureReply unannounced = body_reply(QByteArray(3000, 'b'));
    // Without an announced length the client cannot refuse by the header alone; it has to count
    // the bytes as they arrive.
    unannounced.no_content_length = true;
    fixture.program(QStringLiteral("/big-unannounced"), unannounced);
    FixtureReply cut = body_reply(QByteArray(3000, 'c'));
    // Only 1000 of the 3000 bytes are sent. The check below runs with max_bytes at 3000, so the
    // failure comes from the missing bytes and not from the bound; a short body must never pass as
    // a full answer.
    cut.truncate_at = 1000;
    fixture.program(QStringLiteral("/cut"), cut);

    RequestOptions o;
    o.max_bytes = 2000;
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/big")), o); }), ErrorKind::TooLarge);
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/big-unannounced")), o); }),
              ErrorKind::TooLarge);
    o.max_bytes = 3000; // exactly the bound passes
    EXPECT_EQ(get(https(QStringLiteral("/big")), o).body.size(), 3000);
    EXPECT_EQ(get(https(QStringLiteral("/big-unannounced")), o).body.size(), 3000);
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/cut")), o); }), ErrorKind::Network);
}

TEST_F(NetTest, RedirectsAreCheckedHopByHop)
{
    fixture.program(QStringLiteral("/target"), body_reply("arrived"));
    // The fixture replaces {https} and {http} with its own base addresses, which a test cannot
    // write down as constants. The last check of this test shows the result: the Location header
    // holds the full http address.
    const auto redirect = [&](const QString &from, const QString &to) {
        FixtureReply r = body_reply("moved", 302);
        r.redirect = to;
        fixture.program(from, r);
    };
    redirect(QStringLiteral("/to-https"), QStringLiteral("{https}/target"));
    redirect(QStringLiteral("/relative"), QStringLiteral("/target"));
    redirect(QStringLiteral("/to-http"), QStringLiteral("{http}/target"));
    redirect(QStringLiteral("/to-ftp"), QStringLiteral("ftp://127.0.0.1/target"));
    redirect(QStringLiteral("/loop"), QStringLiteral("{https}/loop"));

    struct Case
    {
        const char *name;
        QUrl url;
        RedirectPolicy policy;
        std::optional<ErrorKind> error; // else "arrived"
    };
    // The kind of error tells where the refusal happened. An http address under HttpsOnly is
    // BadUrl, because the very first address is refused before any redirect is seen; a bad address
    // found in a Location header is Redirect. Hence "http to http, https only" expects BadUrl
    // although "/to-http" would redirect.
    const Case cases[] = {
        {"https to https", https(QStringLiteral("/to-https")), RedirectPolicy::HttpsOnly, {}},
        {"relative", https(QStringLiteral("/relative")), RedirectPolicy::HttpsOnly, {}},
        {"https to http", https(QStringLiteral("/to-http")), RedirectPolicy::NoDowngrade,
         ErrorKind::Redirect},
        {"http start, https only", http(QStringLiteral("/target")), RedirectPolicy::HttpsOnly,
         ErrorKind::BadUrl},
        {"http to https", http(QStringLiteral("/to-https")), RedirectPolicy::NoDowngrade, {}},
        {"http to http, https only", http(QStringLiteral("/to-http")), RedirectPolicy::HttpsOnly,
         ErrorKind::BadUrl},
        {"not http", https(QStringLiteral("/to-ftp")), RedirectPolicy::NoDowngrade,
         ErrorKind::Redirect},
        {"loop", https(QStringLiteral("/loop")), RedirectPolicy::HttpsOnly, ErrorKind::Redirect},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests recorded so far, so the check for refused hops sees only this case.
        // The programmed replies stay, as the later cases still get their answers.
        fixture.clear();
        RequestOptions o;
        o.redirects = c.policy;
        if (c.error) {
            EXPECT_EQ(error_of([&] { get(c.url, o); }), *c.error);
        } else {
            const Response r = get(c.url, o);
            EXPECT_EQ(r.body, QByteArray("arrived"));
            // The answer carries the address of the last hop, not the one that was asked for.
            EXPECT_EQ(r.url.path(), QStringLiteral("/target"));
        }
        // A refused hop is never requested.
        for (const auto &sent : fixture.requests()) {
            EXPECT_FALSE(c.error && sent.path() == "/target") << sent.target.constData();
        }
    }
    // The loop stops after the allowed hops: the first request and five redirects.
    fixture.clear();
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/loop"))); }), ErrorKind::Redirect);
    EXPECT_EQ(fixture.requests_for(QStringLiteral("/loop")).size(), 6);

    RequestOptions none;
    // With None the redirect is handed back as an ordinary answer, so even a step from https down
    // to http raises no error: it is not followed.
    none.redirects = RedirectPolicy::None;
    const Response as_is = get(https(QStringLiteral("/to-http")), none);
    EXPECT_EQ(as_is.status, 302);
    EXPECT_EQ(as_is.header("Location"), (fixture.http_base() + QStringLiteral("/target")).toUtf8());
}

TEST_F(NetTest, OnlyTheTestCaIsTrustedBesidesTheSystem)
{
    fixture.program(QStringLiteral("/x"), body_reply("x"));
    qunsetenv("KEMRI_TEST_CA_FILE");
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/x"))); }), ErrorKind::Tls);
    // A CA file that cannot be read must not loosen the check: the result is the same Tls error as
    // with no variable at all.
    qputenv("KEMRI_TEST_CA_FILE", "/nonexistent/ca.pem");
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/x"))); }), ErrorKind::Tls);
    // The same request now succeeds, which shows that the two failures above came from trust
    // alone. The variable stays set when the test ends, so later requests in this process can
    // still reach the fixture.
    qputenv("KEMRI_TEST_CA_FILE", HttpsFixture::ca_file().toLocal8Bit());
    EXPECT_EQ(get(https(QStringLiteral("/x"))).body, QByteArray("x"));
}

TEST_F(NetTest, StreamingGivesTheHeadThenWholePiecesAndStopsOnAThrow)
{
    QByteArray body(10000, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i) {
        // 7 is odd, so the products run through all 256 byte values in every 256 bytes. Zero bytes
        // are among them, and code that treats the body as text would be caught by the comparison
        // with joined.
        body[i] = static_cast<char>(i * 7);
    }
    FixtureReply r = body_reply(body);
    r.chunk_size = 1000; // arrives in odd sizes; is handed on in whole pieces
    fixture.program(QStringLiteral("/file"), r);

    QList<int> sizes;
    QByteArray joined;
    QByteArray announced;
    RequestOptions o;
    o.on_head = [&](const Response &head) {
        // Still empty here means that the head came before the first piece.
        EXPECT_TRUE(sizes.isEmpty());
        announced = head.header("content-length").value_or(QByteArray());
    };
    o.on_data = [&](const QByteArray &piece) {
        sizes << int(piece.size());
        joined += piece;
    };
    const Response done = get(https(QStringLiteral("/file")), o);
    EXPECT_EQ(done.status, 200);
    // With on_data set the bytes go to the callback only; the returned body stays empty.
    EXPECT_TRUE(done.body.isEmpty());
    EXPECT_EQ(announced, QByteArray("10000"));
    // Pieces are filled to 4096 bytes whatever the sizes on the wire, and the rest comes last:
    // 10000 = 4096 + 4096 + 1808.
    EXPECT_EQ(sizes, (QList<int>{4096, 4096, 1808}));
    EXPECT_EQ(joined, body);

    // A type unrelated to NetError, so the test can tell that an exception from the callback
    // leaves get() unchanged and is not turned into a network error.
    struct Stop
    {
    };
    int pieces = 0;
    // The first on_head checks that sizes is empty, but sizes now holds three entries, so the
    // callback must go before the second request.
    o.on_head = nullptr;
    o.on_data = [&](const QByteArray &) {
        ++pieces;
        throw Stop();
    };
    EXPECT_THROW(get(https(QStringLiteral("/file")), o), Stop);
    // 8192 more bytes would have filled further pieces; a count of one shows that the callback is
    // not called again after it has thrown.
    EXPECT_EQ(pieces, 1);
}

TEST_F(NetTest, TheAbortFlagEndsAWait)
{
    FixtureReply silent = body_reply("late");
    silent.delay_ms = 5000;
    fixture.program(QStringLiteral("/silent"), silent);
    std::atomic<bool> abort{false};
    RequestOptions o;
    o.abort = &abort;
    // The timer fires only if events are processed on this thread, so the test also relies on
    // get() doing that while it waits. Otherwise the flag would stay false and the late reply
    // would arrive after 5000 ms.
    QTimer::singleShot(200, [&] { abort = true; });
    EXPECT_EQ(error_of([&] { get(https(QStringLiteral("/silent")), o); }), ErrorKind::Aborted);
}

TEST_F(NetTest, WorksOnAWorkerThread)
{
    fixture.program(QStringLiteral("/x"), body_reply("from a worker"));
    QByteArray got;
    // The address is built here so that the worker uses only the client and a constant URL, never
    // the fixture object.
    const QUrl url = https(QStringLiteral("/x"));
    std::unique_ptr<QThread> worker(QThread::create([&] { got = get(url).body; }));
    worker->start();
    // The wait bounds a hanging request and also orders the access to got: the worker writes it,
    // and this thread reads it only once the worker has ended.
    ASSERT_TRUE(worker->wait(30000));
    EXPECT_EQ(got, QByteArray("from a worker"));
}

TEST_F(NetTest, ANetworkProcessEndingWithoutAnAnswerIsANetworkErrorAndIsReaped)
{
    FixtureReply silent = body_reply("late");
    silent.delay_ms = 20000;
    fixture.program(QStringLiteral("/silent"), silent);
    QTimer killer;
    // The process does not exist yet when the timer starts, so the search is repeated every 20 ms
    // from the event processing inside get() until a child is found and killed.
    killer.setInterval(20);
    QObject::connect(&killer, &QTimer::timeout, [] {
        for (const qint64 pid : km::test::child_processes(QStringLiteral("kmzd-net"))) {
            kill(pid_t(pid), SIGKILL);
        }
    });
    killer.start();
    RequestOptions o;
    // Longer than the 20000 ms delay of the reply, so a time-out cannot end the request first and
    // the killed process is the only expected cause of failure.
    o.wait_timeout_ms = 60000;
    try {
        get(https(QStringLiteral("/silent")), o);
        ADD_FAILURE() << "the call did not fail";
    } catch (const NetError &e) {
        EXPECT_EQ(e.kind(), ErrorKind::Network);
        // The message names the signal that ended the process; 9 is SIGKILL, sent by the timer
        // above.
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("сетевой процесс завершился, не дав ответа (сигнал 9)"));
    }
    killer.stop();
    EXPECT_TRUE(
        km::test::child_processes(QStringLiteral("kmzd-net")).isEmpty()); // no zombie left behind
}

TEST(Multipart, BodyByteForByteWithTheFormEscaping)
{
    // The three parts cover a plain field, an empty one, which still gets its headers and an empty
    // line, and a file. Line breaks in the file's data stay as they are, while in its name the
    // quote becomes %22, CR %0D and LF %0A; Cyrillic letters stay UTF-8.
    const QList<FormPart> parts = {
        {QStringLiteral("tg_nick"), QByteArray("Неизвестный"), std::nullopt},
        {QStringLiteral("empty"), QByteArray(), std::nullopt},
        {QStringLiteral("log_file"), QByteArray("a\r\nb"), QStringLiteral("debug_\"x\"\r\n_я.log")},
    };
    EXPECT_EQ(multipart_body(parts, "BND"),
              QByteArray("--BND\r\n"
                         "Content-Disposition: form-data; name=\"tg_nick\"\r\n\r\n"
                         "Неизвестный\r\n"
                         "--BND\r\n"
                         "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
                         "\r\n"
                         "--BND\r\n"
                         "Content-Disposition: form-data; name=\"log_file\"; "
                         "filename=\"debug_%22x%22%0D%0A_я.log\"\r\n\r\n"
                         "a\r\nb\r\n"
                         "--BND--\r\n"));
    // The percent sign itself is not escaped: "100%" stays "100%".
    EXPECT_EQ(form_data_escape(QStringLiteral("100% \"a\"\nb")), QByteArray("100% %22a%22%0Ab"));
    EXPECT_NE(random_boundary(), random_boundary());
}

TEST_F(NetTest, PostFormSendsTheBodyAndFollowsRedirectsAsBrowsersDo)
{
    fixture.program(QStringLiteral("/post"), body_reply("ok"));
    FixtureReply keep = body_reply("", 307);
    keep.redirect = QStringLiteral("/post");
    fixture.program(QStringLiteral("/307"), keep);
    FixtureReply see = body_reply("", 303);
    see.redirect = QStringLiteral("/post");
    fixture.program(QStringLiteral("/303"), see);

    const QList<FormPart> parts = {{QStringLiteral("a"), QByteArray("1"), std::nullopt}};
    const QStringList paths = {QStringLiteral("/post"), QStringLiteral("/307"),
                               QStringLiteral("/303")};
    for (const QString &path : paths) {
        // The three paths all end at "/post", so without clearing, the second round would find two
        // requests there instead of one.
        fixture.clear();
        EXPECT_EQ(post_form(https(path), parts, {}).status, 200);
        const auto sent = fixture.requests_for(QStringLiteral("/post"));
        ASSERT_EQ(sent.size(), 1);
        // 307 repeats the method and the body at the new address, while 303 turns the second
        // request into a GET. The direct post counts as repeated here because it too arrives as a
        // POST.
        const bool repeated = path != QStringLiteral("/303");
        EXPECT_EQ(sent[0].method, repeated ? QByteArray("POST") : QByteArray("GET"));
        if (repeated) {
            const QByteArray type = sent[0].header("Content-Type").value_or(QByteArray());
            ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=")) << type.constData();
            // The boundary is random for each request, so it is read back from the header and the
            // expected body is built with it.
            const QByteArray boundary = type.mid(type.indexOf('=') + 1);
            EXPECT_EQ(sent[0].body, multipart_body(parts, boundary));
        }
    }
}
