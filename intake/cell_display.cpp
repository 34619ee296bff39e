#include "intake/cell_display.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/timed_alert_box.h"
#include "schema/settings_schema.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

namespace km {

namespace {

constexpr int TITLE_RESET_MS = 1000;
constexpr int ERROR_RESET_MS = 1500;
constexpr int REPRINT_PAUSE_MS = 1000;

const QString WAITING_FOR_SCANNER = QStringLiteral("ОЖИДАНИЕ СКАНЕРА");

QString error_text(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

ScannerWorker::~ScannerWorker() = default;

void fix_label_height(QLabel *label, int font_px, double ratio)
{
    label->setFixedHeight(int(font_px * ratio) + 12);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

BaseCellDisplay::BaseCellDisplay(QWidget *parent, QLabel *counter)
    : QFrame(parent)
    , parent_window(parent)
    , counter_label(counter)
{
    idle_timer = new QTimer(this);
    connect(idle_timer, &QTimer::timeout, this, &BaseCellDisplay::on_idle_timeout);
    timeout_timer = new QTimer(this);
    timeout_timer->setSingleShot(true);
    connect(timeout_timer, &QTimer::timeout, this, &BaseCellDisplay::on_scan_timeout);
    // One timer for all pending resets: a number a millisecond for a minute must not leave
    // thousands of timers for the event loop to keep in order.
    reset_timer_ = new QTimer(this);
    reset_timer_->setSingleShot(true);
    reset_timer_->setTimerType(Qt::PreciseTimer);
    connect(reset_timer_, &QTimer::timeout, this, [this] { run_due_resets(); });
    reset_clock_.start();
    init_base_ui();
}

BaseCellDisplay::~BaseCellDisplay()
{
    if (keyboard_hook_thread) {
        keyboard_hook_thread->stop();
    }
    // The intake thread objects are Qt children: their destructors end and wait for them.
}

void BaseCellDisplay::init_base_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(6);

    title = new QLabel(QStringLiteral("ОЖИДАНИЕ"), this);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    fix_label_height(title, 20, 2.0);

    // Numbers come from outside the program: shown as they are, never as markup.
    title->setTextFormat(Qt::PlainText);
    number = new QLabel(this);
    number->setTextFormat(Qt::PlainText);
    number->setAlignment(Qt::AlignCenter);
    number->setStyleSheet(QStringLiteral("font-size: 44px; font-weight: bold;"));
    fix_label_height(number, 44, 1.6);
    // A number of any length must not widen the window: the window would grow past the
    // screen's edge and take the Stop button and the counter with it.
    number->setSizePolicy(QSizePolicy::Ignored, number->sizePolicy().verticalPolicy());

    layout->addWidget(title);
    layout->addWidget(number);
    layout->addSpacing(6);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    start_button = new QPushButton(QStringLiteral("Старт (F4)"), this);
    start_button->setObjectName(QStringLiteral("startButton"));
    stop_button = new QPushButton(QStringLiteral("Стоп (F6)"), this);
    stop_button->setObjectName(QStringLiteral("stopButton"));
    stop_button->setEnabled(false);
    reprint_button = new QPushButton(QStringLiteral("Последний (F8)"), this);
    reprint_button->setObjectName(QStringLiteral("reprintButton"));
    reprint_button->setEnabled(false);
    reprint_button->setToolTip(QStringLiteral("Печать последнего номера"));
    for (QPushButton *button : {start_button, stop_button, reprint_button}) {
        button->setMinimumHeight(44);
        button->setStyleSheet(
            QStringLiteral("font-size: 14px; font-weight: bold; padding: 8px 4px;"));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    if (counter_label) {
        counter_label->setAlignment(Qt::AlignCenter);
        counter_label->setStyleSheet(
            QStringLiteral("font-size: 12pt; font-weight: bold; padding: 4px;"));
        fix_label_height(counter_label, 16, 2.4);
        layout->addWidget(counter_label);
    }
    layout->addStretch(1);
}

void BaseCellDisplay::reset_later(int ms, QLabel *label, const QString &text)
{
    later_unless_stopped(ms, [label, text] { label->setText(text); });
}

void BaseCellDisplay::later_unless_stopped(int ms, const std::function<void()> &action)
{
    // Equal times keep their order: each reset runs as if it had a timer of its own.
    pending_.emplace(reset_clock_.elapsed() + ms, action);
    arm_reset_timer();
}

void BaseCellDisplay::arm_reset_timer()
{
    if (pending_.empty()) {
        reset_timer_->stop();
        return;
    }
    const qint64 wait = pending_.begin()->first - reset_clock_.elapsed();
    reset_timer_->start(int(std::max<qint64>(wait, 0)));
}

void BaseCellDisplay::run_due_resets()
{
    while (!pending_.empty() && pending_.begin()->first <= reset_clock_.elapsed()) {
        const std::function<void()> action = pending_.begin()->second;
        pending_.erase(pending_.begin());
        action();
    }
    arm_reset_timer();
}

void BaseCellDisplay::replace_web_server(WebServerThread *thread)
{
    // Starts come only while listening is off, so the previous thread has been stopped.
    if (WebServerThread *old = web_server_thread.data()) {
        // A stopped intake thread may still finish its last wait; its object goes once it has.
        connect(old, &QThread::finished, old, &QObject::deleteLater);
        if (old->isFinished() || !old->isRunning()) {
            old->deleteLater();
        }
    }
    web_server_thread = thread;
}

void BaseCellDisplay::on_idle_timeout()
{
    log_event(QStringLiteral("ТАЙМАУТ ПРОСТОЯ: Сработало автонажатие СТОП."));
    stop_listening(true);
}

void BaseCellDisplay::stop_listening(bool show_message)
{
    log_event(QStringLiteral("--- 1. ВХОД В stop_listening (Универсальный) ---"));
    if (idle_timer->isActive()) {
        idle_timer->stop();
    }
    if (keyboard_hook_thread) {
        keyboard_hook_thread->stop();
    }
    if (web_server_thread) {
        web_server_thread->stop();
    }
    if (scanner_worker) {
        scanner_worker->stop_scan_session();
    }
    // A stopped display keeps its stopped texts: resets still pending are dropped.
    pending_.clear();
    reset_timer_->stop();

    start_button->setEnabled(true);
    stop_button->setEnabled(false);
    title->setText(QStringLiteral("ОСТАНОВЛЕНО"));
    if (!show_message) {
        return;
    }

    QApplication::beep();
    const std::unique_ptr<QSettings> settings = open_settings();
    const bool timer_enabled = settings::read(*settings, settings::auto_close_enabled);
    const int timer_seconds = settings::read(*settings, settings::auto_close_seconds);
    auto *alert =
        new TimedAlertBox(QStringLiteral("Внимание"), QStringLiteral("Программа ОСТАНОВЛЕНА!"),
                          this, timer_enabled, timer_seconds);
    alert->show();
}

void BaseCellDisplay::on_worker_timeout()
{
    if (scanner_worker) {
        scanner_worker->stop_scan_session();
    }
    log_event(QStringLiteral("GUI TIMEOUT: Время вышло."));
    on_scan_timeout();
}

void BaseCellDisplay::on_cell_detected(const QString &number_text)
{
    title->setText(QStringLiteral("НОМЕР ЯЧЕЙКИ"));
    number->setText(number_text);
    const std::unique_ptr<QSettings> settings = open_settings();

    const int start_number = settings::read(*settings, settings::start_print_number);
    bool is_whole = false;
    const qint64 value = number_text.trimmed().toLongLong(&is_whole, 10);
    if (is_whole && value < start_number) {
        log_event(QStringLiteral("Пропуск печати: ") + QString::number(value)
                  + QStringLiteral(" < ") + QString::number(start_number));
        reset_later(TITLE_RESET_MS, title, WAITING_FOR_SCANNER);
        return;
    }

    const bool allow_reprints = settings::read(*settings, settings::allow_reprints);
    if (allow_reprints || last_successful_number != number_text) {
        log_event(QStringLiteral("Печать номера '") + number_text + QLatin1Char('\''));
        bool queued = true;
        if (print_queue) {
            try {
                print_queue->put(PrintJob{number_text, 1, false, last_decoded_barcode},
                                 PRINT_QUEUE_TIMEOUT);
            } catch (const PrintQueueFull &) {
                queued = false;
            }
        }
        if (queued) {
            last_successful_number = number_text;
            reprint_button->setEnabled(true);
            if (idle_timer->isActive()) {
                idle_timer->start();
            }
        } else {
            log_event(QStringLiteral("ОШИБКА: Очередь печати переполнена. Принтер не отвечает."));
            show_error(QStringLiteral("Очередь печати переполнена!\nПроверьте принтер (замятие "
                                      "бумаги, кабель, питание)."));
        }
    } else {
        log_event(QStringLiteral("Дубль номера '") + number_text + QStringLiteral("'. Пропуск."));
    }
    reset_later(TITLE_RESET_MS, title, WAITING_FOR_SCANNER);
}

void BaseCellDisplay::handle_special_scan_instantly(const QString &status_text,
                                                    const QString &setting_key)
{
    const bool allowed = open_settings()->value(setting_key, true).toBool();
    if (!allowed) {
        log_event(QStringLiteral("СКАНЕР: Получен код ") + status_text
                  + QStringLiteral(". Печать ЗАПРЕЩЕНА в настройках. Игнорирую."));
        return;
    }
    log_event(QStringLiteral("СКАНЕР: Получен код ") + status_text
              + QStringLiteral(". Печать РАЗРЕШЕНА."));
    title->setText(QStringLiteral("СТАТУС"));
    number->setText(status_text);
    if (print_queue) {
        print_queue->put(PrintJob{status_text, 1, false, std::nullopt});
    }
    last_successful_number = status_text;
    reprint_button->setEnabled(true);
    if (idle_timer->isActive()) {
        idle_timer->start();
    }
    reset_later(ERROR_RESET_MS, title, WAITING_FOR_SCANNER);
    reset_later(ERROR_RESET_MS, number, QString());
}

void BaseCellDisplay::on_invalid_code_scanned(const QString &scanned_code)
{
    const bool autostop = settings::read(*open_settings(), settings::autostop_on_error);
    log_event(QStringLiteral("ОШИБКА/НЕВЕРНЫЙ ФОРМАТ: Код ") + scanned_code
              + QStringLiteral(". Автостоп: ")
              + (autostop ? QStringLiteral("True") : QStringLiteral("False")));
    if (autostop) {
        title->setText(QStringLiteral("ОШИБКА ВВОДА"));
        number->setText(QStringLiteral("НАЖМИТЕ СТАРТ"));
        stop_listening();
        return;
    }
    QApplication::beep();
    title->setText(QStringLiteral("ОШИБКА ВВОДА"));
    number->setText(QStringLiteral("НЕВЕРНЫЙ ШК"));
    later_unless_stopped(ERROR_RESET_MS, [this] { reset_ui_after_error(); });
}

void BaseCellDisplay::reset_ui_after_error()
{
    if (!start_button->isEnabled()) {
        title->setText(WAITING_FOR_SCANNER);
        number->clear();
    }
}

void BaseCellDisplay::on_scan_timeout()
{
    log_event(QStringLiteral("Код '") + last_scanned_code
              + QStringLiteral("', ячейка не найдена (таймаут). Печать отменена."));
    title->setText(QStringLiteral("НЕ НАЙДЕНО"));
    number->setText(QStringLiteral("ИЗЛИШЕК?"));
    reset_later(ERROR_RESET_MS, title, WAITING_FOR_SCANNER);
}

void BaseCellDisplay::reprint_last_number()
{
    if (!last_successful_number || last_successful_number->isEmpty()) {
        return;
    }
    // The text may be a browser number, so it is escaped like every received text.
    log_event(QStringLiteral("Ручная печать последнего: ")
              + escaped_for_log(*last_successful_number));
    reprint_button->setEnabled(false);
    // The button comes back in every case, also when the put fails.
    struct EnableLater
    {
        BaseCellDisplay *display;
        ~EnableLater()
        {
            QPushButton *button = display->reprint_button;
            QTimer::singleShot(REPRINT_PAUSE_MS, button, [button] { button->setEnabled(true); });
        }
    } enable_later{this};
    if (print_queue) {
        try {
            print_queue->put(PrintJob{*last_successful_number, 1, false, last_decoded_barcode});
        } catch (const std::exception &error) {
            log_event(QStringLiteral("Ошибка при повторной печати: ") + error_text(error));
        }
    }
}

void BaseCellDisplay::show_error(const QString &error_message)
{
    log_event(QStringLiteral("Отображена ошибка пользователю: ") + error_message);
    QMessageBox::warning(this, QStringLiteral("Ошибка"), error_message);
}

bool BaseCellDisplay::check_printer()
{
    try {
        const QString printer = settings::read(*open_settings(), settings::printer);
        if (printer.isEmpty()) {
            show_error(QStringLiteral("Выберите принтер в настройках"));
            return false;
        }
        return true;
    } catch (const std::exception &error) {
        show_error(QStringLiteral("Проверьте принтер: ") + error_text(error));
        return false;
    }
}

} // namespace km
