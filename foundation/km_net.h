#pragma once

// The program's HTTP client and the addresses of the maker's server.
//
// Every request is blocking: the call runs a local event loop (user input excluded) until the
// answer has ended, a wait runs out or the caller stops it. It may be called from the GUI
// thread and from any worker thread that has a Qt event dispatcher (a QThread's run()).
//
// Each request is carried out by a network process of its own, kmzd-net (found beside the
// running executable), which is started for it and ends with it: Qt Network, TLS and their
// set-up stay out of the program's memory, and calls on different threads share nothing. The
// answer, its pieces and the errors come back as described here; a network process that cannot
// be started or ends without an answer is a Network error. One that stops answering is killed
// after the request's time-outs and a margin, and the call fails with their Timeout error.
// When the application's event loop is told to exit, a call waiting on its thread ends with
// Aborted.
//
// TLS is always verified. The PEM bundle named by KEMRI_TEST_CA_FILE (tests only) is trusted
// besides the system's roots; nothing here turns verification off.

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>

namespace km::net {

// The maker's server host, a build setting (KM_SERVER_HOST).
extern const char *const SERVER_HOST;

// "https://" + SERVER_HOST, or the value of KEMRI_SERVER_BASE when set (scheme, host and
// port, no trailing "/"; tests point it at their fixture or at a closed port). Read at every
// use, so a test may set it after starting its fixture.
QString server_base();

// An address on the maker's server: the base and a fixed path.
class ServerAddress
{
public:
    explicit constexpr ServerAddress(const char *path)
        : path_(path)
    {
    }
    QString text() const { return server_base() + QString::fromLatin1(path_); }
    QUrl url() const { return QUrl(text()); }
    operator QString() const { return text(); } // NOLINT: reads like the constant it stands for

private:
    const char *path_;
};

inline constexpr ServerAddress REPORT_URL{"/api-lic/report_error"};
inline constexpr ServerAddress SUPPORT_DOWNLOAD_URL{"/"};
inline constexpr ServerAddress INSTRUCTIONS_URL{"/instructions/"};
inline constexpr ServerAddress UPDATE_JSON_URL{"/update_kemri.json"};
inline constexpr ServerAddress BANNER_JSON_URL{"/banner/banner.json"};

// Which redirects a request follows. Every hop is checked before it is requested; only http
// and https targets are ever followed, and never one from https to http.
enum class RedirectPolicy {
    None,        // a 3xx answer is returned as it is
    NoDowngrade, // http or https, never from https to http
    HttpsOnly,   // every address, the first included, must be https
};

enum class ErrorKind {
    BadUrl,   // not an http/https address, or not https where the policy wants it
    Timeout,  // a wait (or the overall cap) ran out
    Tls,      // the certificate did not verify, or the test CA bundle cannot be read
    Network,  // anything else the transport reports (refused, reset, name not found, ...)
    TooLarge, // the body is larger than RequestOptions::max_bytes
    Redirect, // a redirect against the policy, or too many of them
    Aborted,  // RequestOptions::abort was raised
};

// A failed request. what() is a description fit for a message box or a log line.
class NetError : public std::runtime_error
{
public:
    NetError(ErrorKind kind, const QString &description);
    ErrorKind kind() const { return kind_; }
    bool is_timeout() const { return kind_ == ErrorKind::Timeout; }

private:
    ErrorKind kind_;
};

using RawHeader = QPair<QByteArray, QByteArray>;

// The final answer (after redirects). An HTTP error status is an answer, not a failure.
struct Response
{
    int status = 0;
    QList<RawHeader> headers; // as received, names as sent
    QByteArray body;          // empty when the body went to a sink or callback
    QUrl url;                 // the address that gave this answer

    // The first header of that name (matched without regard to case), or nothing.
    std::optional<QByteArray> header(const QByteArray &name) const;
};

struct RequestOptions
{
    // The longest wait for anything to happen (connection, TLS, headers, each piece of the
    // body, upload progress). Each event restarts it.
    int wait_timeout_ms = 10000;
    // A cap on the whole call, 0 for none.
    int overall_timeout_ms = 0;
    // The largest body accepted (after any content decoding); a larger one fails with TooLarge
    // as soon as it is announced or exceeded.
    qint64 max_bytes = 1024 * 1024;
    RedirectPolicy redirects = RedirectPolicy::HttpsOnly;
    int max_redirects = 5;
    // Request headers of the caller's own, such as User-Agent, or "Accept-Encoding: identity"
    // for a download whose progress counts bytes on the wire.
    QList<RawHeader> headers;
    // Polled while waiting; raising it ends the call with Aborted. Owned by the caller.
    const std::atomic<bool> *abort = nullptr;

    // Streaming. When either is set the body is not kept in Response::body.
    // Called once with the final answer's status and headers (body empty) before any piece.
    std::function<void(const Response &head)> on_head;
    // Each piece of the body in order: `piece_size` bytes each, the last one possibly shorter.
    std::function<void(const QByteArray &piece)> on_data;
    int piece_size = 4096;
    // An exception thrown by on_head or on_data ends the request; the call rethrows it.
};

// A GET of `url`.
Response get(const QUrl &url, const RequestOptions &options = {});

// One part of a multipart/form-data body (RFC 7578): a Content-Disposition header with the
// name and, for a file, the file name; no Content-Type.
struct FormPart
{
    QString name;
    QByteArray data;
    std::optional<QString> filename;
};

// The body of `parts` with `boundary`. Names and file names are written the HTML standard's
// way: UTF-8 between double quotes, line feed, carriage return and double quote as %0A, %0D
// and %22.
QByteArray multipart_body(const QList<FormPart> &parts, const QByteArray &boundary);
// A fresh random boundary.
QByteArray random_boundary();
// The escaping of a parameter value as above, without the quotes.
QByteArray form_data_escape(const QString &value);

// A POST of a multipart form to `url`. A 307/308 redirect repeats the POST; 301/302/303 turn
// it into a GET, as browsers do.
Response post_form(const QUrl &url, const QList<FormPart> &parts, const RequestOptions &options);

} // namespace km::net
