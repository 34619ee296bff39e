#pragma once

// The browser page's POST /print as the intake benchmark and the load generator send it: one
// connection per request, timed from connect to the server's close.

#include "tests/intake/loopback_client.h"

#include <QByteArray>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <vector>

namespace km::bench {

// The request for one cell number, addressed to 127.0.0.1:`port`.
inline QByteArray print_request(int port, const QByteArray &cell_number)
{
    const QByteArray body =
        "{\"cell_number\": \"" + cell_number + "\", \"barcode\": \"4601234567890\"}";
    return "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/json\r\nOrigin: https://example.org\r\n"
             "Content-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// One exchange from 127.0.0.<source_host>; adds its time in microseconds to `latencies_us`
// and returns true when the reply is the 200 one.
inline bool timed_post(int port,
                       const QByteArray &request,
                       std::vector<double> &latencies_us,
                       int source_host = 1)
{
    const auto start = std::chrono::steady_clock::now();
    const QByteArray reply = test::exchange(port, request, source_host);
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    return reply.size() > 12 && reply.startsWith("HTTP/1.0 200");
}

// The `p` quantile (0..1) of sorted latencies; 0 when there are none.
inline double percentile(const std::vector<double> &sorted, double p)
{
    return sorted.empty() ? 0.0
                          : sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// The threads of this process named `name`: the time they have run on a processor, in
// nanoseconds (the scheduler's own account), and how often they gave the processor up to
// wait. The CPU spent per request holds on a busy machine where the requests per second do
// not.
struct ThreadUse
{
    double cpu_ns = 0;
    double waits = 0;
};

inline ThreadUse thread_use(const QByteArray &name)
{
    ThreadUse use;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) {
            continue;
        }
        QFile stat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly)) {
            use.cpu_ns += stat.readAll().split(' ').value(0).toDouble();
        }
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:")) {
                    use.waits += line.mid(24).trimmed().toDouble();
                }
            }
        }
    }
    return use;
}

} // namespace km::bench
