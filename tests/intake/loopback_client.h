#pragma once

// A plain TCP client on 127.0.0.1 for the intake's tests and benchmark: it sends raw bytes
// and reads the raw reply until the server closes the connection.

#include <QByteArray>

namespace km::test {

// A port on 127.0.0.1 that nothing uses right now and that no other test process and no
// outgoing connection is given while this process runs.
int free_loopback_port();

class LoopbackClient final
{
public:
    // Connects at once from 127.0.0.<source_host>; a failed connect leaves the client
    // unconnected (every read is empty). A load that opens many connections spreads them over
    // several source addresses so that the ends left lingering do not use up one address's
    // local ports.
    explicit LoopbackClient(int port, int source_host = 1);
    ~LoopbackClient();
    Q_DISABLE_COPY_MOVE(LoopbackClient)

    bool connected() const { return fd_ >= 0; }
    // True when every byte was sent.
    bool send(const QByteArray &bytes);
    // Everything the server sends until it closes (at most 20 s of waiting, scaled by
    // KM_TEST_TIME_SCALE).
    QByteArray read_to_close();
    // Without waiting: whether the server has closed the connection or sent anything.
    bool answered_or_closed() const;

private:
    int fd_ = -1;
};

// Connects from 127.0.0.<source_host>, sends the request and returns the whole reply.
QByteArray exchange(int port, const QByteArray &request, int source_host = 1);

} // namespace km::test
