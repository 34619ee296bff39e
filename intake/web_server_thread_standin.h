/*
 * Keeps a thread alive that sleeps in 20 ms steps until its stop flag is set; the port is stored
 * and can be read back, nothing more.
 */
#pragma once

// Temporary stand-in for the HTTP intake thread until its branch is merged.

#include <QString>
#include <QThread>

#include <atomic>

namespace km {

inline constexpr int WEB_SERVER_PORT = 5556;

class WebServerThread final : public QThread
{
    Q_OBJECT

public:
    explicit WebServerThread(int port = WEB_SERVER_PORT, QObject *parent = nullptr)
        : QThread(parent)
        , port_(port)
    {
    }
    ~WebServerThread() override
    {
        // The flag must be set before wait(), otherwise run() would keep looping and the
        // destructor would never return.
        stop();
        wait();
    }
    int port() const { return port_; }
    void stop() { stop_requested_ = true; }

signals:
    void number_received(const QString &number, const QString &barcode);
    void error_occurred(const QString &message);

protected:
    void run() override
    {
        while (!stop_requested_) {
            QThread::msleep(20);
        }
    }

private:
    const int port_;
    std::atomic<bool> stop_requested_{false};
};

} // namespace km
