#include "platform/page_output.h"

#include "platform/private_files.h"
#include "platform/spooler.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace km::platform {

namespace {

// The text names the folder, not the file: the same fault on every label (a full disk) is one
// message, which the worker's throttle shows once rather than once per label.
[[noreturn]] void throw_write_failure(const QString &path, const QString &why)
{
    throw SpoolerError(ERROR_FILE_NOT_FOUND,
                       QStringLiteral("Не удалось записать документ в папку %1: %2")
                           .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()), why));
}

// Each file is written under a temporary name in the same folder, flushed to the disk and
// renamed into place only when every byte is there: a file under its final name is always
// whole, whatever ends the program or fills the disk. QSaveFile alone is not enough: its
// commit reports success for a file that a full disk cut short, so the flush, the sync and
// the size are checked here.
void save_whole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw_write_failure(path, file.errorString());
    }
    // A page holds the label's number and barcode: its user's alone.
    if (!make_private(file)) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw_write_failure(path, why);
    }
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const QString why = file.error() != QFileDevice::NoError
                                ? file.errorString()
                                : QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        throw_write_failure(path, why);
    }
    if (!file.commit()) {
        throw_write_failure(path, file.errorString());
    }
    if (QFileInfo(path).size() != bytes.size()) {
        QFile::remove(path);
        throw_write_failure(path, QStringLiteral("файл записан не полностью"));
    }
}

QByteArray png_bytes(const QImage &image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // A middle compression level: mostly blank pages shrink to a few kilobytes at about the
    // cost of writing them uncompressed.
    if (!image.save(&buffer, "PNG", 50)) {
        throw SpoolerError(ERROR_INVALID_PARAMETER,
                           QStringLiteral("Не удалось сжать страницу в PNG."));
    }
    return out;
}

} // namespace

void write_page_files(const PageOutputInfo &info, const RasterDocument &document)
{
    if (!make_private_folders(info.folder)) {
        throw SpoolerError(ERROR_FILE_NOT_FOUND,
                           QStringLiteral("Не удалось создать папку %1.").arg(info.folder));
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString stem = QStringLiteral("%1-job%2")
                             .arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")))
                             .arg(document.job_id);
    QStringList written;
    try {
        QJsonArray pages;
        for (int i = 0; i < document.pages.size(); ++i) {
            const RasterPage &page = document.pages[i];
            const QString file = QStringLiteral("%1-p%2.png").arg(stem).arg(i + 1);
            const QString path = info.folder + QLatin1Char('/') + file;
            save_whole(path, png_bytes(page.image));
            written << path;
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
        const QByteArray json = QJsonDocument(manifest).toJson();
        // The manifest last: it names only pages that are already in place.
        save_whole(info.folder + QLatin1Char('/') + stem + QStringLiteral(".json"), json);
    } catch (...) {
        // A failed document leaves nothing behind: its pages were not printed.
        for (const QString &path : std::as_const(written)) {
            QFile::remove(path);
        }
        throw;
    }
}

} // namespace km::platform
