#pragma once

// A plain TCP client on 127.0.0.1 for the intake's tests and benchmark: it sends raw bytes
// and reads the raw reply until the server closes the connection.

#include <QByteArray>

namespace km::test {

// A port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();

class LoopbackClient final
{
public:
    // Connects at once; a failed connect leaves the client unconnected (every read is empty).
    explicit LoopbackClient(int port);
    ~LoopbackClient();
    Q_DISABLE_COPY_MOVE(LoopbackClient)

    bool connected() const { return fd_ >= 0; }
    void send(const QByteArray &bytes);
    // Everything the server sends until it closes (at most 20 s of waiting).
    QByteArray read_to_close();

private:
    int fd_ = -1;
};

// Connects, sends the request and returns the whole reply.
QByteArray exchange(int port, const QByteArray &request);

} // namespace km::test
