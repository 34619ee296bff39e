// Layout of one 58 x 40 mm label at 203 dpi on the recording canvas, fitting included, with
// the canvas's fonts already loaded (the recorded entries are dropped between labels).

#include "labels/dry_run_canvas.h"
#include "labels/km_labels.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

const km::Geometry LABEL_58X40(463, 319);
const QDateTime MOMENT(QDate(2025, 3, 5), QTime(14, 7));

void lay_out(benchmark::State &state,
             const km::PrintSettings &st,
             const std::optional<QString> &barcode)
{
    km::DryRunCanvas canvas;
    km::draw_label(canvas, LABEL_58X40, st, QStringLiteral("123-45"), false, barcode, MOMENT);
    for (auto _ : state) {
        canvas.ops.clear();
        benchmark::DoNotOptimize(km::draw_label(canvas, LABEL_58X40, st, QStringLiteral("123-45"),
                                                false, barcode, MOMENT));
    }
}

void BM_standard_label(benchmark::State &state)
{
    km::PrintSettings st;
    st.footer_line = true;
    st.footer_text = true;
    st.footer_datetime = true;
    lay_out(state, st, std::nullopt);
}
BENCHMARK(BM_standard_label);

void BM_barcode_label(benchmark::State &state)
{
    km::PrintSettings st;
    st.template_name = km::TEMPLATE_BARCODE;
    lay_out(state, st, QStringLiteral("4600000012345"));
}
BENCHMARK(BM_barcode_label);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv); // font loading needs the platform's font database
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
