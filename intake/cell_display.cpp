/*
 * Shows the current cell number, passes accepted numbers to the print queue and switches the
 * display back to its waiting text after a moment. Scans arrive at the on_ handlers and at
 * handle_special_scan_instantly, which set the two labels, queue a job where one is due and
 * schedule a reset. The resets share one ordered list, one clock and one timer. stop_listening
 * ends the intake threads and the scan session, drops the pending resets and then enables Start,
 * and that button's state later tells the error reset whether the display is stopped. The last
 * number is kept for the duplicate check and for reprinting.
 */
#include "intake/cell_display.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/timed_alert_box.h"
#include "schema/settings_schema.h"

#include <algorithm>
#include <utility>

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

// The title returns to its waiting text after this time, while the number itself stays on show
// until something replaces it.
constexpr int TITLE_RESET_MS = 1000;
constexpr int ERROR_RESET_MS = 1500;
// Keeps the reprint button disabled for a second, so that a double click does not print twice.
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

// All three timers are children of the display and end with it. The idle timer is left repeating,
// whereas the scan timeout and the reset timer fire once per start. The counter label is optional
// and may be null.
BaseCellDisplay::BaseCellDisplay(QWidget *parent, QLabel *counter)
    : QFrame(parent)
    , counter_label_(counter)
{
    idle_timer_ = new QTimer(this);
    idle_timer_->setObjectName(QStringLiteral("idle_timer"));
    connect(idle_timer_, &QTimer::timeout, this, &BaseCellDisplay::on_idle_timeout);
    timeout_timer_ = new QTimer(this);
    timeout_timer_->setObjectName(QStringLiteral("timeout_timer"));
    timeout_timer_->setSingleShot(true);
    connect(timeout_timer_, &QTimer::timeout, this, &BaseCellDisplay::on_scan_timeout);
    // One timer for all pending resets: a number a millisecond for a minute must not leave
    // thousands of timers for the event loop to keep in order.
    reset_timer_ = new QTimer(this);
    reset_timer_->setObjectName(QStringLiteral("reset_timer"));
    reset_timer_->setSingleShot(true);
    reset_timer_->setTimerType(Qt::PreciseTimer);
    connect(reset_timer_, &QTimer::timeout, this, [this] { run_due_resets(); });
    reset_clock_.start();
    init_base_ui();
}

BaseCellDisplay::~BaseCellDisplay()
{
    if (keyboard_hook_thread_) {
        keyboard_hook_thread_->stop();
    }
    // The intake thread objects are Qt children: their destructors end and wait for them.
}

void BaseCellDisplay::init_base_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(6);

    title_ = new QLabel(QStringLiteral("ОЖИДАНИЕ"), this);
    title_->setObjectName(QStringLiteral("title"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    fix_label_height(title_, 20, 2.0);

    // Numbers come from outside the program: shown as they are, never as markup.
    title_->setTextFormat(Qt::PlainText);
    number_ = new QLabel(this);
    number_->setObjectName(QStringLiteral("number"));
    number_->setTextFormat(Qt::PlainText);
    number_->setAlignment(Qt::AlignCenter);
    number_->setStyleSheet(QStringLiteral("font-size: 44px; font-weight: bold;"));
    fix_label_height(number_, 44, 1.6);
    // A number of any length must not widen the window: the window would grow past the
    // screen's edge and take the Stop button and the counter with it.
    number_->setSizePolicy(QSizePolicy::Ignored, number_->sizePolicy().verticalPolicy());

    layout->addWidget(title_);
    layout->addWidget(number_);
    layout->addSpacing(6);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    start_button_ = new QPushButton(QStringLiteral("Старт (F4)"), this);
    start_button_->setObjectName(QStringLiteral("startButton"));
    stop_button_ = new QPushButton(QStringLiteral("Стоп (F6)"), this);
    stop_button_->setObjectName(QStringLiteral("stopButton"));
    // Nothing is being listened to yet and no number has been printed, so only Start can be
    // pressed at first.
    stop_button_->setEnabled(false);
    reprint_button_ = new QPushButton(QStringLiteral("Последний (F8)"), this);
    reprint_button_->setObjectName(QStringLiteral("reprintButton"));
    reprint_button_->setEnabled(false);
    reprint_button_->setToolTip(QStringLiteral("Печать последнего номера"));
    for (QPushButton *button : {start_button_, stop_button_, reprint_button_}) {
        button->setMinimumHeight(44);
        button->setStyleSheet(
            QStringLiteral("font-size: 14px; font-weight: bold; padding: 8px 4px;"));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    // Adding the caller's label to this layout makes it a child of the display, which then also
    // deletes it.
    if (counter_label_) {
        counter_label_->setAlignment(Qt::AlignCenter);
        counter_label_->setStyleSheet(
            QStringLiteral("font-size: 12pt; font-weight: bold; padding: 4px;"));
        fix_label_height(counter_label_, 16, 2.4);
        layout->addWidget(counter_label_);
    }
    layout->addStretch(1);
}

// The label is held as a plain pointer, so it must live as long as the pending entry; the callers
// here pass only the display's own title and number.
void BaseCellDisplay::reset_later(int ms, QLabel *label, const QString &text)
{
    later_unless_stopped(ms, [label, text] { label->setText(text); });
}

// Runs an action after ms milliseconds unless stop_listening clears the list first. The key is the
// due time on reset_clock_, not the delay: at 5000 a delay of 1000 is filed under 6000, and one
// added at 5200 under 6200, behind it.
void BaseCellDisplay::later_unless_stopped(int ms, const std::function<void()> &action)
{
    // Equal times keep their order: each reset runs as if it had a timer of its own.
    const auto added = pending_.emplace(reset_clock_.elapsed() + ms, action);
    // One due after the first leaves the timer as it is (a stream of numbers then costs no
    // timer restart each).
    if (added != pending_.begin() && reset_timer_->isActive()) {
        return;
    }
    arm_reset_timer();
}

// Sets the timer for the earliest entry only; the later ones wait for the next arming.
void BaseCellDisplay::arm_reset_timer()
{
    if (pending_.empty()) {
        reset_timer_->stop();
        return;
    }
    const qint64 wait = pending_.begin()->first - reset_clock_.elapsed();
    // An entry can already be overdue when this runs, and the negative wait becomes 0, which fires
    // at the next turn of the event loop.
    reset_timer_->start(int(std::max<qint64>(wait, 0)));
}

void BaseCellDisplay::run_due_resets()
{
    while (!pending_.empty() && pending_.begin()->first <= reset_clock_.elapsed()) {
        // The action is copied out and its entry erased before the call, because the action may
        // itself add resets or clear the list. Calling it in place could destroy it while it runs.
        const std::function<void()> action = pending_.begin()->second;
        pending_.erase(pending_.begin());
        action();
    }
    // The timer fires once per start, so whatever is not yet due needs a new start; with an empty
    // list this stops it.
    arm_reset_timer();
}

void BaseCellDisplay::replace_web_server(WebServerThread *thread)
{
    // Starts come only while listening is off, so the previous thread has been stopped.
    if (WebServerThread *old = web_server_thread_.data()) {
        // A stopped intake thread may still finish its last wait; its object goes once it has.
        connect(old, &QThread::finished, old, &QObject::deleteLater);
        // A thread that has already ended sends no further finished signal, so it is queued for
        // deletion here. The connection is made before this check, so a thread that ends between
        // the two is still caught; a second deleteLater does no harm.
        if (old->isFinished() || !old->isRunning()) {
            old->deleteLater();
        }
    }
    web_server_thread_ = thread;
}

// The display owns the hook, and the previous one is destroyed by the assignment. The returned
// pointer is only borrowed and becomes invalid with the next replacement.
GlobalKeyboardHook *BaseCellDisplay::replace_keyboard_hook(std::unique_ptr<GlobalKeyboardHook> hook)
{
    keyboard_hook_thread_ = std::move(hook);
    return keyboard_hook_thread_.get();
}

// Number and barcode are replaced together, so a barcode left from an earlier number cannot be
// printed with this one.
void BaseCellDisplay::remember_number(const QString &number, const std::optional<QString> &barcode)
{
    last_successful_number_ = number;
    last_decoded_barcode_ = barcode;
}

// Asks the threads themselves and not the buttons: after a stop this stays true until both have
// really ended.
bool BaseCellDisplay::intake_threads_running() const
{
    const auto running = [](const QThread *t) { return t != nullptr && t->isRunning(); };
    return running(keyboard_hook_thread_.get()) || running(web_server_thread_.data());
}

int BaseCellDisplay::numbers_not_taken() const
{
    const WebServerThread *server = web_server_thread_.data();
    return server != nullptr ? server->numbers_not_taken() : 0;
}

void BaseCellDisplay::on_idle_timeout()
{
    log_event(QStringLiteral("ТАЙМАУТ ПРОСТОЯ: Сработало автонажатие СТОП."));
    stop_listening(true);
}

// Each part is checked before it is stopped, so the call also works on a display that is already
// stopped or was only partly started. The intake is ended before the labels change. With
// show_message false no sound, settings read or alert follows.
void BaseCellDisplay::stop_listening(bool show_message)
{
    log_event(QStringLiteral("--- 1. ВХОД В stop_listening (Универсальный) ---"));
    if (idle_timer_->isActive()) {
        idle_timer_->stop();
    }
    if (keyboard_hook_thread_) {
        keyboard_hook_thread_->stop();
    }
    if (web_server_thread_) {
        web_server_thread_->stop();
    }
    if (scanner_worker_) {
        scanner_worker_->stop_scan_session();
    }
    // A stopped display keeps its stopped texts: resets still pending are dropped.
    pending_.clear();
    reset_timer_->stop();

    start_button_->setEnabled(true);
    stop_button_->setEnabled(false);
    title_->setText(QStringLiteral("ОСТАНОВЛЕНО"));
    if (!show_message) {
        return;
    }

    QApplication::beep();
    const std::unique_ptr<QSettings> settings = open_settings();
    const bool timer_enabled = settings::read(*settings, settings::auto_close_enabled);
    const int timer_seconds = settings::read(*settings, settings::auto_close_seconds);
    // The alert is not kept anywhere: it deletes itself once closed. show returns at once, so the
    // stop does not wait for the user.
    auto *alert =
        new TimedAlertBox(QStringLiteral("Внимание"), QStringLiteral("Программа ОСТАНОВЛЕНА!"),
                          this, timer_enabled, timer_seconds);
    alert->show();
}

// Ends the worker's scan session first and then shows the same result as the display's own timeout
// timer.
void BaseCellDisplay::on_worker_timeout()
{
    if (scanner_worker_) {
        scanner_worker_->stop_scan_session();
    }
    log_event(QStringLiteral("GUI TIMEOUT: Время вышло."));
    on_scan_timeout();
}

void BaseCellDisplay::on_cell_detected(const QString &number_text)
{
    title_->setText(QStringLiteral("НОМЕР ЯЧЕЙКИ"));
    number_->setText(number_text);
    const std::unique_ptr<QSettings> settings = open_settings();

    const int start_number = settings::read(*settings, settings::start_print_number);
    bool is_whole = false;
    const qint64 value = number_text.trimmed().toLongLong(&is_whole, 10);
    // Only text that is wholly a number is held to the limit. With a start number of 100, "57" is
    // shown but not printed, "100" is printed, and "A-57" passes because it does not convert.
    if (is_whole && value < start_number) {
        log_event(QStringLiteral("Пропуск печати: ") + QString::number(value)
                  + QStringLiteral(" < ") + QString::number(start_number));
        reset_later(TITLE_RESET_MS, title_, WAITING_FOR_SCANNER);
        return;
    }

    const bool allow_reprints = settings::read(*settings, settings::allow_reprints);
    // Before the first number last_successful_number_ is empty and equals no text, so the first
    // one is always let through. Only the latest number counts as a duplicate: 5, 6, 5 prints
    // three times.
    if (allow_reprints || last_successful_number_ != number_text) {
        log_event(QStringLiteral("Печать номера '") + number_text + QLatin1Char('\''));
        // Stays true when there is no print queue, so the number is then remembered as if it had
        // been queued.
        bool queued = true;
        if (print_queue_) {
            try {
                print_queue_->put(PrintJob{number_text, 1, false, last_decoded_barcode_},
                                  PRINT_QUEUE_TIMEOUT);
            } catch (const PrintQueueFull &) {
                queued = false;
            }
        }
        // A number the full queue refused is not remembered, so scanning it again tries to print
        // it and is not skipped as a duplicate.
        if (queued) {
            last_successful_number_ = number_text;
            reprint_button_->setEnabled(true);
            if (idle_timer_->isActive()) {
                // Starting an active timer begins its interval anew, so each queued number puts
                // off the automatic stop. An inactive timer is left off.
                idle_timer_->start();
            }
        } else {
            log_event(QStringLiteral("ОШИБКА: Очередь печати переполнена. Принтер не отвечает."));
            show_error(QStringLiteral("Очередь печати переполнена!\nПроверьте принтер (замятие "
                                      "бумаги, кабель, питание)."));
        }
    } else {
        log_event(QStringLiteral("Дубль номера '") + number_text + QStringLiteral("'. Пропуск."));
    }
    reset_later(TITLE_RESET_MS, title_, WAITING_FOR_SCANNER);
}

void BaseCellDisplay::handle_special_scan_instantly(const QString &status_text,
                                                    const QString &setting_key)
{
    // A setting that was never stored counts as allowed.
    const bool allowed = open_settings()->value(setting_key, true).toBool();
    if (!allowed) {
        log_event(QStringLiteral("СКАНЕР: Получен код ") + status_text
                  + QStringLiteral(". Печать ЗАПРЕЩЕНА в настройках. Игнорирую."));
        return;
    }
    log_event(QStringLiteral("СКАНЕР: Получен код ") + status_text
              + QStringLiteral(". Печать РАЗРЕШЕНА."));
    title_->setText(QStringLiteral("СТАТУС"));
    number_->setText(status_text);
    if (print_queue_) {
        // Status texts carry no barcode, and they skip both the duplicate check and the start
        // number limit.
        print_queue_->put(PrintJob{status_text, 1, false, std::nullopt});
    }
    last_successful_number_ = status_text;
    reprint_button_->setEnabled(true);
    if (idle_timer_->isActive()) {
        idle_timer_->start();
    }
    reset_later(ERROR_RESET_MS, title_, WAITING_FOR_SCANNER);
    // Unlike a cell number, the status text is cleared along with the title's reset.
    reset_later(ERROR_RESET_MS, number_, QString());
}

void BaseCellDisplay::on_invalid_code_scanned(const QString &scanned_code)
{
    const bool autostop = settings::read(*open_settings(), settings::autostop_on_error);
    log_event(QStringLiteral("ОШИБКА/НЕВЕРНЫЙ ФОРМАТ: Код ") + scanned_code
              + QStringLiteral(". Автостоп: ")
              + (autostop ? QStringLiteral("True") : QStringLiteral("False")));
    if (autostop) {
        title_->setText(QStringLiteral("ОШИБКА ВВОДА"));
        number_->setText(QStringLiteral("НАЖМИТЕ СТАРТ"));
        // The stop replaces the title but not the number label, so the request to press Start
        // stays visible. It also drops older resets that could have overwritten it.
        stop_listening();
        return;
    }
    QApplication::beep();
    title_->setText(QStringLiteral("ОШИБКА ВВОДА"));
    number_->setText(QStringLiteral("НЕВЕРНЫЙ ШК"));
    later_unless_stopped(ERROR_RESET_MS, [this] { reset_ui_after_error(); });
}

void BaseCellDisplay::reset_ui_after_error()
{
    // An enabled Start button means that the display is stopped, and its texts are then left
    // alone.
    if (!start_button_->isEnabled()) {
        title_->setText(WAITING_FOR_SCANNER);
        number_->clear();
    }
}

void BaseCellDisplay::on_scan_timeout()
{
    log_event(QStringLiteral("Код '") + last_scanned_code_
              + QStringLiteral("', ячейка не найдена (таймаут). Печать отменена."));
    title_->setText(QStringLiteral("НЕ НАЙДЕНО"));
    number_->setText(QStringLiteral("ИЗЛИШЕК?"));
    // Only the title is reset; the note in the number label stays until the next scan or reset
    // replaces it.
    reset_later(ERROR_RESET_MS, title_, WAITING_FOR_SCANNER);
}

void BaseCellDisplay::reprint_last_number()
{
    if (!last_successful_number_ || last_successful_number_->isEmpty()) {
        return;
    }
    // The text may be a browser number, so it is escaped like every received text.
    log_event(QStringLiteral("Ручная печать последнего: ")
              + escaped_for_log(*last_successful_number_));
    reprint_button_->setEnabled(false);
    // The button comes back in every case, also when the put fails.
    struct EnableLater
    {
        BaseCellDisplay *display;
        // Runs when the function is left, so the pause begins after the put has returned or
        // failed. The button is the timer's context object: if it is destroyed during the pause,
        // the call is dropped.
        ~EnableLater()
        {
            QPushButton *button = display->reprint_button_;
            QTimer::singleShot(REPRINT_PAUSE_MS, button, [button] { button->setEnabled(true); });
        }
    } enable_later{this};
    if (print_queue_) {
        try {
            print_queue_->put(PrintJob{*last_successful_number_, 1, false, last_decoded_barcode_});
        } catch (const std::exception &error) {
            log_event(QStringLiteral("Ошибка при повторной печати: ") + error_text(error));
        }
    }
}

void BaseCellDisplay::show_error(const QString &error_message)
{
    log_event(QStringLiteral("Отображена ошибка пользователю: ") + error_message);
    // The box is modal and runs its own event loop: the caller goes on only after the user closes
    // it, while timers and queued signals are still handled.
    QMessageBox::warning(this, QStringLiteral("Ошибка"), error_message);
}

// Looks only at whether a printer name is stored; the printer itself is not contacted. The user
// has already seen the reason whenever this returns false.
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
