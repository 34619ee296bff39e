// km_load: a load generator for the local HTTP intake, a process of its own so that it shares
// nothing with the server it measures. Each of C client threads posts cell numbers to
// 127.0.0.1:<port>, one connection per request as the browser page does, until N requests
// are done; it then prints requests per second and the latency percentiles (connect to the
// server's close).
//
//   km_load [port] [requests] [clients] [prefix] [seconds]
//
// The cell numbers are <prefix>1, <prefix>2, ...; a prefix such as "0-" puts them below any
// start number, so the program under load shows them as skipped and prints nothing. With
// `seconds` it stops after that time (or the requests, whichever comes first); the first
// column then says how many were made.

#include "bench/print_post.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 5556;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int clients = std::max(1, argc > 3 ? std::atoi(argv[3]) : 4);
    const std::string prefix = argc > 4 ? argv[4] : "";
    const double limit_s = argc > 5 ? std::atof(argv[5]) : 0.0;

    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::atomic<int> made{0};
    std::vector<std::vector<double>> measured(static_cast<size_t>(clients));
    std::vector<std::thread> pool;
    const auto started = std::chrono::steady_clock::now();
    const auto time_up = [&] {
        return limit_s > 0
               && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
                      >= limit_s;
    };
    for (int c = 0; c < clients; ++c) {
        pool.emplace_back([&, c] {
            std::vector<double> &mine = measured[static_cast<size_t>(c)];
            for (int i = next++; i < requests && !time_up(); i = next++) {
                ++made;
                const QByteArray request = km::bench::print_request(
                    port, QByteArray::fromStdString(prefix) + QByteArray::number(i + 1));
                // From 127.0.0.2 up: the client closes last, so its end does not linger; the
                // server's ends do, spread over the source addresses.
                if (!km::bench::timed_post(port, request, mine, 2 + i % 250)) {
                    ++failures;
                }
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
    std::printf("%-8d %-8d %-10.0f %-9.0f %-9.0f %-9.0f %d\n", made.load(), clients,
                static_cast<double>(made.load()) / seconds, km::bench::percentile(all, 0.50),
                km::bench::percentile(all, 0.99), all.empty() ? 0.0 : all.back(), failures.load());
    return failures.load() == 0 ? 0 : 1;
}
