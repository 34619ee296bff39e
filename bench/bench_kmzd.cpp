// The real program's start-up, idle memory and browser-to-page time, under a private Xvfb.
// Run: build/bench/bench_kmzd (needs Xvfb and xdotool; port 5556 must be free).

#include "bench/file_watch.h"
#include "bench/iteration_time.h"
#include "tests/e2e/e2e_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using km::e2e::resident_mb;
using km::e2e::wait_until;

const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");
std::unique_ptr<km::test::VirtualDisplay> g_display;

// A program's environment on the benchmarks' display.
QProcessEnvironment display_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), g_display->name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    return env;
}

// One run of kmzd with its own data folder and session.
class Program
{
public:
    Program()
    {
        QDir().mkpath(data_folder());
        QSettings s(data_folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
        s.setValue(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
        s.setValue(QStringLiteral("printer"), QStringLiteral("Virtual Label Printer"));
        s.setValue(QStringLiteral("label_size"), QStringLiteral("58x40"));
        s.sync();
        QDir().mkpath(pages_folder());
    }
    ~Program() { stop(); }

    QString data_folder() const { return root_.path() + QStringLiteral("/Kemri_ZUD"); }
    QString pages_folder() const
    {
        return data_folder() + QStringLiteral("/printed/Virtual Label Printer");
    }

    void start()
    {
        QProcessEnvironment env = display_environment();
        env.insert(QStringLiteral("PROGRAMDATA"), root_.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session_.path());
        // The update check and the banner's load go to a closed local port, never to the
        // maker's server.
        env.insert(QStringLiteral("KEMRI_SERVER_BASE"), QStringLiteral("https://127.0.0.1:1"));
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(QStringLiteral(KMZD_PATH), {});
    }

    bool log_has(const QString &text) const
    {
        QDir dir(data_folder());
        for (const QString &name : dir.entryList({QStringLiteral("log_*.log")})) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()).contains(text)) {
                return true;
            }
        }
        return false;
    }

    void stop()
    {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        for (const quint64 w : km::e2e::find_windows(g_display->name(), WINDOW_TITLE)) {
            km::e2e::request_close(g_display->name(), w);
        }
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    qint64 pid() const { return process_.processId(); }

private:
    QTemporaryDir root_;
    QTemporaryDir session_;
    QProcess process_;
};

void BM_StartupToWindowShown(benchmark::State &state)
{
    for (auto _ : state) {
        Program program;
        QElapsedTimer timer;
        timer.start();
        program.start();
        if (!km::e2e::wait_for_window_mapped(g_display->name(), WINDOW_TITLE, 20000)) {
            state.SkipWithError("the window did not appear");
            break;
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        program.stop();
    }
}
BENCHMARK(BM_StartupToWindowShown)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Idle resident memory, and beside it, in the same run and on the same display, that of the
// bare window (km_bare_window: a number in huge type and a tray icon on the same Qt). Most of
// the figure is Qt's, the platform's and the X server's share, which differs from machine to
// machine; the difference is the program's own. Each is the median of the iterations, taken
// in turn.

// Lets the first timers (the reminders' first check) pass, then reads the idle figure.
double idle_resident_mb(qint64 pid)
{
    QElapsedTimer idle;
    idle.start();
    wait_until([&] { return idle.elapsed() > 4000; }, 10000);
    return resident_mb(pid);
}

void BM_IdleResidentMemory(benchmark::State &state)
{
    std::vector<double> program_mb;
    std::vector<double> bare_mb;
    for (auto _ : state) {
        {
            Program program;
            program.start();
            if (!wait_until([&] {
                    return program.log_has(QStringLiteral("Горячие клавиши зарегистрированы"));
                })) {
                state.SkipWithError("the program did not start");
                return;
            }
            program_mb.push_back(idle_resident_mb(program.pid()));
        }
        QProcess bare;
        bare.setProcessEnvironment(display_environment());
        bare.start(QStringLiteral(BARE_WINDOW_PATH), {});
        if (!km::e2e::wait_for_window_mapped(g_display->name(), QStringLiteral("km_bare_window"),
                                             20000)) {
            state.SkipWithError("the bare window did not appear");
            return;
        }
        bare_mb.push_back(idle_resident_mb(bare.processId()));
        bare.kill();
        bare.waitForFinished();
    }
    using km::bench::median;
    state.counters["rss_MB"] = median(program_mb);
    state.counters["bare_MB"] = median(bare_mb);
    state.counters["own_MB"] = median(program_mb) - median(bare_mb);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PostReplyToPageWritten(benchmark::State &state)
{
    Program program;
    program.start();
    if (!wait_until(
            [&] { return program.log_has(QStringLiteral("Горячие клавиши зарегистрированы")); })) {
        state.SkipWithError("the program did not start");
        return;
    }
    km::e2e::run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("F4")},
                      g_display->name());
    // The virtual printer saves each page whole under its name (QSaveFile).
    km::bench::FileWatch watch(program.pages_folder(), km::bench::FileWatch::WRITTEN_OR_LINKED);
    std::vector<double> times;
    int n = 100;
    for (auto _ : state) {
        const QByteArray body = R"({"cell_number": ")" + QByteArray::number(++n)
                                + R"(-1", "barcode": "2041234567890"})";
        std::optional<km::e2e::HttpReply> reply;
        wait_until([&] {
            reply = km::e2e::http_post(5556, "/print", body);
            return reply.has_value();
        });
        QElapsedTimer timer;
        timer.start();
        const bool page = watch.wait_for(".png");
        if (!page) {
            state.SkipWithError("no page was written");
            break;
        }
        km::bench::record_iteration(state, times, timer);
    }
    km::bench::record_percentiles(state, times);
}
BENCHMARK(BM_PostReplyToPageWritten)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        std::fprintf(stderr, "xdotool is needed\n");
        return 1;
    }
    QString failure;
    g_display = km::test::VirtualDisplay::start(1366, 768, &failure);
    if (!g_display) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_display.reset();
    return 0;
}
