// Time from a print job put on the print queue to its PNG pages written by the virtual label
// printer, for one and for ten copies of a 58x40 label.

#include "printing/print_queue.h"
#include "printing/printer_thread.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/km_version.h"
#include "platform/virtual_printer.h"

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// One Bench lives in main for the whole run, and the benchmarks reach it through a global pointer
// set before they start. Its constructor prepares the data folder, the logger and the settings, in
// that order, and only then starts the worker thread. From there print() queues a job and blocks
// until the worker's completion signal raises a counter that the mutex guards.
struct Bench
{
    Bench()
    {
        qputenv("PROGRAMDATA", root.path().toLocal8Bit());
        const km::PathFunc paths = km::create_app_path_getter(QStringLiteral("Kemri_ZUD"));
        km::init_utils(paths);
        km::init_logger(paths, QStringLiteral("Kemri_ZUD"),
                        QString::fromLatin1(km::CURRENT_VERSION));
        const std::unique_ptr<QSettings> s = km::open_settings();
        s->setValue(QStringLiteral("printer"), km::platform::VIRTUAL_PRINTER_NAME);
        s->setValue(QStringLiteral("label_size"), QStringLiteral("58x40"));
        // Forces the values to disk before the worker starts, so settings opened separately see
        // them too.
        s->sync();
        auto spooler = std::make_shared<km::platform::VirtualPrinterSpooler>(
            QList<km::platform::VirtualPrinterConfig>{km::platform::VirtualPrinterConfig{}});
        worker = std::make_unique<km::PrinterThread>(queue, spooler);
        // The direct connection runs the handler on the emitting thread. A queued one would need
        // an event loop in the main thread, which is blocked in print(), so the wait would never
        // end.
        QObject::connect(
            worker.get(), &km::PrinterThread::print_completed, worker.get(),
            [this](int) {
                std::lock_guard<std::mutex> lock(mutex);
                ++done;
                cv.notify_one();
            },
            Qt::DirectConnection);
        worker->start();
    }
    ~Bench() { worker->stop(); }

    void print(int copies)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Taken before the job is queued: with done at 3 the target is 4. Read afterwards, it
        // could already include this job, and the wait would be for a completion that never comes.
        const int target = done + 1;
        lock.unlock();
        queue.put(km::PrintJob(QStringLiteral("1234"), copies));
        lock.lock();
        // The condition is tested before sleeping, so a completion that came between put() and
        // this line is not missed. One signal is awaited per job, whatever the number of copies.
        cv.wait(lock, [&] { return done >= target; });
    }

    QTemporaryDir root;
    km::PrintQueue queue;
    std::unique_ptr<km::PrinterThread> worker;
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
};

Bench *bench = nullptr;

void BM_PrintJobToPng(benchmark::State &state)
{
    const int copies = static_cast<int>(state.range(0));
    bench->print(copies); // opens the printer and writes the passport once
    for (auto _ : state) {
        bench->print(copies);
    }
    // Counts labels, not jobs: 20 iterations of 10 copies are 200 items.
    state.SetItemsProcessed(state.iterations() * copies);
}
BENCHMARK(BM_PrintJobToPng)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Bench b;
    bench = &b;
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    // Initialize removes the options it recognises from argv, so "--keep" is found only as the
    // last argument left. It stops the temporary folder from being deleted with b.
    if (argc > 1 && QString::fromLocal8Bit(argv[argc - 1]) == QStringLiteral("--keep")) {
        b.root.setAutoRemove(false);
        std::fprintf(stderr, "pages kept in %s\n", b.root.path().toLocal8Bit().constData());
    }
    return 0;
}
