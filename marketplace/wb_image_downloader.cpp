// The downloader half of the image downloader: the thread body, the picture cache and its
// cleanup.

#include "marketplace/wb_image_downloader.h"

#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "foundation/km_logger.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace km {

namespace {

const QString CACHE_FOLDER = QStringLiteral("images_cache");
constexpr qint64 CACHE_MAX_AGE_MS = 1209600LL * 1000; // 14 days

bool all_ascii_digits(const QString &text)
{
    return DecimalNumber::parse(text).has_value();
}

// Runs in the constructor's initializer list, so a bad form throws before a downloader exists or a
// thread can start.
ImageHostForm checked(ImageHostForm form)
{
    if (form.host_prefix.contains(QLatin1Char('.')) || form.domains.isEmpty()) {
        throw std::invalid_argument("an image host prefix has no dot and there is a domain");
    }
    return form;
}

// Qt's file-name encoding is used in this direction and undone with decodeName in the cleanup, so
// that names outside ASCII survive the round trip.
std::filesystem::path fs_path(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

// The factory is only stored here. run() calls it, which makes the session belong to the
// downloader's thread and not to the constructing one.
WbImageDownloader::WbImageDownloader(const QString &vendor_code)
    : WbImageDownloader(
        vendor_code, ImageHostForm{HOST_PREFIX, DOMAINS}, [] { return make_net_session(); })
{
}

WbImageDownloader::WbImageDownloader(qulonglong vendor_code)
    : WbImageDownloader(QString::number(vendor_code))
{
}

WbImageDownloader::WbImageDownloader(const QString &vendor_code,
                                     ImageHostForm form,
                                     HttpSessionFactory make_session)
    : vendor_code_(vendor_code.trimmed())
    , form_(checked(std::move(form)))
    , make_session_(std::move(make_session))
{
}

WbImageDownloader::~WbImageDownloader()
{
    // Destroying a running QThread ends the process: the owner's thread waits instead.
    wait();
}

void WbImageDownloader::reset_memory_for_testing()
{
    std::lock_guard<std::mutex> lock(memory_lock_);
    basket_memory_.reset();
}

void WbImageDownloader::store_picture(const QString &file_path, const QByteArray &body)
{
    QSaveFile file(file_path);
    if (!file.open(QIODevice::WriteOnly) || !platform::make_private(file)
        || file.write(body) != body.size() || !file.commit()) {
        throw std::runtime_error((QStringLiteral("не удалось записать ") + file_path
                                  + QStringLiteral(": ") + file.errorString())
                                     .toStdString());
    }
}

void WbImageDownloader::run()
{
    if (!all_ascii_digits(vendor_code_)) {
        emit images_ready({}, vendor_code_);
        return;
    }
    try {
        const DecimalNumber nm = *DecimalNumber::parse(vendor_code_);
        const DecimalNumber vol = nm.drop_digits(5);
        const DecimalNumber part = nm.drop_digits(3);

        const QString cache_dir = get_app_path(CACHE_FOLDER + QLatin1Char('/') + vendor_code_);
        if (!platform::make_private_folders(cache_dir)) {
            throw std::runtime_error(
                (QStringLiteral("не удалось создать папку ") + cache_dir).toStdString());
        }
        QStringList downloaded_files;
        const std::unique_ptr<HttpSession> session = make_session_();
        std::optional<QString> host;

        for (int i = 1; i <= PICTURES; ++i) {
            const QString file_path =
                cache_dir + QLatin1Char('/') + QString::number(i) + QStringLiteral(".webp");
            if (QFileInfo::exists(file_path)) {
                downloaded_files << file_path;
                continue;
            }
            if (!host) {
                const std::optional<QString> remembered = get_remembered(vol, form_);
                if (i > 1 && remembered && !remembered->isEmpty()) {
                    host = remembered;
                } else {
                    host = find_host(*session, vol, part, nm, i, file_path);
                    if (!host) {
                        break;
                    }
                    downloaded_files << file_path;
                    continue;
                }
            }
            const HttpResponse answer =
                session->get(picture_address(*host, vol, part, nm, i), REQUEST_TIMEOUT_MS);
            if (answer.outcome != HttpResponse::Outcome::Answered || answer.status != 200) {
                break;
            }
            store_picture(file_path, answer.body);
            downloaded_files << file_path;
        }
        emit images_ready(downloaded_files, vendor_code_);
    } catch (const std::exception &e) {
        log_event(QStringLiteral("Ошибка загрузчика фото WB: ") + QString::fromUtf8(e.what()));
        emit images_ready({}, vendor_code_);
    } catch (...) {
        log_event(QStringLiteral("Ошибка загрузчика фото WB: неизвестная ошибка"));
        emit images_ready({}, vendor_code_);
    }
}

void cleanup_image_cache()
{
    namespace fs = std::filesystem;
    try {
        const QString cache_dir = get_app_path(CACHE_FOLDER);
        std::error_code ec;
        if (!fs::exists(fs_path(cache_dir), ec)) {
            return;
        }
        // The comparison below is strict, so a folder exactly 14 days old is kept.
        const qint64 cutoff_ms = local_now().toMSecsSinceEpoch() - CACHE_MAX_AGE_MS;
        fs::directory_iterator it(fs_path(cache_dir), ec);
        // One error code serves the constructor, the increment and the type query. It is tested
        // before the iterator, and the check after the loop tells a failure from a normal end.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // The entry's own type: a link to a folder is not a folder and is never followed.
            const fs::file_status status = it->symlink_status(ec);
            if (ec) {
                break;
            }
            // This also keeps baskets.json, the host memory that lies beside the article folders.
            if (!fs::is_directory(status)) {
                continue;
            }
            const QString path = QFile::decodeName(it->path().native().c_str());
            // A folder's time moves when entries are added or removed, not when pictures are read,
            // so an article that is only viewed from the cache still ages out.
            const QDateTime stamp = QFileInfo(path).lastModified();
            if (!stamp.isValid()) {
                throw std::runtime_error(
                    (QStringLiteral("нет времени изменения ") + path).toStdString());
            }
            if (stamp.toMSecsSinceEpoch() < cutoff_ms) {
                std::error_code ignored;
                // A folder that resists removal does not stop the sweep of the others.
                fs::remove_all(it->path(), ignored); // removes links, not their targets
                write_stdout_line(
                    QStringLiteral("SYSTEM: Удален старый кэш картинок для артикула: ")
                    + QFile::decodeName(it->path().filename().native().c_str()));
            }
        }
        if (ec) {
            throw std::runtime_error(
                (QString::fromLocal8Bit(ec.message()) + QStringLiteral(": ") + cache_dir)
                    .toStdString());
        }
    } catch (const std::exception &e) {
        write_stdout_line(QStringLiteral("Ошибка очистки кэша картинок: ")
                          + QString::fromUtf8(e.what()));
    }
}

} // namespace km
