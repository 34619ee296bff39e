// One print job to its pages on the virtual label printer: the worker's handling of a queue
// item (settings read, document, layout on the printer canvas, pages written as PNG with
// their manifest), with the printer already open as it stays between jobs.

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "platform/virtual_printer.h"
#include "printing/print_queue.h"
#include "printing/printer_thread.h"

#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

std::shared_ptr<km::platform::VirtualPrinterSpooler> g_spooler;

void set_template(const QString &name)
{
    QSettings settings =
        QSettings(km::get_app_path(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("printer"), km::platform::VIRTUAL_PRINTER_NAME);
    settings.setValue(QStringLiteral("label_size"), QStringLiteral("58x40"));
    settings.setValue(QStringLiteral("print_template"), name);
    settings.sync();
}

void print_job(benchmark::State &state, const QString &template_name, int copies)
{
    set_template(template_name);
    km::PrintQueue queue;
    km::PrinterThread worker(queue, g_spooler);
    int completed = 0;
    QObject::connect(
        &worker, &km::PrinterThread::print_completed, &worker, [&completed](int) { ++completed; },
        Qt::DirectConnection);
    const km::PrintJob job(QStringLiteral("123-45"), copies, false,
                           QStringLiteral("4600000012345"));
    worker.process_item(job); // opens the printer, as the first job of a run does
    const QString folder = g_spooler->output_folder(km::platform::VIRTUAL_PRINTER_NAME);
    for (auto _ : state) {
        worker.process_item(job);
        state.PauseTiming();
        QDir(folder).removeRecursively(); // keep the folder small, as it does not grow here
        state.ResumeTiming();
    }
    if (completed != static_cast<int>(state.iterations()) + 1) {
        state.SkipWithError("a job did not complete");
    }
    state.counters["pages_per_job"] = copies;
}

void BM_job_standard_1_label(benchmark::State &state)
{
    print_job(state, km::TEMPLATE_STANDARD, 1);
}
BENCHMARK(BM_job_standard_1_label)->Unit(benchmark::kMillisecond);

void BM_job_barcode_1_label(benchmark::State &state)
{
    print_job(state, km::TEMPLATE_BARCODE, 1);
}
BENCHMARK(BM_job_barcode_1_label)->Unit(benchmark::kMillisecond);

void BM_job_standard_10_labels(benchmark::State &state)
{
    print_job(state, km::TEMPLATE_STANDARD, 10);
}
BENCHMARK(BM_job_standard_10_labels)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv); // fonts need the platform's font database
    QTemporaryDir root;
    qputenv("PROGRAMDATA", root.path().toLocal8Bit());
    const km::PathFunc paths = km::create_app_path_getter(QStringLiteral("Kemri_ZUD"));
    km::init_utils(paths);
    km::init_logger(paths, QStringLiteral("Kemri_ZUD"), QStringLiteral("3.6.0"));
    g_spooler = std::make_shared<km::platform::VirtualPrinterSpooler>();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_spooler.reset();
    return 0;
}
