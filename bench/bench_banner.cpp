// The banner widget's per-resize work on a plain 1200 x 300 PNG in a 600 x 200 widget: the
// choice between big picture and strip (`fits`, the file's header only) and one draw of a
// still picture (loaded from its file and smooth-scaled, as every resize does).

#include "banner/banner_widget.h"

#include "tests/support/test_pictures.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Each benchmark builds its own widget over a temporary folder, hands it one record through
// on_loaded and then times a single call in the loop, so writing the picture and setting up stay
// outside the measurement. The lambda given to the widget resolves names inside that folder
// through this, so a Banner must stay where it was constructed. The platform and the server
// address are put in the environment before QApplication exists, because Qt picks its platform
// plugin there.
struct Banner
{
    Banner()
    {
        path = dir.filePath(QStringLiteral("big.png"));
        km::test::write_file(path, km::test::png_bytes(1200, 300, QColor(40, 90, 230)));
        widget = std::make_unique<km::BannerWidget>(
            QStringLiteral("ZUD"), [this](const QString &name) { return dir.filePath(name); });
        // Any fetch through this function throws at once, so no measurement waits for a network
        // reply.
        widget->set_fetcher([](const km::BannerRequest &) -> QByteArray {
            throw km::BannerFetchError("no server in the benchmark");
        });
        widget->resize(600, 200);
        const QVariantMap record{{QStringLiteral("big"), path},
                                 {QStringLiteral("strip"), QVariant()},
                                 {QStringLiteral("url"), QString()},
                                 {QStringLiteral("tooltip"), QString()}};
        widget->on_loaded(QVariantMap{{QStringLiteral("items"), QVariantList{record}},
                                      {QStringLiteral("interval"), 60},
                                      {QStringLiteral("arrows"), QStringLiteral("always")}});
    }
    // Members are destroyed in reverse order, so the widget goes first, while the folder its
    // lambda reads still exists.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<km::BannerWidget> widget;
};

void BM_fits(benchmark::State &state)
{
    Banner banner;
    for (auto _ : state) {
        benchmark::DoNotOptimize(banner.widget->fits(banner.path));
    }
}
BENCHMARK(BM_fits)->Unit(benchmark::kMicrosecond);

void BM_still_picture_draw(benchmark::State &state)
{
    Banner banner;
    for (auto _ : state) {
        banner.widget->update_image();
    }
    // The scale is the smaller of 600/1200 and 200/300, that is 0.5, which gives 600 x 150.
    // Checking after the loop keeps it out of the time.
    if (banner.widget->pixmap().size() != QSize(600, 150)) {
        state.SkipWithError("the picture was not drawn at 600 x 150");
    }
}
BENCHMARK(BM_still_picture_draw)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("KEMRI_SERVER_BASE", "https://127.0.0.1:1");
    // The network process lies beside kmzd, not beside the benchmarks.
    if (qEnvironmentVariableIsEmpty("KEMRI_TEST_NET_HELPER")) {
        qputenv("KEMRI_TEST_NET_HELPER", KM_NET_HELPER);
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
