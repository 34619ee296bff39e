// The marketplace utilities: a password hash and its check at the full iteration count (with
// Qt's own PBKDF2 as the reference measured in the same run), and the image downloader's run
// for an article whose five pictures are all cached and for one whose host is remembered
// (an in-memory host that answers at once: the figure is the downloader's own work).

#include "marketplace/security_manager.h"
#include "marketplace/wb_image_downloader.h"

#include "foundation/app_paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPasswordDigestor>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const km::ImageHostForm FORM{QStringLiteral("basket-"),
                             {QStringLiteral("a.test"), QStringLiteral("b.test")}};

// Answers at once: 200 with a 20 kB body, or 404 from picture `missing_from` on.
class InstantHost final : public km::HttpSession
{
public:
    explicit InstantHost(int missing_from)
        : missing_from_(missing_from)
    {
    }
    km::HttpResponse get(const QUrl &url, int) override
    {
        const int picture = url.fileName().section(QLatin1Char('.'), 0, 0).toInt();
        if (picture >= missing_from_) {
            return {km::HttpResponse::Outcome::Answered, 404, {}, {}};
        }
        return {km::HttpResponse::Outcome::Answered, 200, QByteArray(20000, 'p'), {}};
    }

private:
    int missing_from_;
};

struct DataFolder
{
    DataFolder()
    {
        qputenv("PROGRAMDATA", root.path().toLocal8Bit());
        km::init_utils(km::create_app_path_getter(QStringLiteral("Kemri_ZUD")));
    }
    QTemporaryDir root;
};

DataFolder &data_folder()
{
    static DataFolder folder;
    return folder;
}

// Runs one downloader and returns the seconds of its thread body, from QThread::started
// (emitted on the new thread right before run()) to images_ready: the run itself, without the
// thread's start and join, which a busy machine stretches by milliseconds.
double run_once(const QString &code, int expected = 5, int missing_from = 6)
{
    km::WbImageDownloader d(code, FORM,
                            [missing_from] { return std::make_unique<InstantHost>(missing_from); });
    int pictures = -1;
    QElapsedTimer timer;
    double seconds = 0;
    QObject::connect(
        &d, &QThread::started, &d, [&timer] { timer.start(); }, Qt::DirectConnection);
    QObject::connect(
        &d, &km::WbImageDownloader::images_ready, &d,
        [&](const QStringList &paths, const QString &) {
            seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
            pictures = static_cast<int>(paths.size());
        },
        Qt::DirectConnection);
    d.start();
    d.wait();
    if (pictures != expected) {
        std::abort();
    }
    return seconds;
}

void BM_HashPassword(benchmark::State &state)
{
    const km::SecurityManager sm;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sm.hash_password(QStringLiteral("Passw0rd")));
    }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_VerifyPassword(benchmark::State &state)
{
    const km::SecurityManager sm;
    const QString stored = sm.hash_password(QStringLiteral("Passw0rd"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(sm.verify_password(stored, QStringLiteral("Passw0rd")));
    }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The reference: Qt's PBKDF2 over the same inputs.
void BM_QtPasswordDigestor(benchmark::State &state)
{
    const QByteArray salt(32, 's');
    for (auto _ : state) {
        benchmark::DoNotOptimize(QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha256, QByteArrayLiteral("Passw0rd"), salt,
            km::SecurityManager::ITERATIONS, 32));
    }
}
BENCHMARK(BM_QtPasswordDigestor)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RunAllCached(benchmark::State &state)
{
    data_folder();
    const QString code = QStringLiteral("12345678");
    run_once(code); // fills the cache
    for (auto _ : state) {
        state.SetIterationTime(run_once(code));
    }
}
BENCHMARK(BM_RunAllCached)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The remembered-host lookup: picture 1 cached, picture 2 asked of the remembered host, which
// has no more pictures. No file is written.
void BM_RunRememberedHost(benchmark::State &state)
{
    data_folder();
    const QString code = QStringLiteral("22345678");
    run_once(code, 1, 2); // picture 1 found by the probe; the host is remembered from here on
    for (auto _ : state) {
        state.SetIterationTime(run_once(code, 1, 2));
    }
}
BENCHMARK(BM_RunRememberedHost)->Unit(benchmark::kMicrosecond)->UseManualTime();

// All five pictures fetched (picture 1 by the probe, its first host the remembered one): the
// downloader's work with five pictures written through temporary files and renames, each
// synced to disk.
void BM_RunRememberedHostFiveWritten(benchmark::State &state)
{
    data_folder();
    const QString code = QStringLiteral("32345678");
    run_once(code);
    const QString folder = km::get_app_path(QStringLiteral("images_cache/") + code);
    for (auto _ : state) {
        QDir(folder).removeRecursively();
        state.SetIterationTime(run_once(code));
    }
}
BENCHMARK(BM_RunRememberedHostFiveWritten)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    // The network process lies beside kmzd, not beside the benchmarks.
    if (qEnvironmentVariableIsEmpty("KEMRI_TEST_NET_HELPER")) {
        qputenv("KEMRI_TEST_NET_HELPER", KM_NET_HELPER);
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
