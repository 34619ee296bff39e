/*
 * Assembles single key presses into scanner codes and reports a finished code by at most one
 * signal. Keys arrive in on_key_event, which grows the buffer and ends a code at Enter; run()
 * waits beside it and ends a code that no Enter has closed. Both go through process_current_buffer
 * with the lock held, so a code is classified once, whichever comes first. An object serves one
 * run: running_ starts true and is never set back to true, so listening again takes a new hook.
 */
#include "intake/global_keyboard_hook.h"

#include "foundation/km_logger.h"

#include <QRegularExpression>

#include <chrono>

namespace km {

namespace {

struct ServiceCode
{
    const char *latin;
    const char *russian; // the same keys under the Russian layout, UTF-8
    const char *log_text;
    void (GlobalKeyboardHook::*signal)();
};

// A code must equal one of the two spellings in full and in case, so "pvzgoods" is not a service
// code.
const ServiceCode SERVICE_CODES[] = {
    {"defectGoodsMark", "вуаусеПщщвыЬфкл", "KEYBOARD_HOOK: Распознан код БРАКА.",
     &GlobalKeyboardHook::defect_code_scanned},
    {"ExcessGoods", "УчсуыыПщщвы", "KEYBOARD_HOOK: Распознан код ИЗЛИШКА.",
     &GlobalKeyboardHook::surplus_code_scanned},
    {"PvzGoods", "ЗмяПщщвы", "KEYBOARD_HOOK: Распознан код для ПВЗ.",
     &GlobalKeyboardHook::pvz_code_scanned},
    {"SellersGoods", "ЫуддукыПщщвы", "KEYBOARD_HOOK: Распознан код ПОСТАВЩИКА.",
     &GlobalKeyboardHook::supplier_code_scanned},
};

// Under the Russian layout the "$" key types ";" and the ":" key types "Ж".
const QRegularExpression BOX_CODE_START(QString::fromUtf8("^[$;][0-9]{1,2}[:Жж]"));
const QRegularExpression PRODUCT_LETTER(QString::fromUtf8("[a-zA-Zа-яА-Я]"));

QString error_text(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

GlobalKeyboardHook::GlobalKeyboardHook(std::shared_ptr<platform::KeyboardHookFacility> facility,
                                       MonotonicSeconds clock)
    : facility_(std::move(facility))
    , clock_(std::move(clock))
{
    // The thread's name in the system's tools (top -H, /proc) and in the tests' idle checks.
    setObjectName(QStringLiteral("GlobalKeyboardHook"));
}

GlobalKeyboardHook::~GlobalKeyboardHook()
{
    stop();
}

void GlobalKeyboardHook::run()
{
    log_event(QStringLiteral("KEYBOARD_HOOK: Запуск глобального перехватчика клавиатуры."));
    // The flag, not the handle's value, tells whether there is a callback to remove; it is still
    // false when add_hook throws.
    platform::HookHandle handle = 0;
    bool registered = false;
    try {
        handle =
            facility_->add_hook([this](const platform::KeyEvent &event) { on_key_event(event); });
        registered = true;
        while (running_) {
            std::unique_lock<std::mutex> guard(lock_);
            // Idle (no code begun) the thread sleeps until a key or the stop; only while a code
            // is being typed does it look for the pause every POLL_MS.
            if (buffer_.isEmpty()) {
                key_or_stop_.wait(guard, [this] { return !running_ || !buffer_.isEmpty(); });
            } else {
                key_or_stop_.wait_for(guard, std::chrono::milliseconds(POLL_MS),
                                      [this] { return !running_; });
            }
            // With the last key at 10.00 s, the code ends at the first check after 10.30, normally
            // by about 10.35. A code half typed at the stop is dropped.
            if (running_ && !buffer_.isEmpty() && clock_() - last_key_time_ > INPUT_PAUSE_SEC) {
                log_event(
                    QStringLiteral("KEYBOARD_HOOK: Сработал таймаут ввода. Эмулируем Enter."));
                process_current_buffer();
            }
        }
        // Cleared before the call, so that a remove_hook that throws is not tried a second time
        // below.
        registered = false;
        facility_->remove_hook(handle);
        log_event(QStringLiteral("KEYBOARD_HOOK: Перехватчик остановлен."));
    } catch (const std::exception &error) {
        log_event(QStringLiteral("!!! ОШИБКА В ПОТОКЕ KEYBOARD_HOOK: ") + error_text(error));
    } catch (...) {
        log_event(QStringLiteral("!!! ОШИБКА В ПОТОКЕ KEYBOARD_HOOK: неизвестная ошибка"));
    }
    if (registered) {
        // The callback points into this object: it must not outlive the thread.
        running_ = false;
        try {
            facility_->remove_hook(handle);
        } catch (...) {
        }
    }
}

void GlobalKeyboardHook::stop()
{
    {
        // Set under the lock, so that run() cannot test running_ and then fall asleep past the
        // notification. The lock is released before wait() because run() needs it to wake. run()
        // has no event loop, so this flag, not quit(), ends it.
        const std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
    }
    key_or_stop_.notify_all();
    quit();
    wait();
}

void GlobalKeyboardHook::on_key_event(const platform::KeyEvent &event)
{
    if (!running_ || event.event_type != platform::KeyEventType::KeyDown) {
        return;
    }
    const double now = clock_();
    const std::lock_guard<std::mutex> guard(lock_);
    // Normally the 0.3 s pause has emptied the buffer by now. This drops a leftover the hook's
    // thread has not yet handled, so that it is not joined to the new code; an Enter this late
    // finds nothing to end.
    if (now - last_key_time_ > NEW_CODE_GAP_SEC) {
        buffer_.clear();
    }
    last_key_time_ = now;

    if (event.name == QLatin1String("enter")) {
        process_current_buffer();
    } else if (event.name.size() == 1) {
        // Codes are compared with their case: with Caps Lock on, "PvzGoods" arrives as "pVZgOODS"
        // and is turned back here.
        QChar c = event.name.at(0);
        // The scanner sends the keys for the code's letters; Caps Lock inverted their case.
        if (c.isLetter() && facility_->caps_lock_on()) {
            c = c.isUpper() ? c.toLower() : c.toUpper();
        }
        buffer_.append(c);
    } else if (event.name == QLatin1String("space")) {
        buffer_.append(QLatin1Char(' '));
    }

    if (buffer_.size() > MAX_BUFFER_CHARS) {
        log_event(
            QStringLiteral("KEYBOARD_HOOK: Буфер превысил 250 символов. Сброс для защиты памяти."));
        buffer_.clear();
    }
    if (!buffer_.isEmpty()) {
        key_or_stop_.notify_one();
    }
}

void GlobalKeyboardHook::process_current_buffer()
{
    if (buffer_.isEmpty()) {
        return;
    }
    const QString code = buffer_;
    buffer_.clear();

    for (const ServiceCode &service : SERVICE_CODES) {
        if (code == QLatin1String(service.latin) || code == QString::fromUtf8(service.russian)) {
            log_event(QString::fromUtf8(service.log_text));
            // Emitted while lock_ is held, so a slot run directly on this thread must not call
            // stop(), which takes the same lock.
            emit(this->*service.signal)();
            return;
        }
    }
    if (code.startsWith(QLatin1Char('$')) || code.startsWith(QLatin1Char(';'))) {
        // ";5Ж77" becomes "$5:77", whereas "$123:4" has three digits before the colon and is only
        // logged. The replacements cover the whole code, not just its start.
        if (BOX_CODE_START.match(code).hasMatch()) {
            QString normalised = code;
            normalised.replace(QLatin1Char(';'), QLatin1Char('$'));
            normalised.replace(QString::fromUtf8("Ж"), QStringLiteral(":"));
            normalised.replace(QString::fromUtf8("ж"), QStringLiteral(":"));
            log_event(QStringLiteral("KEYBOARD_HOOK: Распознан код КОРОБКИ: ") + normalised);
            emit box_code_scanned(normalised);
        } else {
            log_event(QStringLiteral("KEYBOARD_HOOK: Игнорирую системный код: '") + code
                      + QLatin1Char('\''));
        }
        return;
    }
    // The letter is required: "*Ab12" and "80A1" are product codes, while an all-digit "8901234"
    // falls through and is reported as invalid.
    if ((code.startsWith(QLatin1Char('*')) || code.startsWith(QLatin1Char('8')))
        && PRODUCT_LETTER.match(code).hasMatch()) {
        log_event(QStringLiteral("KEYBOARD_HOOK: Распознан код товара."));
        emit product_code_scanned(code);
        return;
    }
    log_event(QStringLiteral("KEYBOARD_HOOK: Строка не является кодом товара. Ошибка."));
    emit invalid_code_scanned(code);
}

} // namespace km
