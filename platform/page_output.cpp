#include "platform/page_output.h"

#include "platform/spooler.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace km::platform {

void write_page_files(const PageOutputInfo &info, const RasterDocument &document)
{
    if (!QDir().mkpath(info.folder)) {
        throw SpoolerError(ERROR_FILE_NOT_FOUND,
                           QStringLiteral("Не удалось создать папку %1.").arg(info.folder));
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString stem = QStringLiteral("%1-job%2")
                             .arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")))
                             .arg(document.job_id);
    QJsonArray pages;
    for (int i = 0; i < document.pages.size(); ++i) {
        const RasterPage &page = document.pages[i];
        const QString file = QStringLiteral("%1-p%2.png").arg(stem).arg(i + 1);
        // A middle compression level: mostly blank pages shrink to a few kilobytes at about
        // the cost of writing them uncompressed.
        if (!page.image.save(info.folder + QLatin1Char('/') + file, "PNG", 50)) {
            throw SpoolerError(ERROR_FILE_NOT_FOUND,
                               QStringLiteral("Не удалось записать %1.").arg(file));
        }
        QJsonObject entry;
        entry[QStringLiteral("file")] = file;
        entry[QStringLiteral("width")] = page.image.width();
        entry[QStringLiteral("height")] = page.image.height();
        entry[QStringLiteral("texts")] = page.texts;
        pages.append(entry);
    }
    QJsonObject manifest;
    manifest[QStringLiteral("document")] = document.name;
    manifest[QStringLiteral("printer")] = info.printer_name;
    manifest[QStringLiteral("job_id")] = document.job_id;
    manifest[QStringLiteral("time")] = now.toString(Qt::ISODateWithMs);
    manifest[QStringLiteral("dpi_x")] = info.dpi_x;
    manifest[QStringLiteral("dpi_y")] = info.dpi_y;
    manifest[QStringLiteral("pages")] = pages;
    QFile out(info.folder + QLatin1Char('/') + stem + QStringLiteral(".json"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || out.write(QJsonDocument(manifest).toJson()) < 0) {
        throw SpoolerError(ERROR_FILE_NOT_FOUND,
                           QStringLiteral("Не удалось записать %1.").arg(out.fileName()));
    }
}

} // namespace km::platform
