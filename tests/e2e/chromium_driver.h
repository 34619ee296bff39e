#pragma once

// The page's browser for the end-to-end tests: Debian's Chromium, headless, driven through the
// DevTools protocol over its pipe (--remote-debugging-pipe: NUL-ended JSON messages on
// descriptors 3 and 4), with a fresh profile per run. Also a local web server for the page, so
// that the page comes from an origin of its own that the browser is told to treat as public.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace km::e2e {

// The chromium program, or an empty text when it is not installed.
QString chromium_path();

// Serves `page` (as text/html) for every GET on 127.0.0.1:port() until destroyed.
class PageServer final
{
public:
    explicit PageServer(QByteArray page);
    ~PageServer();
    Q_DISABLE_COPY_MOVE(PageServer)

    int port() const { return port_; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:") + QString::number(port_); }

private:
    QByteArray page_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Chromium final
{
public:
    // Starts headless Chromium with a fresh profile; `public_origin` (host:port) is treated as
    // a public address, so its pages need the loopback-network permission to reach
    // 127.0.0.1. Null when it does not start or answer.
    static std::unique_ptr<Chromium> start(const QString &public_origin);
    ~Chromium();
    Q_DISABLE_COPY_MOVE(Chromium)

    // One DevTools command; its result, or empty on an error reply or after `timeout_ms`
    // (scaled by KM_TEST_TIME_SCALE).
    std::optional<QJsonObject>
    command(const QString &method, const QJsonObject &params = {}, int timeout_ms = 30000);

    // Grants or denies ("granted", "denied", "prompt") a permission, by its Permissions API
    // name, to `origin`.
    bool set_permission(const QString &name, const QString &setting, const QString &origin);
    // Opens `url` in a new tab; true once the tab is made.
    bool open(const QString &url);
    // The titles of the open tabs.
    QStringList page_titles();

private:
    Chromium() = default;
    QTemporaryDir profile_;
    qint64 pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    int next_id_ = 0;
    QByteArray pending_;
};

} // namespace km::e2e
