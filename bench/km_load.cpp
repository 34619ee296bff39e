// km_load: a load generator for the local HTTP intake, a process of its own so that it shares
// nothing with the server it measures. Each of C client threads posts cell numbers to
// 127.0.0.1:<port>, one connection per request as the browser page does, until N requests
// are done; it then prints requests per second and the latency percentiles (connect to the
// server's close).
//
//   km_load [port] [requests] [clients] [prefix]
//
// The cell numbers are <prefix>1, <prefix>2, ...; a prefix such as "0-" puts them below any
// start number, so the program under load shows them as skipped and prints nothing.

#include "tests/intake/loopback_client.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// One exchange from source address 127.0.0.<source>; true when the reply is the 200 one. The
// client closes last, so its end does not linger; the server's ends do, spread over the
// source addresses.
bool post_once(int port, int source, const QByteArray &request)
{
    const QByteArray reply = km::test::exchange(port, request, source);
    return reply.size() > 12 && reply.startsWith("HTTP/1.0 200");
}

} // namespace

int main(int argc, char **argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 5556;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int clients = std::max(1, argc > 3 ? std::atoi(argv[3]) : 4);
    const std::string prefix = argc > 4 ? argv[4] : "";

    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::vector<double>> measured(static_cast<size_t>(clients));
    std::vector<std::thread> pool;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        pool.emplace_back([&, c] {
            std::vector<double> &mine = measured[static_cast<size_t>(c)];
            for (int i = next++; i < requests; i = next++) {
                const std::string body = "{\"cell_number\": \"" + prefix + std::to_string(i + 1)
                                         + "\", \"barcode\": \"4601234567890\"}";
                const std::string request =
                    "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                    + "\r\nContent-Type: application/json\r\nOrigin: https://example.org\r\n"
                      "Content-Length: "
                    + std::to_string(body.size()) + "\r\n\r\n" + body;
                const QByteArray bytes = QByteArray::fromStdString(request);
                const auto start = std::chrono::steady_clock::now();
                if (!post_once(port, 2 + i % 250, bytes)) {
                    ++failures;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
            }
        });
    }
    for (std::thread &thread : pool) {
        thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<double> all;
    for (const auto &mine : measured) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    const auto percentile = [&](double p) {
        return all.empty() ? 0.0
                           : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
    };
    std::printf("%-8d %-8d %-10.0f %-9.0f %-9.0f %-9.0f %d\n", requests, clients,
                static_cast<double>(requests) / seconds, percentile(0.50), percentile(0.99),
                all.empty() ? 0.0 : all.back(), failures.load());
    return failures.load() == 0 ? 0 : 1;
}
