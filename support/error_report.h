#pragma once

// The support-request dialog: the operator describes a problem and sends it to the maker with
// the day's log and, when remote help is wanted, the remote-desktop client's ID and a freshly
// set permanent password. The client's ID is looked up on a worker thread (RustDeskIdThread),
// one per query, whose result comes back through a queued signal; everything else runs on the
// GUI thread, the upload included (it blocks the dialog while it lasts).

#include "support/km_rustdesk.h"

#include <QDialog>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QTimeEdit;
class QTimer;
class QUrl;
class QVBoxLayout;

namespace km {

namespace net {
struct FormPart;
} // namespace net

inline constexpr const char *HELP_BTN_TEXT = "Сначала посмотрите инструкции";
#ifdef Q_OS_WIN
inline constexpr const char *PAID_WARNING =
    "Мы поможем бесплатно, если проблема связана с работой программы Kemri. Если помощь не "
    "касается программы (например, повторная настройка принтера, Windows, драйверов или "
    "другого оборудования), она платная: от 500 руб. за подключение. Точную стоимость мы "
    "сообщим заранее, до начала работы.";
#else
// The operating system is named as the autostart box names it here: "система".
inline constexpr const char *PAID_WARNING =
    "Мы поможем бесплатно, если проблема связана с работой программы Kemri. Если помощь не "
    "касается программы (например, повторная настройка принтера, системы, драйверов или "
    "другого оборудования), она платная: от 500 руб. за подключение. Точную стоимость мы "
    "сообщим заранее, до начала работы.";
#endif
// The maker's support bot in Telegram, a build setting (KM_SUPPORT_BOT).
extern const char *const SUPPORT_BOT_HANDLE;

// Asks the remote-desktop client for its ID. Emits `found` once per run: the ID, or "" when
// none was found. Touches nothing of the dialog.
class RustDeskIdThread final : public QThread
{
    Q_OBJECT
public:
    RustDeskIdThread(const QString &custom_path,
                     const rustdesk::RustDeskClient &client,
                     QObject *parent = nullptr);
    // Any thread: ends a running client query early (the configuration files are still read).
    void stop() { stop_ = true; }

signals:
    void found(const QString &rd_id);

protected:
    void run() override;

private:
    const QString custom_path_;
    const rustdesk::RustDeskClient &client_;
    std::atomic<bool> stop_{false};
};

class ErrorReportDialog final : public QDialog
{
    Q_OBJECT
public:
    using PathFunc = std::function<QString(const QString &)>;

    // `client`: the remote-desktop client to work with; null for the program's.
    explicit ErrorReportDialog(PathFunc get_path_func,
                               QWidget *parent = nullptr,
                               const QString &app_name = QString(),
                               const rustdesk::RustDeskClient *client = nullptr);
    // Ends any running client query and waits for every ID thread: none outlives the dialog.
    ~ErrorReportDialog() override;

    void open_instructions();
    void reset_help_btn();
    void on_remote_toggled(bool checked);
    void show_rustdesk_id(const QString &rd_id);
    // The day's log file in the data folder, by its three possible names; nothing if none.
    std::optional<QString> find_log_file(const QString &today_str) const;
    void send_report();

    // For the caller once exec() has returned: deletes the dialog now, or when its last
    // running ID thread has finished (closing never waits for a client query).
    void delete_when_idle();

    QString rustdesk_id() const { return rustdesk_id_; }
    RustDeskIdThread *id_thread() const { return id_thread_; }
    // Opens a web page; the default browser unless a test sets its own.
    void set_url_opener(std::function<void(const QUrl &)> opener);

private:
    // The remote help's password, freshly set, or why none could be set.
    struct RemotePassword
    {
        QString password;
        QString note;
    };
    // Sets a fresh permanent password when remote help is wanted with one and the client's ID
    // is known.
    RemotePassword set_remote_password(bool need_remote) const;
    // The request's fields with the day's log; throws std::runtime_error when the log cannot
    // be read.
    QList<net::FormPart>
    report_form(const QString &description, bool need_remote, const RemotePassword &remote) const;
    // Tells the operator how the upload ended; closes the dialog once the server took it.
    void handle_answer(int status, bool need_remote, const QString &note);

    PathFunc get_path_;
    QString app_name_;
    QString rustdesk_id_;
    QString rustdesk_path_;
    const rustdesk::RustDeskClient &client_;
    std::function<void(const QUrl &)> open_url_;

    QVBoxLayout *layout_ = nullptr;
    QPushButton *help_btn_ = nullptr;
    QTextEdit *desc_input_ = nullptr;
    QTimeEdit *time_input_ = nullptr;
    QLineEdit *barcode_input_ = nullptr;
    QCheckBox *remote_check_ = nullptr;
    QLabel *remote_info_ = nullptr;
    QCheckBox *password_check_ = nullptr;
    QPushButton *send_btn_ = nullptr;
    QPushButton *cancel_btn_ = nullptr;
    RustDeskIdThread *id_thread_ = nullptr;
    QTimer *help_reset_timer_ = nullptr;
};

} // namespace km
