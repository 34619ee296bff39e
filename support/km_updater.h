#pragma once

// The updater: once per run it reads the maker's update manifest, offers a newer version of
// this edition and, when the user accepts, downloads the installer with a progress dialog,
// checks its detached Ed25519 signature against the release key compiled into this build,
// starts it with "/SILENT" and ends the program. GUI thread only; every request blocks it
// within its own bounds (a local event loop without user input), except the program's own
// check (start_check), whose request runs on a thread of its own.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QProgressDialog;
class QObject;
class QThread;
class QWidget;

namespace km::net {
struct Response;
}

namespace km {

// The release key (PEM) this build trusts; empty when it was built without one.
QByteArray release_public_key();

class Updater
{
public:
    Updater(QWidget *parent, QString current_version, QString app_alias, QString update_url);
    // Ends a check that is still waiting for the server.
    ~Updater();

    // Never throws: every failure ends the check with a log line.
    void check_for_updates();
    // The same check, its request on a thread of its own: the window stays free meanwhile (its
    // keys, and its close, which ends the program and the request with it). The answer is
    // handled on the GUI thread when it has come.
    void start_check();
    static bool is_newer_version(const QString &current, const QString &remote);
    void prompt_update(const QString &latest_version,
                       const std::optional<QString> &download_url,
                       const QString &notes);
    // Returns only after a cancel or a failure; after a start of the installer the program
    // ends with status 0.
    void download_and_install(const std::optional<QString> &url);

    // The per-user folder the installer is downloaded into (made 0700 on first use).
    QString download_folder() const;
    QString installer_path() const;

    // Tests: the key to check against instead of the built-in one, and what ends the
    // program instead of _exit(0).
    void set_public_key_for_testing(const QByteArray &pem) { public_key_ = pem; }
    void set_exit_for_testing(std::function<void()> exit) { exit_program_ = std::move(exit); }

private:
    QString checked_download_folder() const;
    // The installer into installer_path(), the progress in `dialog`.
    void download_installer(const QString &url, QProgressDialog &dialog) const;
    // The installer's detached signature, fetched beside it at `url` + ".sig".
    QByteArray fetch_signature(const QString &url) const;
    // Checks the downloaded installer against the signature and the release key, starts it
    // and ends the program.
    void check_and_start(const QByteArray &signature);
    // Logs the check's first line; the manifest's address, made fresh against caches.
    QString begin_check() const;
    void handle_manifest(const net::Response &answer);

    QWidget *parent_;
    QString current_version_;
    QString app_alias_;
    QString update_url_;
    QByteArray public_key_;
    std::function<void()> exit_program_;
    std::atomic<bool> stop_check_{false};
    std::unique_ptr<QThread> check_thread_;
    // Receives the check's answer; with it go the answers that have not been handled.
    std::unique_ptr<QObject> check_context_;
};

} // namespace km
