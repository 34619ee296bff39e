// The intake thread over real loopback sockets. One file, long on purpose: every case runs on
// the same server fixture, and the protocol's answers are one table.

#include "intake/web_server_thread.h"

#include "platform/loopback_socket.h"
#include "tests/intake/loopback_client.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace km {
namespace {

using Emitted = QList<QPair<QString, QString>>;

// The time is that of the fixture's fake clock, so replies can be compared byte for byte. The
// constants below are built from this one when the program starts, in the order they stand, so it
// has to stay above them.
const QByteArray SERVER_AND_DATE =
    "Server: Kemri_ZUD/3.6.0\r\nDate: Mon, 21 Dec 2026 18:14:51 GMT\r\n";
// Ends with the blank line that closes the head, so a body can be appended directly.
const QByteArray JSON_FIELDS =
    "Content-type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const QByteArray REPLY_200 = "HTTP/1.0 200 OK\r\n" + SERVER_AND_DATE + JSON_FIELDS
                             + R"({"status": "ok", "message": "\u041d\u043e\u043c\u0435\u0440 )"
                               R"(\u043f\u043e\u043b\u0443\u0447\u0435\u043d"})";
// Also used alone, as the expected start of replies whose message text is not fixed here.
const QByteArray HEAD_400 = "HTTP/1.0 400 Bad Request\r\n" + SERVER_AND_DATE + JSON_FIELDS;
const QByteArray REPLY_NO_KEY =
    HEAD_400
    + R"({"status": "error", "message": "\u041a\u043b\u044e\u0447 'cell_number' )"
      R"(\u043d\u0435 \u043d\u0430\u0439\u0434\u0435\u043d \u0432 JSON"})";
const QByteArray REPLY_204 = "HTTP/1.0 204 No Content\r\n" + SERVER_AND_DATE
                             + "Access-Control-Allow-Origin: *\r\n"
                               "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                               "Access-Control-Allow-Headers: Content-Type\r\n\r\n";
const QByteArray REPLY_404 = "HTTP/1.0 404 Not Found\r\n" + SERVER_AND_DATE + "\r\n";
const QByteArray REPLY_501 =
    "HTTP/1.0 501 Not Implemented\r\n" + SERVER_AND_DATE + "Connection: close\r\n\r\n";
// The same message as in REPLY_NO_KEY, but the log has it in plain letters where the reply has
// escapes.
const QString NO_KEY_LINE = QStringLiteral(
    "!!! WEB_SERVER: Ошибка обработки POST запроса: Ключ 'cell_number' не найден в JSON");
const QString FAILURE_PREFIX = QStringLiteral("!!! WEB_SERVER: Ошибка обработки POST запроса: ");

// The length is that of the bytes, not of the letters, so a body with "Б" in it counts two for
// that letter.
QByteArray post(const QByteArray &body, const QByteArray &path = "/print")
{
    return "POST " + path
           + " HTTP/1.1\r\nHost: 127.0.0.1:5556\r\nContent-Type: application/json\r\n"
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A request without a barcode, or with null for it, is logged and handed on with a single space in
// its place.
QString received_line(const QString &number, const QString &barcode)
{
    return QStringLiteral("WEB_SERVER: Получен номер '") + number + QStringLiteral("', ШК: '")
           + barcode + QStringLiteral("'");
}

// Gives each test a fixed clock, a port of its own and a record of what the intake reported. The
// handlers run on the test's thread, because receiver_ lives there, and only when that thread
// delivers its events. A test therefore decides when numbers are taken, and the lists need no
// lock.
class WebServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes before any server starts, so that the reply dates and the name of the log file are
        // fixed from the first line on.
        clock_.install();
        port_ = test::free_loopback_port();
    }

    // Starts an intake on `port` and returns once it serves or has ended.
    std::unique_ptr<WebServerThread>
    start_server(int port, int deadline_ms = test::scaled_ms(WebServerThread::REQUEST_DEADLINE_MS))
    {
        auto server = std::make_unique<WebServerThread>(port);
        // Set before start(), so the thread works with this limit from its first connection.
        server->set_request_deadline_ms(deadline_ms);
        QObject::connect(server.get(), &WebServerThread::number_received, &receiver_,
                         [this](const QString &number, const QString &barcode) {
                             received_.append({number, barcode});
                         });
        QObject::connect(server.get(), &WebServerThread::error_occurred, &receiver_,
                         [this](const QString &message) {
                             errors_.append(message);
                             // A copy of the log as it stands when the error arrives, which shows
                             // whether the line was written before the signal.
                             log_at_error_ = log_messages();
                         });
        server->start();
        // A failed bind ends the thread without it ever serving, so either state ends the wait.
        // The caller checks running() where it matters.
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->running() || server->isFinished(); },
                                    test::scaled_ms(5000)));
        return server;
    }

    // The day's log lines without their time stamps.
    static QStringList log_messages()
    {
        // The stamp is tied to the line's start and is 15 characters long with its trailing space,
        // as in "[18:14:51.000] ", which is what mid(15) cuts off. Lines without a stamp, such as
        // the empty one after the last line break, are left out.
        static const QRegularExpression stamp(
            QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "));
        QStringList messages;
        const QStringList lines =
            test::read_text(test::data_file(QStringLiteral("log_2026-12-21.log")))
                .split(QRegularExpression(QStringLiteral("\r?\n")));
        for (const QString &line : lines) {
            if (line.contains(stamp)) {
                messages << line.mid(15);
            }
        }
        return messages;
    }

    // Lines logged since the last call.
    QStringList new_log_messages()
    {
        // Moves the mark on, so each line is returned once. Calls to log_messages() see the whole
        // log and leave the mark alone.
        const QStringList all = log_messages();
        const QStringList fresh = all.mid(log_seen_);
        log_seen_ = all.size();
        return fresh;
    }

    // Signals emitted before the reply was written are queued by now; deliver them.
    Emitted take_received()
    {
        QCoreApplication::sendPostedEvents();
        const Emitted taken = received_;
        received_.clear();
        return taken;
    }

    // The day and time here appear again in SERVER_AND_DATE and in the log file name read by
    // log_messages, so the three have to change together.
    test::FakeClock clock_{QDateTime(QDate(2026, 12, 21), QTime(18, 14, 51), Qt::UTC)};
    int port_ = 0;
    QObject receiver_;
    Emitted received_;
    QStringList errors_;
    QStringList log_at_error_;
    // How many log lines new_log_messages has already returned.
    qsizetype log_seen_ = 0;
};

// One request and all its traces: the reply, the numbers handed on and the log lines. With an
// empty reply the logged list is not used, and the expected line is made from the message the
// server sent.
struct ProtocolCase
{
    const char *name;
    QByteArray request;
    QByteArray reply; // the exact reply; empty: a 400 with a failure text of the facility
    Emitted emitted;
    QStringList logged;       // for facility failures: filled from the reply's message
    QString message_contains; // for facility failures
};

// All requests go to one server in turn, so a bad request that damaged it would show in the cases
// after it. Signals and log are checked after each request, so a stray one is charged to the case
// that caused it.
TEST_F(WebServer, AnswersEveryKindOfRequestByteForByte)
{
    // The text is 22 bytes long, so 65514 spaces go in before the closing brace and the body comes
    // to exactly 65536, the largest length accepted. The case with a declared 65537 is the first
    // one refused.
    QByteArray full_body = R"({"cell_number": "big"})";
    full_body.insert(full_body.size() - 1, QByteArray(65536 - full_body.size(), ' '));
    // The backslashes are JSON escapes, so the decoded number holds a real line break followed by
    // something that looks like a log stamp. The receiver must get it as it is, while the log has
    // to keep it on one line.
    const QByteArray forged = R"({"cell_number": "7\r\n[12:00:00.000] X", "barcode": "\u001b1"})";
    const std::vector<ProtocolCase> cases = {
        {"options, any path",
         "OPTIONS /anything?x HTTP/1.1\r\nOrigin: https://a.example\r\n\r\n",
         REPLY_204,
         {},
         {},
         {}},
        {"options with a body",
         "OPTIONS /print HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}",
         REPLY_204,
         {},
         {},
         {}},
        {"number without barcode",
         post(R"({"cell_number": "12-3"})"),
         REPLY_200,
         {{QStringLiteral("12-3"), QStringLiteral(" ")}},
         {received_line(QStringLiteral("12-3"), QStringLiteral(" "))},
         {}},
        {"numbers as JSON numbers",
         post(R"({"cell_number": 15, "barcode": 4601234567890})"),
         REPLY_200,
         {{QStringLiteral("15"), QStringLiteral("4601234567890")}},
         {received_line(QStringLiteral("15"), QStringLiteral("4601234567890"))},
         {}},
        {"texts unchanged, other members ignored",
         post(R"({"x": 1, "barcode": "  0012 ", "cell_number": "  ", "y": null})"),
         REPLY_200,
         {{QStringLiteral("  "), QStringLiteral("  0012 ")}},
         {received_line(QStringLiteral("  "), QStringLiteral("  0012 "))},
         {}},
        {"non-ASCII number",
         post(R"({"cell_number": "Б-7", "barcode": null})"),
         REPLY_200,
         {{QStringLiteral("Б-7"), QStringLiteral(" ")}},
         {received_line(QStringLiteral("Б-7"), QStringLiteral(" "))},
         {}},
        {"control characters escaped in the log only",
         post(forged),
         REPLY_200,
         {{QStringLiteral("7\r\n[12:00:00.000] X"), QStringLiteral("\x1b") + QStringLiteral("1")}},
         {received_line(QStringLiteral("7\\u000d\\u000a[12:00:00.000] X"),
                        QStringLiteral("\\u001b1"))},
         {}},
        {"whole numbers beyond 64 bits keep their digits",
         post(R"({"cell_number": 20412345678901234567, "barcode": -99999999999999999999})"),
         REPLY_200,
         {{QStringLiteral("20412345678901234567"), QStringLiteral("-99999999999999999999")}},
         {received_line(QStringLiteral("20412345678901234567"),
                        QStringLiteral("-99999999999999999999"))},
         {}},
        {"body beyond the declared length ignored",
         "POST /print HTTP/1.0\r\nContent-Length: 19\r\n\r\n{\"cell_number\":\"5\"}trailing",
         REPLY_200,
         {{QStringLiteral("5"), QStringLiteral(" ")}},
         {received_line(QStringLiteral("5"), QStringLiteral(" "))},
         {}},
        {"body of exactly 64 KiB",
         post(full_body),
         REPLY_200,
         {{QStringLiteral("big"), QStringLiteral(" ")}},
         {received_line(QStringLiteral("big"), QStringLiteral(" "))},
         {}},
        {"missing number", post(R"({"barcode": "1"})"), REPLY_NO_KEY, {}, {NO_KEY_LINE}, {}},
        {"null number", post(R"({"cell_number": null})"), REPLY_NO_KEY, {}, {NO_KEY_LINE}, {}},
        {"empty text number", post(R"({"cell_number": ""})"), REPLY_NO_KEY, {}, {NO_KEY_LINE}, {}},
        {"zero number",
         post(R"({"cell_number": 0, "barcode": "9"})"),
         REPLY_NO_KEY,
         {},
         {NO_KEY_LINE},
         {}},
        {"false number", post(R"({"cell_number": false})"), REPLY_NO_KEY, {}, {NO_KEY_LINE}, {}},
        {"empty array number", post(R"({"cell_number": []})"), REPLY_NO_KEY, {}, {NO_KEY_LINE}, {}},
        {"no Content-Length",
         "POST /print HTTP/1.0\r\n\r\n{\"cell_number\": \"1\"}",
         {},
         {},
         {},
         QStringLiteral("Content-Length")},
        {"Content-Length not a number",
         "POST /print HTTP/1.0\r\nContent-Length: abc\r\n\r\n",
         {},
         {},
         {},
         QStringLiteral("Content-Length")},
        {"negative Content-Length",
         "POST /print HTTP/1.0\r\nContent-Length: -5\r\n\r\n",
         {},
         {},
         {},
         QStringLiteral("Content-Length")},
        {"Content-Length over 64 KiB refused before the body",
         "POST /print HTTP/1.0\r\nContent-Length: 65537\r\n\r\n",
         {},
         {},
         {},
         QStringLiteral("65537")},
        {"empty body", post(""), {}, {}, {}, QStringLiteral("JSON")},
        {"not JSON", post("cell_number=1"), {}, {}, {}, QStringLiteral("JSON")},
        {"JSON array", post(R"([{"cell_number": "1"}])"), {}, {}, {}, QStringLiteral("JSON")},
        {"raw control character in a string",
         post("{\"cell_number\": \"1\x01\"}"),
         {},
         {},
         {},
         QStringLiteral("JSON")},
        {"raw line break in a key",
         post("{\"cell_\nnumber\": \"1\", \"cell_number\": \"2\"}"),
         {},
         {},
         {},
         QStringLiteral("JSON")},
        {"bytes that are not text",
         post("{\"cell_number\": \"\xff\xfe\"}"),
         {},
         {},
         {},
         QStringLiteral("JSON")},
        {"trailing slash", post(R"({"cell_number": "1"})", "/print/"), REPLY_404, {}, {}, {}},
        {"other letter case", post(R"({"cell_number": "1"})", "/Print"), REPLY_404, {}, {}, {}},
        {"query string", post(R"({"cell_number": "1"})", "/print?a=1"), REPLY_404, {}, {}, {}},
        {"other path, bad length",
         "POST /x HTTP/1.0\r\nContent-Length: abc\r\n\r\n",
         REPLY_404,
         {},
         {},
         {}},
        {"GET", "GET /print HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", REPLY_501, {}, {}, {}},
        {"PUT with a body",
         "PUT /print HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}",
         REPLY_501,
         {},
         {},
         {}},
        {"unknown method", "BREW /print HTTP/1.0\r\n\r\n", REPLY_501, {}, {}, {}},
        {"malformed request",
         "POST /print HTTP/9\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\n" + SERVER_AND_DATE + "Connection: close\r\n\r\n",
         {},
         {},
         {}},
        {"head over 8 KiB",
         "POST /print HTTP/1.0\r\nX-Pad: " + QByteArray(8200, 'a') + "\r\n\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large\r\n" + SERVER_AND_DATE
             + "Connection: close\r\n\r\n",
         {},
         {},
         {}},
    };

    const auto server = start_server(port_);
    ASSERT_TRUE(server->running());
    // Takes the start line out of the way, so that the first case sees only its own lines.
    EXPECT_EQ(new_log_messages(), QStringList{QStringLiteral("WEB_SERVER: Сервер запущен на порту ")
                                              + QString::number(port_)});
    for (const ProtocolCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Returns after the server has closed the connection. By then the number must be logged
        // and on its way, which is why both can be checked without waiting.
        const QByteArray reply = test::exchange(port_, c.request);
        QStringList logged = c.logged;
        if (!c.reply.isEmpty()) {
            EXPECT_EQ(reply, c.reply);
        } else {
            // Fatal, because the body is cut out below by the length of this head.
            ASSERT_TRUE(reply.startsWith(HEAD_400 + R"({"status": "error", "message": ")"))
                << reply.toStdString();
            const QJsonObject body = QJsonDocument::fromJson(reply.mid(HEAD_400.size())).object();
            const QString message = body.value(QStringLiteral("message")).toString();
            // Only the status and the message: nothing else about the failure goes into the reply.
            EXPECT_EQ(body.size(), 2);
            EXPECT_TRUE(message.contains(c.message_contains)) << message.toStdString();
            // The wording comes from the JSON reader or the like and is not pinned, but the log
            // must carry the very text the caller was sent.
            logged = QStringList{FAILURE_PREFIX + message};
        }
        // Empty for each refused request, so this also shows that no number is handed on along
        // with an error.
        EXPECT_EQ(take_received(), c.emitted);
        EXPECT_EQ(new_log_messages(), logged);
    }
    // None of the requests, malformed ones included, may have ended the thread.
    EXPECT_TRUE(server->isRunning());
    EXPECT_TRUE(errors_.isEmpty());
}

// Stopping has to wake the thread out of its wait on a client. The log must then show one ending,
// however many times stop() is called.
TEST_F(WebServer, StopEndsTheThreadAtOnceEvenWithASilentClientAndLogsTheEndOnce)
{
    EXPECT_EQ(WEB_SERVER_PORT, 5556);
    EXPECT_EQ(WebServerThread().port(), 5556);

    // The silent client would hold the intake for a minute: only the stop's wake ends it
    // within the wait.
    const auto server = start_server(port_, 60000);
    test::LoopbackClient silent(port_);
    // The head lacks its closing blank line, so the server is still waiting for the rest of it.
    silent.send("POST /print HTTP/1.0\r\nContent-Length: 20\r\n");
    server->stop();
    EXPECT_TRUE(server->wait(static_cast<unsigned long>(test::scaled_ms(10000))));
    // The connection is closed without a reply, since no request was ever complete.
    EXPECT_EQ(silent.read_to_close(), QByteArray());
    // A stop after the end is still logged as a command, but must not produce a second line about
    // the ending. Hence four lines below: start, command, end, command.
    server->stop();
    const QString command = QStringLiteral("WEB_SERVER: Получена команда на остановку сервера.");
    EXPECT_EQ(log_messages(),
              (QStringList{
                  QStringLiteral("WEB_SERVER: Сервер запущен на порту ") + QString::number(port_),
                  command, QStringLiteral("WEB_SERVER: Сервер штатно остановлен."), command}));
    // Delivers whatever is still queued, so that a late error signal could not be missed by the
    // next check.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(errors_.isEmpty());
    // The listening socket is gone too, so a new connection is refused.
    EXPECT_FALSE(test::LoopbackClient(port_).connected());
}

// Measures idleness by counting how often the two threads are switched in while nothing happens.
// Both are first put to work, so that the count covers a server that has already served callers.
TEST_F(WebServer, SleepsWhileIdle)
{
    const auto server = start_server(port_);
    // Callers at once, so that replies also go out from the sending thread.
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    // The test waits on this count with its event loop running and joins only afterwards. Joining
    // first would leave the numbers untaken, and the callers would stall once the hand-off is
    // full.
    std::atomic<int> done{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // The comparison adds 1 or 0, so four callers with 25 requests each must bring the
                // sum to 100.
                answered += test::exchange(port_, post(R"({"cell_number": "1"})")) == REPLY_200;
            }
            ++done;
        });
    }
    // The numbers are taken on this thread's event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load() == 4; }, test::scaled_ms(30000)));
    for (std::thread &caller : callers) {
        caller.join();
    }
    EXPECT_EQ(answered.load(), 100);
    const QStringList threads = {QStringLiteral("WebServerThread"), QStringLiteral("ReplySender")};
    // After the last caller both look for the next one for a moment, then sleep.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return test::threads_asleep(threads[0]) && test::threads_asleep(threads[1]); },
        test::scaled_ms(5000)));
    // Taken only once both threads are asleep, so the tail of the work above is not counted.
    const qint64 before[] = {test::thread_switches(threads[0]), test::thread_switches(threads[1])};
    // A stretch of idle time in which a periodic wait would wake them twice or more.
    QTest::qWait(1200);
    // One switch is allowed for a stray wake; a timer that fires again and again would exceed it
    // within the 1200 ms.
    for (int t = 0; t < 2; ++t) {
        EXPECT_LE(test::thread_switches(threads[t]) - before[t], 1) << threads[t].toStdString();
    }
    EXPECT_EQ(take_received().size(), 100);
}

// A stop may come before start() or at any moment while the thread is starting. It must be
// remembered and not lost, or the thread would go on to serve with nobody left to stop it.
TEST_F(WebServer, StopBeforeTheBindEndsTheThreadToo)
{
    // Ending at all is the point here, not how fast: the bound only keeps a fault from hanging.
    constexpr unsigned long ENDS_WITHIN_MS = 10000;
    WebServerThread before_start(port_);
    before_start.stop();
    before_start.start();
    EXPECT_TRUE(before_start.wait(ENDS_WITHIN_MS));
    // There is no start line between the two: the intake never began to serve.
    EXPECT_EQ(log_messages(),
              (QStringList{QStringLiteral("WEB_SERVER: Получена команда на остановку сервера."),
                           QStringLiteral("WEB_SERVER: Сервер штатно остановлен.")}));

    // Here the stop may fall before or after the bind, so the log can differ from run to run. Only
    // what holds in both cases is checked: the thread ends, and its last line says so.
    WebServerThread racing(port_);
    racing.start();
    racing.stop();
    EXPECT_TRUE(racing.wait(ENDS_WITHIN_MS));
    EXPECT_FALSE(racing.running());
    EXPECT_EQ(log_messages().last(), QStringLiteral("WEB_SERVER: Сервер штатно остановлен."));
}

// A restart must not fail because the old thread has not yet let go of the port, nor because of
// connections still lingering on it.
TEST_F(WebServer, AnIntakeStartedRightAfterAStopBindsThePort)
{
    const auto first = start_server(port_);
    // The server closes first, so its side of this connection lingers on the port.
    ASSERT_EQ(test::exchange(port_, post(R"({"cell_number": "1"})")), REPLY_200);
    // Only asks for the end and returns, so the first thread may still hold the port when the
    // second is created.
    first->stop();
    // Started at once, without waiting for the first thread: the new one waits for it.
    const auto second = start_server(port_);
    EXPECT_TRUE(second->running());
    // If the second one is serving, the first must have finished, since both use the same port.
    EXPECT_TRUE(first->isFinished());
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "2"})")), REPLY_200);
    EXPECT_EQ(take_received(), (Emitted{{QStringLiteral("1"), QStringLiteral(" ")},
                                        {QStringLiteral("2"), QStringLiteral(" ")}}));
    EXPECT_TRUE(errors_.isEmpty());
    const QStringList logged = log_messages();
    // The first intake's end must stand directly before the second one's start. With start,
    // number, command, end, start, number the places are 3 and 4. The last start line is searched
    // for because the first intake wrote the same text.
    EXPECT_EQ(logged.indexOf(QStringLiteral("WEB_SERVER: Сервер штатно остановлен.")),
              logged.lastIndexOf(QStringLiteral("WEB_SERVER: Сервер запущен на порту ")
                                 + QString::number(port_))
                  - 1);
}

// The errno of a connect to `address`:`port` (0 when it connected).
int connect_error(const char *address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST_F(WebServer, ListensOnTheLoopbackAddressOnly)
{
    // Every 127.x.x.x address reaches this machine's loopback; only 127.0.0.1 is listened on,
    // so nothing but a local caller of that address gets in.
    const auto server = start_server(port_);
    ASSERT_TRUE(server->running());
    EXPECT_EQ(connect_error("127.0.0.2", port_), ECONNREFUSED);
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "1"})")), REPLY_200);
    EXPECT_EQ(take_received(), (Emitted{{QStringLiteral("1"), QStringLiteral(" ")}}));

    const int other_port = test::free_loopback_port();
    const platform::TcpListener listener(other_port);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.handle(), reinterpret_cast<sockaddr *>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), other_port);
}

// A failed bind is reported twice, as a plain message for the user and as a log line with the
// system's reason, and the thread then ends by itself.
TEST_F(WebServer, APortHeldByAnotherSocketIsReportedAndEndsTheThread)
{
    // Lives until the end of the test, so the port stays taken through the whole start attempt.
    const platform::TcpListener holder(port_);
    const auto server = start_server(port_);
    EXPECT_TRUE(server->wait(static_cast<unsigned long>(test::scaled_ms(10000))));
    // The thread may be finished before its signal is delivered, so the event loop runs until the
    // error has arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors_.isEmpty(); }, test::scaled_ms(5000)));
    EXPECT_EQ(errors_,
              QStringList{QStringLiteral("Не удалось запустить сервер на порту ")
                          + QString::number(port_)
                          + QStringLiteral(". Возможно, он уже занят другой программой.")});
    // The log held exactly the failure line when the signal arrived, so the line is written before
    // the signal is handled, and no start line precedes it.
    ASSERT_EQ(log_at_error_.size(), 1);
    EXPECT_TRUE(log_at_error_[0].startsWith(
        QStringLiteral("!!! WEB_SERVER: Ошибка запуска сервера (возможно, порт занят): ")));
    EXPECT_TRUE(log_at_error_[0].contains(QStringLiteral("Address already in use")));
    // On a thread that has already failed, this adds only the line for the command, which makes
    // two lines in all and none about a regular ending.
    server->stop();
    EXPECT_EQ(log_messages().size(), 2);
}

// Puts 2000 requests through from eight threads and checks two orders: the whole delivery against
// the log, and each client's own numbers against the order it sent them in.
TEST_F(WebServer, RequestsFromConcurrentClientsAreAllAnsweredAndHandedOnInAcceptOrder)
{
    constexpr int CLIENTS = 8;
    constexpr int EACH = 250;
    const auto server = start_server(port_);
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> answered(CLIENTS, 0);
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        // The client's number is captured by value, because the loop changes c while the threads
        // run.
        clients.emplace_back([&, c] {
            for (int i = 0; i < EACH; ++i) {
                // The number names its sender and its place: client 3 starts with "3-0" and
                // barcode 1, then "3-1" and barcode 2.
                const QByteArray body = "{\"cell_number\": \"" + QByteArray::number(c) + "-"
                                        + QByteArray::number(i)
                                        + "\", \"barcode\": " + QByteArray::number(i + 1) + "}";
                if (test::exchange(port_, post(body)) == REPLY_200) {
                    ++answered[static_cast<size_t>(c)];
                }
            }
            ++done;
        });
    }
    // The numbers are taken on this thread's event loop; the intake waits while it is behind.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load() == CLIENTS; }, test::scaled_ms(60000)));
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(answered, std::vector<int>(CLIENTS, EACH));
    // The last replies can be read before their numbers have been delivered, so the test waits for
    // those. With >= a doubled number does not stall the wait but is caught by the comparisons.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received_.size() >= CLIENTS * EACH; },
                                test::scaled_ms(10000)));
    // The GUI thread gets them in the order the intake handled (and logged) them, none lost
    // or doubled.
    QStringList handled;
    for (const QString &line : log_messages()) {
        if (line.startsWith(QStringLiteral("WEB_SERVER: Получен номер"))) {
            handled << line;
        }
    }
    // Each delivered pair is turned back into the line it should have left in the log. Comparing
    // the two lists whole finds a lost, doubled or swapped number at once.
    QStringList delivered;
    for (const auto &[number, barcode] : received_) {
        delivered << received_line(number, barcode);
    }
    EXPECT_EQ(delivered, handled);
    // The index expected next from each client. A client sends a request only after the last one
    // was answered, so its numbers must arrive as 0, 1, 2 and so on, whatever the others do in
    // between.
    std::vector<int> next(CLIENTS, 0);
    for (const auto &[number, barcode] : received_) {
        // "3-17" gives client 3 and index 17, and its barcode must then be 18.
        const int c = number.section(QLatin1Char('-'), 0, 0).toInt();
        const int i = number.section(QLatin1Char('-'), 1).toInt();
        EXPECT_EQ(i, next[static_cast<size_t>(c)]++) << number.toStdString();
        EXPECT_EQ(barcode, QString::number(i + 1));
    }
    EXPECT_EQ(next, std::vector<int>(CLIENTS, EACH));
}

// A caller that stops halfway gets an error reply when its time is up, and until then it must not
// hold up the caller behind it.
TEST_F(WebServer, AClientThatDeclaresABodyAndSendsNoneIsAnsweredAtItsDeadline)
{
    EXPECT_EQ(WebServerThread().request_deadline_ms(), 5000);
    // Short, so that the test does not sit out five real seconds.
    constexpr int DEADLINE_MS = 300;
    const auto server = start_server(port_, DEADLINE_MS);
    // Connects first, so a server that dealt with callers strictly in turn would be stuck on this
    // one.
    test::LoopbackClient silent(port_);
    silent.send("POST /print HTTP/1.0\r\nContent-Length: 30\r\n\r\n");
    test::LoopbackClient queued(port_);
    queued.send(post(R"({"cell_number": "after"})"));
    QElapsedTimer waited;
    waited.start();

    const QByteArray dropped = silent.read_to_close();
    // The server's time began at the accept, a little before this timer was started, so the
    // measured wait may come out slightly short of the deadline; 20 ms are allowed for that.
    EXPECT_GE(waited.elapsed(), DEADLINE_MS - 20);
    ASSERT_TRUE(dropped.startsWith(HEAD_400)) << dropped.toStdString();
    EXPECT_EQ(queued.read_to_close(), REPLY_200);
    // The caller behind the silent one was answered first: it did not wait for the deadline.
    const QStringList logged = log_messages();
    // The start line, then the number, then the timeout. The order of the last two shows who was
    // served first, though the test reads the replies the other way round.
    ASSERT_EQ(logged.size(), 3);
    EXPECT_EQ(logged[1], received_line(QStringLiteral("after"), QStringLiteral(" ")));
    EXPECT_EQ(logged[2], FAILURE_PREFIX + QStringLiteral("timed out waiting for the request body"));
    EXPECT_EQ(take_received(), (Emitted{{QStringLiteral("after"), QStringLiteral(" ")}}));
}

// Sends `at_once`, then one byte of `request` every `gap_ms` on its own thread until the
// request is out or the server has closed the connection; then records whether the server
// closed it.
class Trickler final
{
public:
    Trickler(int port, QByteArray request, int gap_ms, const QByteArray &at_once = {})
        : client_(port)
        , thread_([this, request = std::move(request), gap_ms, at_once] {
            // Empty by default, in which case nothing goes out here and the request starts with
            // its first single byte.
            client_.send(at_once);
            for (qsizetype i = 0; i < request.size() && !stop_.load(); ++i) {
                // Checked before each byte, because a send can still succeed after the other side
                // has closed. A reply counts as the end too, so the trickling stops as soon as the
                // server reacts at all.
                if (client_.answered_or_closed() || !client_.send(request.mid(i, 1))) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            }
            closed_by_server_.store(client_.answered_or_closed());
            // Stored last, so whoever sees finished() true also reads the final value of
            // closed_by_server_.
            finished_.store(true);
        })
    {
    }
    // The flag cuts the loop short, so the join takes about one gap at most and not the rest of
    // the request. Without the join, destroying the running thread would end the program.
    ~Trickler()
    {
        stop_.store(true);
        thread_.join();
    }
    Q_DISABLE_COPY_MOVE(Trickler)

    bool finished() const { return finished_.load(); }
    // Has a meaning only once finished() is true; before that it is false whatever the server did.
    bool closed_by_server() const { return closed_by_server_.load(); }

private:
    test::LoopbackClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> closed_by_server_{false};
    // Stays the last member: members are built in this order, and the thread uses the client and
    // the flags from its first moment.
    std::thread thread_;
};

// Callers that send nothing, half a request or one byte at a time must not delay a complete
// request, and must not be dropped to make way for it either.
TEST_F(WebServer, SilentAndTricklingCallersDelayNobody)
{
    // The default deadline: every silent caller below outlives the post by far.
    const auto server = start_server(port_);
    std::vector<std::unique_ptr<test::LoopbackClient>> idle;
    // Half of them send nothing and half send a head and one byte of the 40 announced, so both
    // stages of waiting are covered. Together with the two callers below they stay under the
    // connection bound, so none is closed for lack of room.
    for (int i = 0; i < 50; ++i) {
        idle.push_back(std::make_unique<test::LoopbackClient>(port_));
        if (i % 2 == 1) {
            idle.back()->send("POST /print HTTP/1.1\r\nContent-Length: 40\r\n\r\n{");
        }
    }
    // The request is over a hundred bytes long, so at 100 ms a byte it needs more than ten seconds
    // and is still going out at the last check.
    const Trickler trickling(port_, post(R"({"cell_number": "slow"})"), 100);
    QElapsedTimer answered;
    answered.start();
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "browser"})")), REPLY_200);
    // For the record, not a limit: how long the post took behind them.
    RecordProperty("answered_ms", static_cast<int>(answered.elapsed()));
    std::cout << "post behind 50 idle and 1 trickling connection answered in "
              << answered.nsecsElapsed() / 1000 << " us" << std::endl;
    // Only the whole request has been handed on; the slow one has left no number behind.
    EXPECT_EQ(take_received(), (Emitted{{QStringLiteral("browser"), QStringLiteral(" ")}}));
    for (const auto &client : idle) {
        EXPECT_FALSE(client->answered_or_closed());
    }
    EXPECT_FALSE(trickling.finished());
}

// Two callers keep sending, one within the head and one within the body. Each needs some twenty
// seconds for its bytes, so only a limit on the whole request can close them this early.
TEST_F(WebServer, TheDeadlineCountsFromTheAcceptNotFromTheLastByte)
{
    constexpr int DEADLINE_MS = 400;
    const auto server = start_server(port_, DEADLINE_MS);
    // A byte every 50 ms would keep a per-read limit from ever running out.
    const Trickler head_trickle(port_, "POST /print HTTP/1.0\r\nX-Pad: " + QByteArray(400, 'a'),
                                50);
    const QByteArray body_post =
        post(R"({"cell_number": "never", "pad": ")" + QByteArray(400, 'b') + "\"}");
    // The first blank line ends the head; the 4 steps over it, so the cut falls exactly at the
    // first byte of the body.
    const qsizetype head_end = body_post.indexOf("\r\n\r\n") + 4;
    // The head goes out at once, so the server is already waiting for the body when the bytes
    // start to trickle.
    const Trickler body_trickle(port_, body_post.mid(head_end), 50, body_post.left(head_end));
    ASSERT_TRUE(QTest::qWaitFor([&] { return head_trickle.finished() && body_trickle.finished(); },
                                test::scaled_ms(10000)));
    EXPECT_TRUE(head_trickle.closed_by_server());
    EXPECT_TRUE(body_trickle.closed_by_server());
    EXPECT_TRUE(take_received().isEmpty());
    // Without the start line one entry is left, that of the body. The caller whose head never
    // ended is closed without a log line.
    EXPECT_EQ(
        log_messages().mid(1),
        QStringList{FAILURE_PREFIX + QStringLiteral("timed out waiting for the request body")});
}

// When the connections are used up, a new caller is let in at the cost of one that is waiting. The
// others must keep their places.
TEST_F(WebServer, BeyondTheBoundTheCallerIdleLongestIsClosed)
{
    const auto server = start_server(port_);
    std::vector<std::unique_ptr<test::LoopbackClient>> idle;
    // Fills the server to its limit. The first is both the oldest and the only one that never
    // sends a byte.
    for (int i = 0; i < WebServerThread::MAX_CONNECTIONS; ++i) {
        idle.push_back(std::make_unique<test::LoopbackClient>(port_));
        // The first sends nothing at all; the others have begun a request.
        if (i > 0) {
            idle.back()->send("POST");
        }
    }
    // The 65th caller makes room by closing the first; the 66th finds room.
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "65th"})")), REPLY_200);
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "66th"})")), REPLY_200);
    // Closed without any reply, since it had asked for nothing.
    EXPECT_EQ(idle[0]->read_to_close(), QByteArray());
    for (size_t i = 1; i < idle.size(); ++i) {
        EXPECT_FALSE(idle[i]->answered_or_closed()) << i;
    }
}

// The order is set by the moment a request is complete, not by the moment its caller connected.
TEST_F(WebServer, RequestsAreAnsweredInTheOrderTheyArriveWhole)
{
    const auto server = start_server(port_);
    test::LoopbackClient first(port_);
    // Sends 14 of the 20 bytes announced; the six that follow after B's reply complete the
    // request.
    first.send("POST /print HTTP/1.0\r\nContent-Length: 20\r\n\r\n{\"cell_number\"");
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "B"})")), REPLY_200);
    first.send(": \"A\"}");
    EXPECT_EQ(first.read_to_close(), REPLY_200);
    EXPECT_EQ(take_received(), (Emitted{{QStringLiteral("B"), QStringLiteral(" ")},
                                        {QStringLiteral("A"), QStringLiteral(" ")}}));
}

// When the window does not keep up, the intake holds back the next reply and so does not confirm a
// number it has no room for. The test's own thread plays the window: blocking socket calls on it
// deliver no events.
TEST_F(WebServer, NoNumberIsAnsweredWhileTheHandOffIsFull)
{
    const auto server = start_server(port_);
    // Nobody delivers the numbers yet: this thread's event loop does not run.
    for (int i = 0; i < WebServerThread::HANDOFF_LIMIT; ++i) {
        // Counted from 1, because a cell number of 0 is treated as missing and would be answered
        // with a 400.
        ASSERT_EQ(
            test::exchange(port_, post("{\"cell_number\": " + QByteArray::number(i + 1) + "}")),
            REPLY_200);
    }
    EXPECT_EQ(server->numbers_not_taken(), WebServerThread::HANDOFF_LIMIT);
    test::LoopbackClient waiting(port_);
    ASSERT_TRUE(waiting.send(post(R"({"cell_number": "next"})")));
    // The window is behind: the caller waits (a short look, nothing is to happen).
    for (int i = 0; i < 5; ++i) {
        // A plain sleep and not QTest::qWait, which would run the event loop, take the numbers and
        // make room.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_FALSE(waiting.answered_or_closed());
    }
    // Taking the numbers makes room as it goes: the waiting number is answered and comes after
    // the sixteen, in the same delivery when it is handed on before that delivery ends.
    Emitted taken = take_received();
    // Sixteen or seventeen, depending on whether the waiting number was handed on while this
    // delivery was still running.
    EXPECT_GE(taken.size(), WebServerThread::HANDOFF_LIMIT);
    EXPECT_EQ(waiting.read_to_close(), REPLY_200);
    // Adds the last number if it missed the first delivery and nothing if it did not, so the list
    // is the same either way.
    taken += take_received();
    Emitted expected;
    for (int i = 0; i < WebServerThread::HANDOFF_LIMIT; ++i) {
        expected.append({QString::number(i + 1), QStringLiteral(" ")});
    }
    expected.append({QStringLiteral("next"), QStringLiteral(" ")});
    EXPECT_EQ(taken, expected);
    // Taking a number must also give back its place, or the hand-off would stay full after the
    // first sixteen.
    EXPECT_EQ(server->numbers_not_taken(), 0);
}

// A receiver may open a message box, whose event loop would normally deliver the next number in
// the middle of handling the first. The intake must keep that number back until the receiver has
// returned.
TEST_F(WebServer, AReceiverInANestedEventLoopGetsTheNextNumberOnlyAfterItReturns)
{
    const auto server = start_server(port_);
    QStringList seen;
    bool inside = false;
    bool nested = false;
    QObject::connect(server.get(), &WebServerThread::number_received, &receiver_,
                     [&](const QString &number, const QString &) {
                         // Fails if the handler is entered a second time while its first call is
                         // still in the nested loop.
                         EXPECT_FALSE(inside) << number.toStdString();
                         seen << number;
                         // Only the first number opens a nested loop; the second is just noted.
                         if (number != QStringLiteral("first")) {
                             return;
                         }
                         // A box shown while handling a number: its own event loop runs while
                         // the next number is answered.
                         inside = true;
                         QEventLoop box;
                         // The request needs a thread of its own, as this one is about to be held
                         // by the nested loop.
                         std::thread caller([&] {
                             EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "second"})")),
                                       REPLY_200);
                             // The quit is queued to the loop's own thread. Called directly from
                             // here it could come before exec() and be lost, and the loop would
                             // then run on without end.
                             QMetaObject::invokeMethod(&box, [&box] { box.quit(); });
                         });
                         box.exec();
                         // The second request has been answered by now, so its number was waiting
                         // during the whole nested loop and still did not get in.
                         caller.join();
                         nested = true;
                         inside = false;
                     });
    // The reply comes back before the receiver has run at all; the handler is entered only in the
    // wait below.
    EXPECT_EQ(test::exchange(port_, post(R"({"cell_number": "first"})")), REPLY_200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, test::scaled_ms(10000)));
    // Shows that the first call went through the nested loop to its end, so the order checked next
    // was really put to the test.
    EXPECT_TRUE(nested);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(server->numbers_not_taken(), 0);
}

} // namespace
} // namespace km
