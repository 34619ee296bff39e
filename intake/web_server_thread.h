#pragma once

// The local HTTP intake: the browser page's script posts each looked-up cell number and the
// order's barcode to 127.0.0.1 and gets a JSON reply. One request per connection.
//
// Requests are answered one at a time, in the order they have arrived whole; the replies go
// out from a sending thread of the intake's own when several are made at once (see
// intake/reply_sender.h). After answering, the intake looks for the next caller for a moment
// before it sleeps, which under load saves a sleep and a wake-up per request. Every open
// connection is watched at once (up to MAX_CONNECTIONS; beyond it the one idle longest is
// closed), and each must bring its whole request within the request deadline of its accept,
// so a silent or trickling caller (a browser's spare preconnected socket, say) delays no one.
//
// Hand-off: a number goes into a bounded inbox of at most HANDOFF_LIMIT numbers, which the
// event loop of this object's thread empties, emitting number_received for each in the order
// the requests were answered; a number is taken once that emission has returned. While the
// inbox is full (the window is behind, for instance waiting on a full print queue), the
// intake answers no further number and accepts no connection; the callers wait in the
// kernel's listen queue. The intake wakes the event loop once for all the numbers it hands
// on in one pass, before their replies are sent, so a reply of "ok" means the number is in
// the window's hands. Numbers are not delivered re-entrantly: a receiver that runs an event
// loop of its own (a box) gets the next number once it has returned.
//
// Threads: the object is made, started and stopped on the GUI thread; number_received is
// emitted there, so receivers in the GUI thread are called directly. run(), the request
// handling and error_occurred happen on the intake thread. stop() returns at once; the
// object must outlive its thread (the destructor stops and waits). Idle, the intake thread
// sleeps on its descriptors with no time-out.

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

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
    // The time from a connection's accept within which its whole request must arrive (and,
    // from the first byte of the reply, within which the caller must take the reply).
    static constexpr int REQUEST_DEADLINE_MS = 5000;
    // Open connections watched at once.
    static constexpr int MAX_CONNECTIONS = 64;
    // Numbers handed on and not yet taken by the receivers' thread.
    static constexpr int HANDOFF_LIMIT = 16;
    // Largest request body accepted.
    static constexpr qint64 MAX_BODY_BYTES = 64 * 1024;

    explicit WebServerThread(int port = WEB_SERVER_PORT, QObject *parent = nullptr);
    ~WebServerThread() override;
    Q_DISABLE_COPY_MOVE(WebServerThread)

    int port() const { return port_; }
    // True from the bind until stop(); readable from any thread.
    bool running() const { return running_.load(); }

    // GUI thread: asks the serve loop to end and wakes every wait it is in; returns at once.
    // Also ends a thread that has not bound its port yet. Calling it again only logs again.
    void stop();

    // Before start(): the request deadline in milliseconds (tests shorten it).
    void set_request_deadline_ms(int ms) { request_deadline_ms_ = ms; }
    int request_deadline_ms() const { return request_deadline_ms_; }

    // Numbers handed on whose delivery this object's thread has not yet finished; any
    // thread. At the program's close these are numbers answered "ok" and never shown.
    int numbers_not_taken() const { return in_hand_off_.load(); }

    // Intake thread: logs nothing; puts the number into the inbox and counts it as handed
    // on. The event loop is woken by deliver_handed_off().
    void hand_off(const QString &number, const QString &barcode);

signals:
    void number_received(const QString &number, const QString &barcode);
    void error_occurred(const QString &message);

protected:
    void run() override;

private:
    // The serve loop over the listening socket and every open connection.
    void serve();
    // Intake thread: makes sure that this object's event loop will empty the inbox (one
    // posted event for however many numbers are waiting).
    void deliver_handed_off();
    // This object's thread: emits number_received for each number in the inbox, including
    // those that arrive meanwhile, and raises `room_` when the inbox had been full.
    void take_handed_off();
    // Ends the loop and every wait of the intake thread, including the wait for the port.
    void request_end();
    // Intake thread: waits until no earlier intake of this process holds the port (bounded);
    // false when a stop came first.
    bool take_port();
    void release_port();

    const int port_;
    // Set true once the port is bound, cleared by stop(); read by the serve loop.
    std::atomic<bool> running_{false};
    // Set by stop() for good, so that a stop before the bind is not overwritten.
    std::atomic<bool> stop_requested_{false};
    std::unique_ptr<platform::WakeSignal> wake_;
    // Raised by take_handed_off() when the inbox has room again.
    std::unique_ptr<platform::WakeSignal> room_;
    std::atomic<int> in_hand_off_{0};
    // Numbers handed on, in order; never more than HANDOFF_LIMIT.
    std::mutex inbox_mutex_;
    std::deque<std::pair<QString, QString>> inbox_;
    // A delivery is posted or emptying the inbox; under inbox_mutex_.
    bool delivery_posted_ = false;
    // Intake thread: numbers handed on in this pass whose delivery is not yet posted.
    bool delivery_due_ = false;
    int request_deadline_ms_ = REQUEST_DEADLINE_MS;
    // The listening socket: made, used and closed by run() on the intake thread only.
    std::unique_ptr<platform::TcpListener> httpd_;
    bool holds_port_ = false; // intake thread only
};

} // namespace km
