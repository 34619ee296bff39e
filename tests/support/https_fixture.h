#pragma once

// A local web server for the network tests (tests/support/https_fixture.py): one HTTPS and one
// plain HTTP port on 127.0.0.1, both picked by the system, serving programmed answers and
// recording every request. Its certificate is signed by a test CA that the openssl command
// makes once per test process in a temporary folder; nothing of it is stored in the sources.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>

#include <optional>

namespace km::test {

using HeaderPair = QPair<QByteArray, QByteArray>;

// What the fixture answers for one path (the query does not count).
struct FixtureReply
{
    int status = 200;
    QByteArray body;
    QList<HeaderPair> headers;
    int delay_ms = 0;                         // before the status line
    int body_delay_ms = 0;                    // after the headers, before the body
    int chunk_size = 0;                       // the body in pieces of this size ...
    int chunk_delay_ms = 0;                   // ... with this pause after each
    std::optional<qint64> truncate_at;        // close after this many body bytes
    std::optional<QByteArray> content_length; // announce this raw value instead
    bool no_content_length = false;           // announce none, close at the end
    // A Location header; "{http}" and "{https}" stand for the fixture's two bases.
    QString redirect;
};

struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray scheme; // "https" or "http": the port it came to
    QList<HeaderPair> headers;
    QByteArray body;

    QByteArray path() const; // the target without its query
    std::optional<QByteArray> header(const QByteArray &name) const;
};

class HttpsFixture
{
public:
    // Starts the server; a failure to start is a test failure (check ok()).
    HttpsFixture();
    ~HttpsFixture();
    HttpsFixture(const HttpsFixture &) = delete;
    HttpsFixture &operator=(const HttpsFixture &) = delete;

    bool ok() const { return https_port_ > 0; }
    QString https_base() const; // "https://127.0.0.1:PORT"
    QString http_base() const;  // "http://127.0.0.1:PORT"
    // The test CA's certificate (PEM); the same for every fixture of this process.
    static QString ca_file();

    // Points KEMRI_SERVER_BASE at the HTTPS port and KEMRI_TEST_CA_FILE at the test CA until
    // this fixture ends (the old values come back then).
    void use_as_server();

    void program(const QString &path, const FixtureReply &reply);
    QList<RecordedRequest> requests();
    QList<RecordedRequest> requests_for(const QString &path);
    void clear();
    // Polls until a request for `path` has been recorded; the first such request.
    std::optional<RecordedRequest> wait_for_request(const QString &path, int timeout_ms = 30000);

private:
    QByteArray command(const QByteArray &json_line);

    QProcess process_;
    int https_port_ = 0;
    int http_port_ = 0;
    bool env_set_ = false;
    std::optional<QByteArray> old_base_;
    std::optional<QByteArray> old_ca_;
};

} // namespace km::test
