#pragma once

// The product-image downloader: fetches up to five photos of one marketplace article into the
// image cache of the data folder and reports their files. The host that serves an article's
// volume is guessed from a table, probed on two domains and remembered per volume in one
// memory that every downloader of the process shares ("images_cache/baskets.json").
//
// Contract: made, started and destroyed on the owner's thread; the destructor waits for a
// running run(). run() does all its work, the HTTP session included, on the downloader's own
// thread and emits images_ready from there exactly once (queued to receivers elsewhere). The
// host memory is guarded by memory_lock_, never held during a request.

#include "marketplace/decimal_number.h"
#include "marketplace/http_session.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QThread>

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace km {

// The form of an image host's name: HOST_PREFIX (ends in "-", no dot), the basket number,
// a dot, one of the domains.
struct ImageHostForm
{
    QString host_prefix;
    QStringList domains;
};

class WbImageDownloader final : public QThread
{
    Q_OBJECT

signals:
    // The picture files in picture-number order, and the downloader's vendor code.
    void images_ready(const QStringList &paths, const QString &vendor_code);

public:
    struct BasketRange
    {
        int first_volume;
        int last_volume;
        const char *basket;
    };
    static const std::array<BasketRange, 46> BASKET_RANGES;
    static constexpr int NEW_BASKET_STEP = 768;
    static constexpr int SEARCH_RADIUS = 3;
    // Build settings (see marketplace/CMakeLists.txt).
    static const QStringList DOMAINS;
    static const QString HOST_PREFIX;

    // Seconds for the connect and each wait for data of every request.
    static constexpr int REQUEST_TIMEOUT_MS = 3000;
    static constexpr int PICTURES = 5;

    // The program's downloader: the build's host form and the km_net session.
    explicit WbImageDownloader(const QString &vendor_code);
    explicit WbImageDownloader(qulonglong vendor_code);
    // Throws std::invalid_argument for a prefix with a dot or without domains.
    WbImageDownloader(const QString &vendor_code,
                      ImageHostForm form,
                      HttpSessionFactory make_session);
    ~WbImageDownloader() override;
    Q_DISABLE_COPY_MOVE(WbImageDownloader)

    // The constructor's argument without white space at both ends.
    QString vendor_code() const { return vendor_code_; }

    // Puts the host memory back to "not loaded", as a new process finds it; for tests.
    static void reset_memory_for_testing();

protected:
    void run() override;

private:
    friend struct WbImageDownloaderTestAccess;

    // One entry of the memory file. Every entry read is kept and written back, those the
    // look-ups cannot use (a key that is no volume, a value that is no host) too.
    struct BasketEntry
    {
        QString key;
        std::optional<QString> host; // the value when it is text
        QString value_json;          // the value as the file is written
    };

    // The host memory: keys in file order, then in order of first store.
    struct BasketMemory
    {
        std::vector<BasketEntry> entries;
        QHash<QString, size_t> index;
    };

    // The memory file's path; called with memory_lock_ held.
    static QString memory_file();
    // Loads the memory once per process; lock held.
    static void load_memory();
    static std::optional<QString> get_remembered(const DecimalNumber &vol,
                                                 const ImageHostForm &form);
    static void remember(const DecimalNumber &vol, const QString &host);

    DecimalNumber guess_basket(const DecimalNumber &vol) const;
    QStringList candidate_hosts(const DecimalNumber &vol) const;
    std::optional<QString> find_host(HttpSession &session,
                                     const DecimalNumber &vol,
                                     const DecimalNumber &part,
                                     const DecimalNumber &nm,
                                     int i,
                                     const QString &file_path) const;
    // Writes a picture through a temporary file; throws std::runtime_error on failure.
    static void store_picture(const QString &file_path, const QByteArray &body);
    QString host_for_basket(const DecimalNumber &basket, const QString &domain) const;

    static std::mutex memory_lock_;
    static std::optional<BasketMemory> basket_memory_;

    const QString vendor_code_;
    const ImageHostForm form_;
    const HttpSessionFactory make_session_;
};

// Removes the article folders of the image cache whose time stamp is more than 14 days old;
// files and links are never removed or followed. Runs on the caller's thread; its two lines
// go to standard output only; raises nothing.
void cleanup_image_cache();

// True when `host` is a host base address of `form`: "https://", the prefix, a basket number
// (at least two digits, no other leading zero, not zero), ".", one of the domains.
bool is_image_host(const QString &host, const ImageHostForm &form);

// The host's picture address for picture `i` of article `nm` (volume `vol`, part `part`).
QUrl picture_address(const QString &host,
                     const DecimalNumber &vol,
                     const DecimalNumber &part,
                     const DecimalNumber &nm,
                     int i);

} // namespace km
