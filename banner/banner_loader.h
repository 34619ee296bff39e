#pragma once

// One background load of the banners: the manifest from the maker's server, then every
// picture of today's entries into the cache folder, named by content. Emits `loaded` exactly
// once per run, with the success form {items, interval, arrows} or the failure form
// {error: true}.
//
// Threads: made and started on the GUI thread; run(), fetch_image() and clean_cache() run on
// the loader's own thread, and `loaded` is emitted there (receivers in the GUI thread get it
// queued). abort() may be called from any thread. The destructor aborts and waits, so a
// loader is never destroyed while its thread runs.

#include <QByteArray>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>

namespace km {

// A download that failed: no connection, no data within the wait, an error status, a body
// over its bound, a refused redirect, an abort, or a cache write that failed.
class BannerFetchError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct BannerRequest
{
    QUrl url;
    int wait_timeout_ms = 0;                  // for the connection and for each wait for data
    qint64 max_bytes = 0;                     // a longer body fails
    const std::atomic<bool> *abort = nullptr; // set: give up at the next wait
};

// One blocking GET on the calling thread, redirects followed by is_allowed_redirect; the
// whole body, or BannerFetchError. The default goes to the network; tests pass their own.
using BannerFetcher = std::function<QByteArray(const BannerRequest &)>;
BannerFetcher network_fetcher();

// The cache's file extension for a picture address: the extension of the address's text
// before its first "?" by Windows path rules, lower case, ".png" when there is none.
QString cache_extension(const QString &address);

// The cache file name of a picture: the MD5 digest of its bytes in lowercase hex and the
// address's extension.
QString cache_file_name(const QByteArray &body, const QString &address);

class BannerLoader final : public QThread
{
    Q_OBJECT

public:
    static constexpr int MANIFEST_TIMEOUT_MS = 10000;
    static constexpr int PICTURE_TIMEOUT_MS = 15000;
    static constexpr qint64 MANIFEST_MAX_BYTES = 1024 * 1024;
    static constexpr qint64 PICTURE_MAX_BYTES = 20 * 1024 * 1024;

    // Stores its arguments and does nothing else. `fetch` empty: network_fetcher().
    BannerLoader(const QString &app_name,
                 const QString &cache_dir,
                 QObject *parent = nullptr,
                 BannerFetcher fetch = {});
    ~BannerLoader() override;
    Q_DISABLE_COPY_MOVE(BannerLoader)

    // Downloads the picture at `url` into the cache folder and returns its path; nothing when
    // `url` is empty or absent. Throws BannerFetchError; a refused address is logged once.
    std::optional<QString> fetch_image(const QJsonValue &url);

    // Removes every name in the cache folder whose path is not in `keep`; the first failure
    // ends the pass silently.
    void clean_cache(const QSet<QString> &keep);

    // Asks a running load to give up at its next wait; it then reports the failure form.
    void abort() { abort_.store(true); }

    const QString &cache_dir() const { return cache_dir_; }

signals:
    void loaded(const QVariantMap &data);

protected:
    void run() override;

private:
    QVariantMap load();

    const QString app_name_;
    const QString cache_dir_;
    const BannerFetcher fetch_;
    std::atomic<bool> abort_{false};
};

} // namespace km
