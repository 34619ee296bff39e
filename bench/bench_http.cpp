// Throughput and latency of the local HTTP intake: a pool of client threads posts cell
// numbers to a running WebServerThread over loopback, one connection per request, the way
// the browser page does. Reports requests per second and the 50th and 99th percentile of the
// time from connect to the server's close. The same load on the bare reference server
// (bench/bare_server.h), in the same run, gives the figure that counts: the intake's ratio to
// it.

#include "bench/bare_server.h"
#include "bench/print_post.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "foundation/km_logger.h"
#include "foundation/km_version.h"
#include "intake/http_reply.h"
#include "intake/web_server_thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int g_port = 0;
int g_bare_port = 0;

void post_load(benchmark::State &state, int port, const QByteArray &server_thread)
{
    const int clients = static_cast<int>(state.range(0));
    constexpr int REQUESTS_PER_ROUND = 4000;
    const int each = REQUESTS_PER_ROUND / clients;
    std::vector<double> latencies_us;
    std::atomic<int> failures{0};
    const km::bench::ThreadUse before = km::bench::thread_use(server_thread);
    for (auto _ : state) {
        std::vector<std::vector<double>> measured(static_cast<size_t>(clients));
        std::vector<std::thread> pool;
        for (int c = 0; c < clients; ++c) {
            pool.emplace_back([&, c] {
                auto &mine = measured[static_cast<size_t>(c)];
                mine.reserve(static_cast<size_t>(each));
                for (int i = 0; i < each; ++i) {
                    const QByteArray request =
                        km::bench::print_request(port, QByteArray::number(c * 1000 + i % 1000));
                    if (!km::bench::timed_post(port, request, mine)) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread &thread : pool) {
            thread.join();
        }
        for (const auto &mine : measured) {
            latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
        }
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    const auto requests = static_cast<int64_t>(state.iterations()) * each * clients;
    state.SetItemsProcessed(requests);
    // The serving thread's processor time and waits per request: what bounds a serial server.
    const km::bench::ThreadUse after = km::bench::thread_use(server_thread);
    state.counters["server_cpu_us"] = (after.cpu_ns - before.cpu_ns) / 1000.0 / double(requests);
    state.counters["server_waits"] = (after.waits - before.waits) / double(requests);
    state.counters["p50_us"] = km::bench::percentile(latencies_us, 0.50);
    state.counters["p99_us"] = km::bench::percentile(latencies_us, 0.99);
    state.counters["failures"] = failures.load();
}

void BM_PostPrint(benchmark::State &state)
{
    post_load(state, g_port, "WebServerThread");
}

void BM_BareReference(benchmark::State &state)
{
    post_load(state, g_bare_port, "BareServer");
}

// One line of the day's log, the work the intake does for each number it takes.
void BM_LogLine(benchmark::State &state)
{
    for (auto _ : state) {
        km::log_event(QStringLiteral("WEB_SERVER: Получен номер '12-3', ШК: '4601234567890'"));
    }
}
BENCHMARK(BM_LogLine);

// Each client count on the reference right after the intake, so both see the same machine.
BENCHMARK(BM_PostPrint)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReference)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostPrint)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReference)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostPrint)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReference)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    qputenv("PROGRAMDATA", root.path().toLocal8Bit());
    const km::PathFunc paths = km::create_app_path_getter(QStringLiteral("Kemri_ZUD"));
    km::init_utils(paths);
    km::init_logger(paths, QStringLiteral("Kemri_ZUD"), QString::fromLatin1(km::CURRENT_VERSION));

    // The log's echo of every request goes where a windowed program's goes: nowhere. The
    // report is written to the original standard output.
    const int report_fd = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));

    const km::bench::BareServer bare(0);
    g_bare_port = bare.port();
    g_port = km::test::free_loopback_port();
    // The window's thread: an event loop of its own takes the numbers (and the hand-off's
    // receipts) while the benchmark's thread drives the load.
    QThread window_thread;
    window_thread.start();
    km::WebServerThread server(g_port);
    server.moveToThread(&window_thread);
    QObject receiver;
    receiver.moveToThread(&window_thread);
    std::atomic<qint64> received{0};
    QObject::connect(&server, &km::WebServerThread::number_received, &receiver,
                     [&received](const QString &, const QString &) { ++received; });
    server.start();
    QElapsedTimer waited;
    waited.start();
    while (!server.running() && !server.isFinished() && waited.elapsed() < 5000) {
        QThread::msleep(1);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    server.stop();
    server.wait();
    window_thread.quit();
    window_thread.wait();
    report << "numbers delivered to the window's thread: " << received.load() << std::endl;
    report << "reply sizes: intake "
           << km::http_reply(
                  200, {{"Content-type", "application/json"}, {"Access-Control-Allow-Origin", "*"}},
                  km::json_ascii_object(
                      {{QStringLiteral("status"), QStringLiteral("ok")},
                       {QStringLiteral("message"), QStringLiteral("Номер получен")}}),
                  km::utc_now())
                  .size()
           << " bytes, reference " << km::bench::reference_reply().size() << " bytes" << std::endl;
    return 0;
}
