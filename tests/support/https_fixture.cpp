/*
 * Runs a Python web server as a child process and steers it with one-line JSON messages over its
 * standard input and output. The constructor has the test certificates made with openssl, then
 * starts the script and reads the line that reports its ports. After that, program(), requests()
 * and clear() each send one line through command() and wait for one line back. Answers are matched
 * to commands by order alone, so nothing else may read the script's output.
 */
#include "tests/support/https_fixture.h"

#include "tests/support/test_time.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace km::test {

namespace {

// The keys and certificates live as long as this object, since QTemporaryDir deletes its folder
// when destroyed. `ok` turns true only when all three openssl steps have succeeded.
struct TestPki
{
    QTemporaryDir dir;
    bool ok = false;
    QString ca() const { return dir.filePath(QStringLiteral("ca.pem")); }
    QString cert() const { return dir.filePath(QStringLiteral("server.pem")); }
    QString key() const { return dir.filePath(QStringLiteral("server.key")); }
};

// File names in `arguments` are relative to `folder`, which becomes the working directory. The
// channels are merged so that a failure message also carries what openssl wrote to standard error.
bool run_openssl(const QStringList &arguments, const QString &folder)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when openssl could not be started, so a missing program ends
    // up here as well. The exit code means something only after a normal exit, hence the order.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                      << p.readAll().toStdString();
        return false;
    }
    return true;
}

// The test CA and the server certificate for 127.0.0.1, made once per process.
const TestPki &test_pki()
{
    // The static runs the lambda on the first call only. A failed attempt is kept too: later
    // fixtures see ok == false and report it without trying again.
    static const std::unique_ptr<TestPki> pki = [] {
        auto made = std::make_unique<TestPki>();
        const QString d = made->dir.path();
        QFile ext(made->dir.filePath(QStringLiteral("server.ext")));
        if (!ext.open(QIODevice::WriteOnly)) {
            return made;
        }
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n");
        // Closing flushes the text to disk before openssl, a separate process, reads it.
        ext.close();
        const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
        // Three steps, each using files of the ones before: the CA's key and self-signed
        // certificate, the server's key and signing request, then the CA's signature on that
        // request. The && stops at the first failure. -nodes leaves the keys without a passphrase,
        // so nothing prompts for one.
        made->ok =
            run_openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                         QStringLiteral("ec"), QStringLiteral("-pkeyopt"), ec,
                         QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                         QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"),
                         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                         QStringLiteral("/CN=Kemri Test CA"), QStringLiteral("-addext"),
                         QStringLiteral("basicConstraints=critical,CA:TRUE"),
                         QStringLiteral("-addext"),
                         QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                        d)
            && run_openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                            QStringLiteral("-pkeyopt"), ec, QStringLiteral("-nodes"),
                            QStringLiteral("-keyout"), QStringLiteral("server.key"),
                            QStringLiteral("-out"), QStringLiteral("server.csr"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                           d)
            && run_openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                            QStringLiteral("server.csr"), QStringLiteral("-CA"),
                            QStringLiteral("ca.pem"), QStringLiteral("-CAkey"),
                            QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                            QStringLiteral("-out"), QStringLiteral("server.pem"),
                            QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                           d);
        return made;
    }();
    return *pki;
}

// Headers travel as [name, value] arrays rather than as a JSON object, which keeps their order and
// repeated names. A missing element reads as an empty string.
QList<HeaderPair> headers_from(const QJsonArray &array)
{
    QList<HeaderPair> out;
    for (const QJsonValue &v : array) {
        const QJsonArray pair = v.toArray();
        out.append({pair.at(0).toString().toUtf8(), pair.at(1).toString().toUtf8()});
    }
    return out;
}

// Returns the value from before the change, with nullopt for a variable that was not set;
// restore_env() needs that difference to an empty value.
std::optional<QByteArray> set_env(const char *name, const QString &value)
{
    std::optional<QByteArray> old;
    if (qEnvironmentVariableIsSet(name)) {
        old = qgetenv(name);
    }
    qputenv(name, value.toLocal8Bit());
    return old;
}

void restore_env(const char *name, const std::optional<QByteArray> &old)
{
    if (old) {
        qputenv(name, *old);
    } else {
        qunsetenv(name);
    }
}

} // namespace

// For "/a?b=1" the '?' is at 2, and left(2) gives "/a".
QByteArray RecordedRequest::path() const
{
    const int q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

// The first match wins when a header is repeated. An absent header gives nullopt, one without a
// value an empty array.
std::optional<QByteArray> RecordedRequest::header(const QByteArray &name) const
{
    for (const HeaderPair &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return h.second;
        }
    }
    return std::nullopt;
}

// Each early return leaves https_port_ at 0, so ok() is false. ADD_FAILURE marks the test as
// failed but does not end it, and GoogleTest's fatal assertions cannot be used in a constructor,
// so the test has to check ok() itself.
HttpsFixture::HttpsFixture()
{
    const TestPki &pki = test_pki();
    if (!pki.ok) {
        ADD_FAILURE() << "the test CA could not be made";
        return;
    }
    // Standard output carries the protocol; anything from standard error mixed into it would be
    // taken for an answer.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setProgram(QStringLiteral("python3"));
    process_.setArguments({QStringLiteral(KM_HTTPS_FIXTURE_SCRIPT), pki.cert(), pki.key()});
    process_.start();
    if (!process_.waitForStarted(30000)) {
        ADD_FAILURE() << "python3 did not start: " << process_.errorString().toStdString();
        return;
    }
    // An empty command sends nothing and only waits for the line the script prints by itself. If
    // that line is not JSON, both ports become 0 and ok() fails below.
    const QByteArray first = command(QByteArray());
    const QJsonObject ports = QJsonDocument::fromJson(first).object();
    https_port_ = ports.value(QStringLiteral("https")).toInt();
    http_port_ = ports.value(QStringLiteral("http")).toInt();
    if (!ok()) {
        ADD_FAILURE() << "the fixture did not report its ports: " << first.toStdString()
                      << process_.readAllStandardError().toStdString();
    }
}

// "quit" is written directly because command() would wait for an answer and record a failure if
// the script ended without one. A script that has not ended after 5 seconds is killed, and the
// second wait collects it.
HttpsFixture::~HttpsFixture()
{
    if (env_set_) {
        restore_env("KEMRI_SERVER_BASE", old_base_);
        restore_env("KEMRI_TEST_CA_FILE", old_ca_);
    }
    if (process_.state() != QProcess::NotRunning) {
        process_.write("{\"cmd\": \"quit\"}\n");
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

QString HttpsFixture::https_base() const
{
    return QStringLiteral("https://127.0.0.1:") + QString::number(https_port_);
}

QString HttpsFixture::http_base() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(http_port_);
}

// Makes the CA if no fixture has done so yet.
QString HttpsFixture::ca_file()
{
    return test_pki().ca();
}

void HttpsFixture::use_as_server()
{
    // A second call must not save again: it would store the fixture's own values as the old ones,
    // and the destructor would then leave them in place.
    if (!env_set_) {
        old_base_ = set_env("KEMRI_SERVER_BASE", https_base());
        old_ca_ = set_env("KEMRI_TEST_CA_FILE", ca_file());
        env_set_ = true;
    }
}

// `json_line` must not contain a line break, since the newline added here ends the message. After
// a timeout or the script's exit the result is empty, which the callers parse as an empty object.
QByteArray HttpsFixture::command(const QByteArray &json_line)
{
    if (!json_line.isEmpty()) {
        process_.write(json_line + '\n');
    }
    const QDeadlineTimer deadline(scaled_ms(30000));
    // Buffered lines are looked for first, so an answer that arrived just before the script ended
    // is still returned. Waiting in slices of 100 ms lets the loop notice an exit long before the
    // deadline.
    while (!process_.canReadLine()) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
            ADD_FAILURE() << "the fixture did not answer: "
                          << process_.readAllStandardError().toStdString();
            return QByteArray();
        }
        process_.waitForReadyRead(100);
    }
    return process_.readLine().trimmed();
}

void HttpsFixture::program(const QString &path, const FixtureReply &reply)
{
    QJsonObject r;
    r.insert(QStringLiteral("status"), reply.status);
    // JSON strings cannot hold arbitrary bytes, so bodies go as base64 in both directions.
    r.insert(QStringLiteral("body_b64"), QString::fromLatin1(reply.body.toBase64()));
    QJsonArray headers;
    for (const HeaderPair &h : reply.headers) {
        headers.append(QJsonArray{QString::fromUtf8(h.first), QString::fromUtf8(h.second)});
    }
    r.insert(QStringLiteral("headers"), headers);
    r.insert(QStringLiteral("delay_ms"), reply.delay_ms);
    r.insert(QStringLiteral("body_delay_ms"), reply.body_delay_ms);
    r.insert(QStringLiteral("chunk_size"), reply.chunk_size);
    r.insert(QStringLiteral("chunk_delay_ms"), reply.chunk_delay_ms);
    if (reply.truncate_at) {
        r.insert(QStringLiteral("truncate_at"), *reply.truncate_at);
    }
    // The key has three states: null announces no length, a string is announced as it stands, and
    // a missing key leaves the length to the script. no_content_length wins when both members are
    // set.
    if (reply.no_content_length) {
        r.insert(QStringLiteral("content_length"), QJsonValue::Null);
    } else if (reply.content_length) {
        r.insert(QStringLiteral("content_length"), QString::fromLatin1(*reply.content_length));
    }
    if (!reply.redirect.isEmpty()) {
        r.insert(QStringLiteral("redirect"), reply.redirect);
    }
    QJsonObject c;
    c.insert(QStringLiteral("cmd"), QStringLiteral("program"));
    c.insert(QStringLiteral("path"), path);
    c.insert(QStringLiteral("reply"), r);
    // The compact form keeps the message on one line. Waiting for the answer, though it is
    // dropped, means the script has dealt with the message before the test sends its next request.
    command(QJsonDocument(c).toJson(QJsonDocument::Compact));
}

QList<RecordedRequest> HttpsFixture::requests()
{
    const QByteArray answer = command("{\"cmd\": \"requests\"}");
    QList<RecordedRequest> out;
    const QJsonArray list =
        QJsonDocument::fromJson(answer).object().value(QStringLiteral("requests")).toArray();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        RecordedRequest r;
        r.method = o.value(QStringLiteral("method")).toString().toLatin1();
        r.target = o.value(QStringLiteral("target")).toString().toUtf8();
        r.scheme = o.value(QStringLiteral("scheme")).toString().toLatin1();
        r.headers = headers_from(o.value(QStringLiteral("headers")).toArray());
        r.body = QByteArray::fromBase64(o.value(QStringLiteral("body_b64")).toString().toLatin1());
        out.append(r);
    }
    return out;
}

// Fetches the whole record and compares paths without their queries: "/a" finds "/a?x=1" but not
// "/a/".
QList<RecordedRequest> HttpsFixture::requests_for(const QString &path)
{
    QList<RecordedRequest> out;
    for (const RecordedRequest &r : requests()) {
        if (r.path() == path.toUtf8()) {
            out.append(r);
        }
    }
    return out;
}

void HttpsFixture::clear()
{
    command("{\"cmd\": \"clear\"}");
}

// Looks before it checks the deadline, so a request already recorded is found even with a timeout
// of 0. No event loop runs during the wait: a client that depends on this thread's loop makes no
// progress until it returns.
std::optional<RecordedRequest> HttpsFixture::wait_for_request(const QString &path, int timeout_ms)
{
    const QDeadlineTimer deadline(scaled_ms(timeout_ms));
    for (;;) {
        const QList<RecordedRequest> found = requests_for(path);
        if (!found.isEmpty()) {
            return found.first();
        }
        if (deadline.hasExpired()) {
            return std::nullopt;
        }
        QThread::msleep(50);
    }
}

} // namespace km::test
