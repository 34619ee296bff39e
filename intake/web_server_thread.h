#pragma once

// The local HTTP intake: the browser page's script posts each looked-up cell number and the
// order's barcode to 127.0.0.1 and gets a JSON reply. One request per connection, handled
// strictly one after another on the intake thread.
//
// Threads: the object is made, started and stopped on the GUI thread; run(), the request
// handling and both signals happen on the intake thread, so receivers in the GUI thread get
// the signals queued, in the order the requests were accepted. stop() returns at once; the
// object must outlive its thread (the destructor stops and waits).

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

namespace km {

namespace platform {
class TcpListener;
class WakeSignal;
} // namespace platform

// The intake's port, the one the browser page's script posts to.
inline constexpr int WEB_SERVER_PORT = 5556;

// Received text as it goes into a log line: control characters (line breaks among them) are
// written as \u escapes, so that outside text can neither start a line of its own nor fake one.
QString escaped_for_log(const QString &text);

class WebServerThread final : public QThread
{
    Q_OBJECT

public:
    // Longest wait of one serve step for a connection.
    static constexpr int SERVE_STEP_MS = 500;
    // A connection that sends nothing for this long is given up (the default of
    // set_idle_timeout_ms).
    static constexpr int IDLE_TIMEOUT_MS = 5000;
    // Largest request body accepted.
    static constexpr qint64 MAX_BODY_BYTES = 64 * 1024;

    explicit WebServerThread(int port = WEB_SERVER_PORT, QObject *parent = nullptr);
    ~WebServerThread() override;
    Q_DISABLE_COPY_MOVE(WebServerThread)

    int port() const { return port_; }
    // Before start(): how long a connection may stay silent; tests shorten it.
    void set_idle_timeout_ms(int ms) { idle_timeout_ms_ = ms; }
    int idle_timeout_ms() const { return idle_timeout_ms_; }
    // True from the bind until stop(); readable from any thread.
    bool running() const { return running_.load(); }

    // GUI thread: asks the serve loop to end and wakes every wait it is in; returns at once.
    // Also ends a thread that has not bound its port yet. Calling it again only logs again.
    void stop();

signals:
    void number_received(const QString &number, const QString &barcode);
    void error_occurred(const QString &message);

protected:
    void run() override;

private:
    // Waits up to SERVE_STEP_MS for a connection and answers its one request.
    void serve_step();
    // Ends the loop and every wait of the intake thread, including the wait for the port.
    void request_end();
    // Intake thread: waits until no earlier intake of this process holds the port (bounded);
    // false when a stop came first.
    bool take_port();
    void release_port();

    const int port_;
    int idle_timeout_ms_ = IDLE_TIMEOUT_MS;
    // Set true once the port is bound, cleared by stop(); read by the serve loop.
    std::atomic<bool> running_{false};
    // Set by stop() for good, so that a stop before the bind is not overwritten.
    std::atomic<bool> stop_requested_{false};
    std::unique_ptr<platform::WakeSignal> wake_;
    // The listening socket: made, used and closed by run() on the intake thread only.
    std::unique_ptr<platform::TcpListener> httpd_;
    bool holds_port_ = false; // intake thread only
};

} // namespace km
