// The program's side of each request: it starts a network process (kmzd-net), hands it the
// request and reads back the answer's head, its body in pieces and the end or the error. The
// process enforces the request's time-outs; the program gives it a margin beyond them and then
// kills it, so that a process that stopped running cannot hold the caller.

#include "foundation/km_net.h"

#include "foundation/net_process.h"
#include "foundation/net_wire.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <memory>
#include <mutex>

namespace km::net {

namespace {

using platform::ChildProcess;

const char *const HELPER_NAME = "kmzd-net";

std::mutex starter_mutex;
ProcessStarter &starter()
{
    static ProcessStarter function;
    return function;
}

NetError aborted()
{
    return NetError(ErrorKind::Aborted, QStringLiteral("запрос прерван"));
}

std::unique_ptr<ChildProcess> start_helper()
{
    const QString path = helper_path();
    platform::ChildStartFailure failure;
    std::unique_ptr<ChildProcess> child;
    {
        const std::lock_guard<std::mutex> lock(starter_mutex);
        child =
            starter() ? starter()(path, &failure) : platform::start_child_process(path, &failure);
    }
    if (child) {
        return child;
    }
    if (failure.channel) {
        throw NetError(ErrorKind::Network,
                       QStringLiteral("не удалось открыть канал к сетевому процессу: ")
                           + failure.reason);
    }
    throw NetError(ErrorKind::Network, QStringLiteral("не удалось запустить сетевой процесс ")
                                           + path + QStringLiteral(": ") + failure.reason);
}

// Why the process stopped without an answer: it is reaped here.
QString ended_text(ChildProcess &child)
{
    const platform::ChildExit exit = child.finish(false);
    QString why;
    switch (exit.kind) {
    case platform::ChildExit::Kind::Unknown:
        why = QStringLiteral("причина неизвестна");
        break;
    case platform::ChildExit::Kind::Signalled:
        why = QStringLiteral("сигнал ") + QString::number(exit.number);
        break;
    case platform::ChildExit::Kind::Exited:
        why = QStringLiteral("код ") + QString::number(exit.number);
        break;
    }
    return QStringLiteral("сетевой процесс завершился, не дав ответа (") + why
           + QStringLiteral(")");
}

// Reads the process's frames in a local event loop and hands the head and the pieces to the
// caller as they come.
class Exchange final
{
public:
    Exchange(ChildProcess &child, const RequestOptions &options, bool streaming)
        : child_(child)
        , options_(options)
        , streaming_(streaming)
    {
        QObject::connect(&child_, &ChildProcess::received, &loop_, [this] { on_readable(); });
        QObject::connect(&child_, &ChildProcess::deadline_passed, &loop_,
                         [this](ChildProcess::Deadline which) { on_deadline(which); });
        if (options.abort) {
            abort_poll_.setInterval(50);
            QObject::connect(&abort_poll_, &QTimer::timeout, &loop_, [this] {
                if (options_.abort->load()) {
                    finish(std::make_exception_ptr(aborted()));
                }
            });
            abort_poll_.start();
        }
    }
    Q_DISABLE_COPY_MOVE(Exchange)

    Response run()
    {
        on_readable();
        if (!finished_) {
            loop_.exec(QEventLoop::ExcludeUserInputEvents);
        }
        if (!finished_) {
            // The application's exit ends every local loop of its thread: the program is
            // closing, and the request with it.
            finish(std::make_exception_ptr(aborted()));
        }
        abort_poll_.stop();
        child_.finish(failure_ != nullptr);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (!streaming_) {
            result_.body = std::move(body_);
        }
        return std::move(result_);
    }

private:
    void finish(std::exception_ptr failure)
    {
        if (!finished_) {
            finished_ = true;
            failure_ = std::move(failure);
            loop_.quit();
        }
    }

    void on_deadline(ChildProcess::Deadline which)
    {
        // What came while the program was busy counts; the end may be among it.
        child_.read_now();
        on_readable();
        if (which == ChildProcess::Deadline::Overall) {
            finish(
                std::make_exception_ptr(wire::overall_timeout_error(options_.overall_timeout_ms)));
        } else {
            finish(std::make_exception_ptr(wire::wait_timeout_error(options_.wait_timeout_ms)));
        }
    }

    // The receiver may process events (a progress dialog does); what arrives meanwhile waits
    // for the running delivery, which looks again after each batch.
    void on_readable()
    {
        if (finished_ || delivering_) {
            return;
        }
        delivering_ = true;
        try {
            for (QByteArray got = child_.take_received(); !got.isEmpty() && !finished_;
                 got = child_.take_received()) {
                reader_.append(got.constData(), got.size());
                deliver();
            }
            if (!finished_ && child_.closed()) {
                finish(std::make_exception_ptr(NetError(ErrorKind::Network, ended_text(child_))));
            }
        } catch (...) {
            finish(std::current_exception());
        }
        delivering_ = false;
    }

    void deliver()
    {
        while (!finished_) {
            auto next = reader_.next();
            if (!next) {
                break;
            }
            switch (next->first) {
            case wire::FrameType::Head:
                if (options_.on_head) {
                    options_.on_head(wire::decode_head(next->second));
                }
                break;
            case wire::FrameType::Data:
                if (!streaming_) {
                    body_ += next->second;
                } else if (options_.on_data) {
                    options_.on_data(next->second);
                }
                break;
            case wire::FrameType::End:
                result_ = wire::decode_head(next->second);
                finish(nullptr);
                break;
            case wire::FrameType::Error:
                finish(std::make_exception_ptr(wire::decode_error(next->second)));
                break;
            case wire::FrameType::Alive:
                break; // its arrival has restarted the silence deadline
            }
        }
    }

    ChildProcess &child_;
    const RequestOptions &options_;
    const bool streaming_;
    QEventLoop loop_;
    QTimer abort_poll_;
    wire::FrameReader reader_;
    Response result_;
    QByteArray body_;
    std::exception_ptr failure_;
    bool finished_ = false;
    bool delivering_ = false;
};

Response perform(const QUrl &url,
                 const QByteArray &method,
                 const QByteArray &payload,
                 const QByteArray &content_type,
                 const RequestOptions &options)
{
    wire::check_first_url(url, options.redirects);
    if (options.abort && options.abort->load()) {
        throw aborted();
    }
    const bool streaming = options.on_head || options.on_data;
    // An answer kept whole comes in large pieces; a streamed one in the caller's.
    wire::Request request{method, url, payload, content_type, options};
    request.options.abort = nullptr;
    request.options.on_head = nullptr;
    request.options.on_data = nullptr;
    request.options.piece_size = streaming ? qMax(1, options.piece_size) : 64 * 1024;

    const std::unique_ptr<ChildProcess> child = start_helper();
    child->send(wire::request_frame(request));
    child->set_deadlines(
        options.overall_timeout_ms > 0 ? options.overall_timeout_ms + PROCESS_MARGIN_MS : 0,
        qMax(0, options.wait_timeout_ms) + PROCESS_MARGIN_MS);
    Exchange exchange(*child, options, streaming);
    return exchange.run();
}

} // namespace

QString helper_path()
{
    const QString named = qEnvironmentVariable("KEMRI_TEST_NET_HELPER");
    if (!named.isEmpty()) {
        return named;
    }
    static const QString beside =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(HELPER_NAME);
    return beside;
}

void set_process_starter(ProcessStarter function)
{
    const std::lock_guard<std::mutex> lock(starter_mutex);
    starter() = std::move(function);
}

Response get(const QUrl &url, const RequestOptions &options)
{
    return perform(url, "GET", QByteArray(), QByteArray(), options);
}

Response post_form(const QUrl &url, const QList<FormPart> &parts, const RequestOptions &options)
{
    const QByteArray boundary = random_boundary();
    return perform(url, "POST", multipart_body(parts, boundary),
                   "multipart/form-data; boundary=" + boundary, options);
}

} // namespace km::net
