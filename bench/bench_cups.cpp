// Printing on CUPS, timed to the document in the printer's spool, on a private CUPS server with
// an IPP Everywhere label printer: the program's spooler alone (the reference: one label drawn
// and submitted through libcups), and the real program from the browser's post.
// Run: build/bench/bench_cups (needs cupsd, ippeveprinter, Xvfb and xdotool; port 5556 free).

#include "bench/file_watch.h"
#include "bench/iteration_time.h"
#include "platform/cups_spooler.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/cups_bed.h"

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

// Both benchmarks share the print server and the display that main creates, and both time an
// iteration by hand until a .pwg file shows up in the printer's folder. The first drives
// CupsSpooler inside this process; the second starts the program as a child, waits for its log
// lines, then posts to it over HTTP. The queue has to be added before either runs, since both
// print to it by name.
std::unique_ptr<km::test::CupsBed> g_bed;
std::unique_ptr<km::test::VirtualDisplay> g_display;
const QString QUEUE = QStringLiteral("bench_label");

// Watches the printer's spool for the documents it keeps.
std::unique_ptr<km::bench::FileWatch> watch_spool()
{
    return std::make_unique<km::bench::FileWatch>(g_bed->folder() + QStringLiteral("/printer"));
}

void BM_SpoolerSubmitToSpool(benchmark::State &state)
{
    using namespace km::platform;
    CupsSpooler spooler;
    // Watching starts before the first job is submitted, so its document cannot arrive unnoticed.
    const auto watch = watch_spool();
    std::vector<double> times;
    // Until the job is with the server: the program's own part of the time.
    std::vector<double> submits;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The device context and the font are made anew in each iteration, so their cost is part
        // of both figures.
        const DeviceContext dc = spooler.create_dc();
        spooler.create_printer_dc(dc, QUEUE);
        const GdiObject font =
            spooler.create_font({QStringLiteral("DejaVu Sans"), 120, 0, 0, 0, 900});
        spooler.start_doc(dc, QStringLiteral("Kemri Label"));
        spooler.start_page(dc);
        // The previous font is kept and selected again after the text, so the label's font is no
        // longer in use when it is deleted.
        const GdiObject old = spooler.select_object(dc, font);
        spooler.text_out(dc, 10, 20, QStringLiteral("12-345"));
        spooler.select_object(dc, old);
        spooler.end_page(dc);
        spooler.end_doc(dc);
        // Read after end_doc and before the wait for the spool. Nanoseconds divided by 1e6 are
        // milliseconds: 2,500,000 becomes 2.5.
        submits.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        spooler.delete_dc(dc);
        spooler.delete_object(font);
        if (!watch->wait_for(".pwg")) {
            state.SkipWithError("no document reached the printer");
            break;
        }
        km::bench::record_iteration(state, times, timer);
    }
    km::bench::record_percentiles(state, times);
    // Guards the median against an empty list.
    if (!submits.empty()) {
        state.counters["submit_p50_ms"] = km::bench::median(submits);
    }
}
BENCHMARK(BM_SpoolerSubmitToSpool)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_PostToCupsSpool(benchmark::State &state)
{
    // Both folders are declared before the process object, so they are removed only after it has
    // been destroyed.
    QTemporaryDir root;
    QTemporaryDir session;
    const QString data = root.path() + QStringLiteral("/Kemri_ZUD");
    QDir().mkpath(data);
    {
        // The inner block matters: QSettings writes its values out when destroyed, so the file is
        // complete before the program starts and reads it.
        QSettings s(data + QStringLiteral("/settings.ini"), QSettings::IniFormat);
        s.setValue(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
        s.setValue(QStringLiteral("printer"), QUEUE);
        s.setValue(QStringLiteral("label_size"), QStringLiteral("58x40"));
    }
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), g_display->name());
    // Replaces the "offscreen" value that main set for this process and that systemEnvironment()
    // has just copied; the child needs real windows on the virtual display for xdotool.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("PROGRAMDATA"), root.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session.path());
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // libcups takes its server from this variable, which keeps the child's jobs on the private
    // server.
    env.insert(QStringLiteral("CUPS_SERVER"), g_bed->server());
    program.setProcessEnvironment(env);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.start(QStringLiteral(KMZD_PATH), {});
    // Rereads every matching log in full on each call and looks for a substring. With no log yet,
    // or none that opens, it returns false and the caller's polling goes on.
    const auto logged = [&](const QString &text) {
        QDir dir(data);
        for (const QString &name : dir.entryList({QStringLiteral("log_*.log")})) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()).contains(text)) {
                return true;
            }
        }
        return false;
    };
    if (!km::e2e::wait_until(
            [&] { return logged(QStringLiteral("Горячие клавиши зарегистрированы")); })) {
        state.SkipWithError("the program did not start");
        return;
    }
    // The key is sent only after the log has reported the hotkeys registered; pressed earlier, it
    // could go unheard. The wait that follows looks for the line saying that the server has
    // started on its port.
    km::e2e::run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("F4")},
                      g_display->name());
    km::e2e::wait_until([&] { return logged(QStringLiteral("Сервер запущен на порту")); });
    const auto watch = watch_spool();
    std::vector<double> times;
    int n = 100;
    for (auto _ : state) {
        // The counter rises before use, so the first body carries cell number 101-1 and the next
        // 102-1; no two posts in a run are alike.
        const QByteArray body = R"({"cell_number": ")" + QByteArray::number(++n)
                                + R"(-1", "barcode": "2041234567890"})";
        QElapsedTimer timer;
        timer.start();
        // The timer is already running, so the HTTP exchange counts too. A post without a reply
        // skips the wait for the spool, and either failure ends the run.
        if (!km::e2e::http_post(5556, "/print", body) || !watch->wait_for(".pwg")) {
            state.SkipWithError("no document reached the printer");
            break;
        }
        km::bench::record_iteration(state, times, timer);
    }
    km::bench::record_percentiles(state, times);
    // Closing is requested through the window, so the program can shut down by itself; it is
    // killed only if it is still running after ten seconds.
    for (const quint64 w :
         km::e2e::find_windows(g_display->name(), QStringLiteral("Kemri_ZUD 3.6.0"))) {
        km::e2e::request_close(g_display->name(), w);
    }
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
    }
}
BENCHMARK(BM_PostToCupsSpool)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString why;
    g_bed = km::test::CupsBed::start(&why);
    g_display = km::test::VirtualDisplay::start(1366, 768);
    // The order of the tests matters: the bed is checked for null before the queue is added
    // through it, and adding the queue is itself part of the condition.
    if (!g_bed || !g_bed->add_everywhere_queue(QUEUE) || !g_display
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        std::fprintf(stderr, "needs cupsd, ippeveprinter, Xvfb and xdotool: %s\n",
                     why.toLocal8Bit().constData());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Released here because globals would otherwise be destroyed after main returns, when the
    // application object is already gone.
    g_display.reset();
    g_bed.reset();
    return 0;
}
