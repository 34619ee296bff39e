#include "support/error_report.h"

#include "foundation/clock.h"
#include "foundation/km_net.h"
#include "schema/settings_schema.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

#ifndef KM_SUPPORT_BOT
// Applies only when the build does not define a handle itself.
#define KM_SUPPORT_BOT "@kemri_support"
#endif

namespace km {

const char *const SUPPORT_BOT_HANDLE = KM_SUPPORT_BOT;

namespace {

constexpr int MAX_DESCRIPTION = 500;
constexpr int ID_THREAD_WAIT_MS = 10000;
constexpr int UPLOAD_WAIT_MS = 15000;
constexpr int UPLOAD_OVERALL_MS = 60000;
constexpr int HELP_RESET_MS = 5000;

QString send_caption()
{
    return QStringLiteral("Понятно, отправить");
}

// The label and the field have no parent yet. Qt makes the dialog their parent once the column has
// been added to the dialog's layout.
QVBoxLayout *labelled_column(const QString &label, QWidget *field)
{
    auto *column = new QVBoxLayout;
    column->addWidget(new QLabel(label));
    column->addWidget(field);
    return column;
}

} // namespace

RustDeskIdThread::RustDeskIdThread(const QString &custom_path,
                                   const rustdesk::RustDeskClient &client,
                                   QObject *parent)
    : QThread(parent)
    , custom_path_(custom_path)
    , client_(client)
{
}

void RustDeskIdThread::run()
{
    // An ID that was not found is sent as an empty string, so the dialog can replace its
    // "searching" text in that case too.
    emit found(client_.get_rustdesk_id(custom_path_, &stop_).value_or(QString()));
}

// A null `client` selects the program's own client. Links open through the desktop's handler until
// set_url_opener replaces it.
ErrorReportDialog::ErrorReportDialog(PathFunc get_path_func,
                                     QWidget *parent,
                                     const QString &app_name,
                                     const rustdesk::RustDeskClient *client)
    : QDialog(parent)
    , get_path_(std::move(get_path_func))
    , app_name_(app_name)
    , client_(client != nullptr ? *client : rustdesk::program_client())
    , open_url_([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    {
        // The path is read once, so a change of the setting while the dialog is open does not
        // reach it. The nick, by contrast, is read afresh on sending.
        const QSettings settings(get_path_(QStringLiteral("settings.ini")), QSettings::IniFormat);
        rustdesk_path_ = settings::read(settings, settings::rustdesk_exe);
    }
    setWindowTitle(QStringLiteral("Техподдержка"));
    setMinimumWidth(420);
    layout_ = new QVBoxLayout(this);

    help_btn_ = new QPushButton(QString::fromUtf8(HELP_BTN_TEXT));
    help_btn_->setObjectName(QStringLiteral("help_btn"));
    help_btn_->setStyleSheet(QStringLiteral(
        "background-color: #1976d2; color: white; font-weight: bold; padding: 8px;"));
    connect(help_btn_, &QPushButton::clicked, this, [this] { open_instructions(); });
    layout_->addWidget(help_btn_);

    layout_->addWidget(new QLabel(QStringLiteral("Опишите проблему (до 500 символов):")));
    desc_input_ = new QTextEdit;
    desc_input_->setObjectName(QStringLiteral("desc_input"));
    desc_input_->setAcceptRichText(false);
    desc_input_->setMaximumHeight(100);
    layout_->addWidget(desc_input_);

    // Preset to the moment the dialog is built; the user corrects it if the error happened
    // earlier.
    time_input_ = new QTimeEdit(local_now().time());
    time_input_->setObjectName(QStringLiteral("time_input"));
    time_input_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    barcode_input_ = new QLineEdit;
    barcode_input_->setObjectName(QStringLiteral("barcode_input"));
    barcode_input_->setPlaceholderText(QStringLiteral("Например: 123456789"));
    auto *fields_layout = new QHBoxLayout;
    fields_layout->addLayout(labelled_column(QStringLiteral("Время ошибки:"), time_input_));
    fields_layout->addLayout(
        labelled_column(QStringLiteral("Номер ШК (если есть):"), barcode_input_));
    layout_->addLayout(fields_layout);

    remote_check_ = new QCheckBox(QStringLiteral("Нужно удалённое подключение"));
    remote_check_->setObjectName(QStringLiteral("remote_check"));
    layout_->addWidget(remote_check_);
    remote_info_ = new QLabel;
    remote_info_->setObjectName(QStringLiteral("remote_info"));
    remote_info_->setWordWrap(true);
    remote_info_->setTextFormat(Qt::RichText);
    // With this off the label reports a click through linkActivated instead of opening the link
    // itself, so this link also passes through open_url_ and a replaced opener sees it.
    remote_info_->setOpenExternalLinks(false);
    connect(remote_info_, &QLabel::linkActivated, this,
            [this](const QString &link) { open_url_(QUrl(link)); });
    remote_info_->setStyleSheet(
        QStringLiteral("border: none; padding-left: 22px; color: #9e9e9e;"));
    remote_info_->hide();
    layout_->addWidget(remote_info_);
    password_check_ = new QCheckBox(QStringLiteral("Меня не будет у компьютера (создать пароль)"));
    password_check_->setObjectName(QStringLiteral("password_check"));
    password_check_->setStyleSheet(QStringLiteral("margin-left: 22px;"));
    password_check_->hide();
    layout_->addWidget(password_check_);
    connect(remote_check_, &QCheckBox::toggled, this,
            [this](bool checked) { on_remote_toggled(checked); });

    auto *warning = new QLabel(QString::fromUtf8(PAID_WARNING));
    warning->setObjectName(QStringLiteral("warning"));
    warning->setWordWrap(true);
    warning->setStyleSheet(QStringLiteral(
        "border: 1px solid #c9a227; border-radius: 6px; background-color: rgba(255, 193, 7, 40); "
        "padding: 8px; font-size: 12px;"));
    layout_->addWidget(warning);

    send_btn_ = new QPushButton(send_caption());
    send_btn_->setObjectName(QStringLiteral("send_btn"));
    send_btn_->setStyleSheet(QStringLiteral(
        "background-color: #2e7d32; color: white; font-weight: bold; padding: 8px;"));
    cancel_btn_ = new QPushButton(QStringLiteral("Отмена"));
    cancel_btn_->setObjectName(QStringLiteral("cancel_btn"));
    auto *btn_layout = new QHBoxLayout;
    btn_layout->addWidget(send_btn_);
    btn_layout->addWidget(cancel_btn_);
    layout_->addLayout(btn_layout);
    connect(send_btn_, &QPushButton::clicked, this, [this] { send_report(); });
    connect(cancel_btn_, &QPushButton::clicked, this, &QDialog::reject);

    help_reset_timer_ = new QTimer(this);
    help_reset_timer_->setObjectName(QStringLiteral("help_reset_timer"));
    help_reset_timer_->setSingleShot(true);
    help_reset_timer_->setInterval(HELP_RESET_MS);
    connect(help_reset_timer_, &QTimer::timeout, this, [this] { reset_help_btn(); });
}

ErrorReportDialog::~ErrorReportDialog()
{
    // Searched by type instead of using id_thread_, which points only to the latest lookup;
    // unticking and ticking the box may have left earlier ones running.
    const QList<RustDeskIdThread *> threads = findChildren<RustDeskIdThread *>();
    for (RustDeskIdThread *t : threads) {
        t->stop();
    }
    // Waiting is a separate loop so that all threads have been told to stop before the first wait.
    // It has to happen here: the base class deletes the children afterwards, and destroying a
    // QThread that still runs aborts the program.
    for (RustDeskIdThread *t : threads) {
        t->wait();
    }
}

// Disposes of the dialog without blocking the GUI thread as the destructor's wait could. Each
// running thread calls back here when it finishes. With two running, the first callback finds the
// second still busy and connects to it again; the last one finds none and deletes the dialog.
// Several deleteLater() calls on one object do no harm.
void ErrorReportDialog::delete_when_idle()
{
    bool running = false;
    for (RustDeskIdThread *t : findChildren<RustDeskIdThread *>()) {
        if (t->isRunning()) {
            running = true;
            connect(t, &QThread::finished, this, [this, t] {
                t->wait(); // finished comes just before the thread's very end
                delete_when_idle();
            });
        }
    }
    if (!running) {
        // A plain delete would destroy the thread object while the slot for its own signal is
        // still being run.
        deleteLater();
    }
}

void ErrorReportDialog::set_url_opener(std::function<void(const QUrl &)> opener)
{
    open_url_ = std::move(opener);
}

void ErrorReportDialog::open_instructions()
{
    // Windows needs AllowSetForegroundWindow here so the browser may come to the front; X11
    // window managers decide that themselves.
    open_url_(net::INSTRUCTIONS_URL.url());
    // The button stays off until the timer fires after 5 seconds, so repeated clicks do not open
    // the page several times.
    help_btn_->setEnabled(false);
    help_btn_->setText(QStringLiteral("Инструкции открыты в браузере"));
    help_reset_timer_->start();
}

void ErrorReportDialog::reset_help_btn()
{
    help_btn_->setText(QString::fromUtf8(HELP_BTN_TEXT));
    help_btn_->setEnabled(true);
}

void ErrorReportDialog::on_remote_toggled(bool checked)
{
    remote_info_->setVisible(checked);
    if (!checked) {
        password_check_->hide();
        // Cleared as well as hidden, or the old choice would return unasked when the remote box is
        // ticked again.
        password_check_->setChecked(false);
        adjustSize();
        return;
    }
    // Only a found ID is reused. After an empty result the next tick starts a new lookup.
    if (!rustdesk_id_.isEmpty()) {
        show_rustdesk_id(rustdesk_id_);
        return;
    }
    remote_info_->setText(QStringLiteral("Определяю номер рабочего места..."));
    // Each lookup gets its own thread object, which stays a child of the dialog after it has
    // finished. id_thread_ moves on to the new one, and an earlier lookup can still deliver its
    // result.
    id_thread_ = new RustDeskIdThread(rustdesk_path_, client_, this);
    connect(id_thread_, &RustDeskIdThread::found, this,
            [this](const QString &rd_id) { show_rustdesk_id(rd_id); });
    id_thread_->start();
}

void ErrorReportDialog::show_rustdesk_id(const QString &rd_id)
{
    // Stored before the test below, so an ID that arrives after the box was unticked is kept and
    // shown at once on the next tick.
    rustdesk_id_ = rd_id;
    if (!remote_check_->isChecked()) {
        return;
    }
    if (!rd_id.isEmpty()) {
        remote_info_->setText(QStringLiteral("Номер рабочего места: <b>")
                              + rustdesk::format_id(rd_id)
                              + QStringLiteral("</b> (определён автоматически)"));
        // The password choice is offered only with a known ID; send_report asks for both before it
        // sets one.
        password_check_->show();
    } else {
        remote_info_->setText(
            QStringLiteral("Программа «Техподдержка Kemri» не найдена. Скачайте и установите её с "
                           "<a href='")
            + net::SUPPORT_DOWNLOAD_URL.text()
            + QStringLiteral("'>нашего сайта</a>, затем откройте это окно снова. Запрос можно "
                             "отправить и без неё."));
        password_check_->hide();
    }
    adjustSize();
}

std::optional<QString> ErrorReportDialog::find_log_file(const QString &today_str) const
{
    const QStringList names = {QStringLiteral("log_") + today_str + QStringLiteral(".log"),
                               today_str + QStringLiteral(".log"),
                               QStringLiteral("debug_") + today_str + QStringLiteral(".log")};
    // The order decides when several files exist: the "log_" name wins over the bare date, and
    // that over "debug_". Finding none is not an error, as send_report then sends a notice in
    // place of the log.
    for (const QString &name : names) {
        const QString path = get_path_(name);
        if (QFile::exists(path)) {
            return path;
        }
    }
    return std::nullopt;
}

void ErrorReportDialog::send_report()
{
    const QString description = desc_input_->toPlainText().trimmed();
    if (description.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Пожалуйста, опишите проблему."));
        return;
    }
    if (description.toUcs4().size() > MAX_DESCRIPTION) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Описание не должно превышать 500 символов."));
        return;
    }
    const bool need_remote = remote_check_->isChecked();
    if (need_remote && id_thread_ != nullptr && id_thread_->isRunning()) {
        id_thread_->wait(QDeadlineTimer(ID_THREAD_WAIT_MS));
    }
    send_btn_->setEnabled(false);
    send_btn_->setText(QStringLiteral("Отправка..."));
    // Repaints the button and delivers an ID the thread queued while we waited.
    QCoreApplication::processEvents();

    const RemotePassword remote = set_remote_password(need_remote);
    try {
        const QList<net::FormPart> parts = report_form(description, need_remote, remote);
        net::RequestOptions options;
        options.wait_timeout_ms = UPLOAD_WAIT_MS;
        options.overall_timeout_ms = UPLOAD_OVERALL_MS;
        options.redirects = net::RedirectPolicy::HttpsOnly;
        options.max_bytes = 64 * 1024 * 1024;
        options.on_data = [](const QByteArray &) {}; // only the status counts
        const net::Response answer = net::post_form(net::REPORT_URL.url(), parts, options);
        handle_answer(answer.status, need_remote, remote.note);
    } catch (const std::exception &e) {
        QMessageBox::critical(this, QStringLiteral("Ошибка связи"),
                              QStringLiteral("Не удалось отправить запрос:\n")
                                  + QString::fromUtf8(e.what()));
    }
    send_btn_->setEnabled(true);
    send_btn_->setText(send_caption());
}

ErrorReportDialog::RemotePassword ErrorReportDialog::set_remote_password(bool need_remote) const
{
    RemotePassword remote;
    if (need_remote && !rustdesk_id_.isEmpty() && password_check_->isChecked()) {
        const QString fresh = rustdesk::generate_password();
        const rustdesk::SetPasswordResult set = client_.set_password(fresh, rustdesk_path_);
        if (set.first) {
            remote.password = fresh;
        } else {
            remote.note = QStringLiteral("Пароль не задан: ") + set.second;
        }
    }
    return remote;
}

QList<net::FormPart> ErrorReportDialog::report_form(const QString &description,
                                                    bool need_remote,
                                                    const RemotePassword &remote) const
{
    const QSettings settings(get_path_(QStringLiteral("settings.ini")), QSettings::IniFormat);
    const QString nick = settings::read(settings, settings::telegram_nick);
    const QString today = local_now().date().toString(QStringLiteral("yyyy-MM-dd"));
    QByteArray log_bytes = QStringLiteral("Лог-файл за сегодня не найден.").toUtf8();
    if (const std::optional<QString> log_path = find_log_file(today)) {
        QFile log(*log_path);
        if (!log.open(QIODevice::ReadOnly)) {
            throw std::runtime_error(log.errorString().toStdString());
        }
        log_bytes = log.readAll();
        if (log.error() != QFileDevice::NoError) {
            throw std::runtime_error(log.errorString().toStdString());
        }
    }
    const auto text = [](const char *name, const QString &value) {
        return net::FormPart{QString::fromLatin1(name), value.toUtf8(), std::nullopt};
    };
    return {
        text("tg_nick", nick),
        text("time_str", time_input_->text()),
        text("barcode", barcode_input_->text()),
        text("description", description),
        text("app_name", app_name_),
        text("need_remote", need_remote ? QStringLiteral("1") : QStringLiteral("0")),
        text("rustdesk_id", need_remote ? rustdesk_id_ : QString()),
        text("rd_password", remote.password),
        text("password_note", remote.note),
        net::FormPart{QStringLiteral("log_file"), log_bytes,
                      QStringLiteral("debug_") + nick + QLatin1Char('_') + today
                          + QStringLiteral(".log")},
    };
}

void ErrorReportDialog::handle_answer(int status, bool need_remote, const QString &note)
{
    if (status != 200) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Ошибка сервера: ") + QString::number(status));
        return;
    }
    QString done = QStringLiteral("Запрос отправлен в техподдержку.");
    if (need_remote) {
        done += QStringLiteral("\n\nМы напишем вам в Telegram-бот ")
                + QString::fromUtf8(SUPPORT_BOT_HANDLE)
                + QStringLiteral(", когда сможем подключиться.");
    }
    if (!note.isEmpty()) {
        done += QStringLiteral("\n\n") + note
                + QStringLiteral(". Мы попросим вас подтвердить подключение на экране.");
    }
    QMessageBox::information(this, QStringLiteral("Готово"), done);
    accept();
}

} // namespace km
