#include "banner/banner_loader.h"

#include "banner/km_banner.h"
#include "banner/web_address.h"
#include "foundation/json_truth.h"
#include "foundation/km_net.h"
#include "platform/private_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace km {

namespace {

const QString REFUSED_PICTURE =
    QStringLiteral("BANNER: Адрес картинки отклонён (допускаются только http и https): ");
const QString REFUSED_REDIRECT = QStringLiteral("BANNER: Картинка не загружена: ");

// Joins the cache folder and a name the one way that both the items and the cleaning use.
QString join_path(const QString &dir, const QString &name)
{
    // The folders "c" and "c/" both give "c/a.png", which matters because clean_cache() compares
    // paths as plain text.
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

QVariantMap failure()
{
    return QVariantMap{{QStringLiteral("error"), true}};
}

// A value that is present keeps its JSON type, so a number stays a number. The widget's
// open_link() relies on this to refuse an address that is not a string.
QVariant text_or_empty(const QJsonObject &entry, const QString &key)
{
    return entry.contains(key) ? entry.value(key).toVariant() : QVariant(QString());
}

// No picture becomes an invalid QVariant; its toString() is empty, which the widget reads as
// absent.
QVariant path_or_nothing(const std::optional<QString> &path)
{
    return path ? QVariant(*path) : QVariant();
}

} // namespace

BannerFetcher network_fetcher()
{
    // An error status has a body too, and without the test that error page would be parsed as a
    // manifest or stored as a picture. Errors thrown by net::get() pass through unchanged, and
    // fetch_image() looks at their kind.
    return [](const BannerRequest &request) {
        net::RequestOptions options;
        options.wait_timeout_ms = request.wait_timeout_ms;
        options.max_bytes = request.max_bytes;
        options.redirects = net::RedirectPolicy::NoDowngrade;
        options.abort = request.abort;
        const net::Response response = net::get(request.url, options);
        if (response.status >= 400 && response.status < 600) {
            throw BannerFetchError("HTTP status " + std::to_string(response.status));
        }
        return response.body;
    };
}

// Example: "a.b/Photo.JPG?v=1.2" is cut to "a.b/Photo.JPG" and gives ".jpg". For "a.b/photo" the
// last dot lies before the last separator, so the result is ".png". The widget recognises an
// animation by the ".gif" ending, so the extension also decides how the file is shown.
QString cache_extension(const QString &address)
{
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    const QString path = query < 0 ? address : address.left(query);
    const qsizetype sep =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    QString extension;
    // A name of only dots before its last one ("..png") has no extension.
    for (qsizetype i = sep + 1; dot > sep && i < dot; ++i) {
        if (path[i] != QLatin1Char('.')) {
            extension = path.mid(dot).toLower();
            break;
        }
    }
    return extension.isEmpty() ? QStringLiteral(".png") : extension;
}

// A picture whose bytes change gets a new name, so a file that already exists never needs a
// freshness check. Equal bytes with the same extension share one file.
QString cache_file_name(const QByteArray &body, const QString &address)
{
    return QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex())
           + cache_extension(address);
}

BannerLoader::BannerLoader(const QString &app_name,
                           const QString &cache_dir,
                           QObject *parent,
                           BannerFetcher fetch)
    : QThread(parent)
    , app_name_(app_name)
    , cache_dir_(cache_dir)
    , fetch_(fetch ? std::move(fetch) : network_fetcher())
{
}

// The flag is set before waiting; otherwise the wait could last as long as the network timeouts.
// For a thread that never started or has finished, wait() returns at once.
BannerLoader::~BannerLoader()
{
    abort();
    wait();
}

void BannerLoader::run()
{
    // Starts as the failure form, so a throw at any point of load() leaves it in place, and the
    // one emit after the try block covers both outcomes.
    QVariantMap result = failure();
    try {
        result = load();
    } catch (...) {
        // Every failure of a load is its failure form; the widget decides what it means.
    }
    emit loaded(result);
}

QVariantMap BannerLoader::load()
{
    const QByteArray body = fetch_(BannerRequest{net::BANNER_JSON_URL.url(), MANIFEST_TIMEOUT_MS,
                                                 MANIFEST_MAX_BYTES, &abort_});
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        throw BannerConfigError("banner manifest is not JSON");
    }
    const QJsonValue manifest =
        document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const BannerConfig config = read_config(manifest, app_name_);

    // A folder that cannot be made shows in the writes, each skipping its entry.
    platform::make_private_folders(cache_dir_);

    QVariantList items;
    QSet<QString> keep;
    for (const QJsonObject &entry : config.entries) {
        std::optional<QString> big;
        std::optional<QString> strip;
        try {
            big = fetch_image(entry.value(QStringLiteral("big")));
            strip = fetch_image(entry.value(QStringLiteral("strip")));
        } catch (const std::exception &) {
            if (abort_.load()) {
                throw;
            }
            continue;
        }
        for (const auto &path : {big, strip}) {
            if (path) {
                keep.insert(*path);
            }
        }
        items.append(QVariantMap{
            {QStringLiteral("big"), path_or_nothing(big)},
            {QStringLiteral("strip"), path_or_nothing(strip)},
            {QStringLiteral("url"), text_or_empty(entry, QStringLiteral("url"))},
            {QStringLiteral("tooltip"), text_or_empty(entry, QStringLiteral("tooltip"))},
        });
    }
    // Every picture failed: the last good load's files stay for the banner on screen.
    if (!config.entries.isEmpty() && items.isEmpty()) {
        return failure();
    }
    clean_cache(keep);
    return QVariantMap{
        {QStringLiteral("items"), items},
        {QStringLiteral("interval"), config.interval},
        {QStringLiteral("arrows"), config.arrows},
    };
}

std::optional<QString> BannerLoader::fetch_image(const QJsonValue &url)
{
    if (!json_is_true(url)) {
        return std::nullopt;
    }
    const QString address = url.isString() ? url.toString() : url.toVariant().toString();
    if (!url.isString() || !is_web_address(address)) {
        log_refused_address(REFUSED_PICTURE, address);
        throw BannerFetchError("picture address refused");
    }
    QByteArray body;
    try {
        body = fetch_(BannerRequest{QUrl(address), PICTURE_TIMEOUT_MS, PICTURE_MAX_BYTES, &abort_});
    } catch (const net::NetError &error) {
        // A hop to a refused address is the same refusal as a bad address in the manifest.
        if (error.kind() == net::ErrorKind::Redirect || error.kind() == net::ErrorKind::BadUrl) {
            log_refused_address(REFUSED_REDIRECT,
                                address + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        }
        throw;
    }
    const QString path = join_path(cache_dir_, cache_file_name(body, address));
    // A file under the content name holds these bytes: it was written whole (renamed into
    // place) by an earlier load.
    if (!QFileInfo::exists(path)) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !platform::make_private(file)
            || file.write(body) != body.size() || !file.commit()) {
            throw BannerFetchError("picture not written to the cache");
        }
    }
    return path;
}

// Whatever is not in keep goes, hidden files and broken links included, so nothing else may be
// stored in this folder.
void BannerLoader::clean_cache(const QSet<QString> &keep)
{
    const QDir dir(cache_dir_);
    if (!dir.exists()) {
        return;
    }
    const QStringList names = dir.entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &name : names) {
        const QString path = join_path(cache_dir_, name);
        if (!keep.contains(path) && !QFile::remove(path)) {
            return;
        }
    }
}

} // namespace km
