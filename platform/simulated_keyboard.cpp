/*
 * Turns strings into key events and feeds them to registered callbacks on a dispatcher thread.
 * Typing calls look each character up in a table of US keys, translate it by layout and Caps Lock,
 * and queue the events; the dispatcher takes them one at a time while the caller waits. One mutex
 * guards the queue and its flags, another the hooks and keyboard state, and a third is held while
 * callbacks run. Where the last two are both needed, the callback mutex is taken first.
 */
#include "platform/simulated_keyboard.h"

#include <stdexcept>

namespace km::platform {

namespace {

// The US keys in pairs of (plain, shifted), with what the same key types under the Russian
// layout in the same order.
struct KeyRow
{
    const char *us_plain;
    const char *us_shifted;
    const char *ru_plain;   // UTF-8
    const char *ru_shifted; // UTF-8
};

// The four strings of a row must have equal length, because a column found in a US string indexes
// the Russian one: q is row 1, column 0, which gives й.
constexpr KeyRow KEY_ROWS[] = {
    {"`1234567890-=", "~!@#$%^&*()_+", "ё1234567890-=", "Ё!\"№;%:?*()_+"},
    {"qwertyuiop[]\\", "QWERTYUIOP{}|", "йцукенгшщзхъ\\", "ЙЦУКЕНГШЩЗХЪ/"},
    {"asdfghjkl;'", "ASDFGHJKL:\"", "фывапролджэ", "ФЫВАПРОЛДЖЭ"},
    {"zxcvbnm,./", "ZXCVBNM<>?", "ячсмитьбю.", "ЯЧСМИТЬБЮ,"},
};

struct KeyPosition
{
    int row;
    int column;
    bool shifted;
};

std::optional<KeyPosition> find_key(QChar us_char)
{
    for (int row = 0; row < int(std::size(KEY_ROWS)); ++row) {
        const QString plain = QString::fromLatin1(KEY_ROWS[row].us_plain);
        const QString shifted = QString::fromLatin1(KEY_ROWS[row].us_shifted);
        if (const int column = plain.indexOf(us_char); column >= 0) {
            return KeyPosition{row, column, false};
        }
        if (const int column = shifted.indexOf(us_char); column >= 0) {
            return KeyPosition{row, column, true};
        }
    }
    return std::nullopt;
}

QChar swap_case(QChar c)
{
    return c.isUpper() ? c.toLower() : c.toUpper();
}

} // namespace

// The thread starts here and uses the other members at once, so dispatcher_ must remain the last
// member declared.
SimulatedKeyboard::SimulatedKeyboard()
    : dispatcher_([this] { dispatch_loop(); })
{
}

SimulatedKeyboard::~SimulatedKeyboard()
{
    {
        // Set under the queue mutex so that the dispatcher cannot miss the change between testing
        // its condition and going to sleep.
        const std::lock_guard<std::mutex> guard(queue_mutex_);
        quitting_ = true;
    }
    queue_changed_.notify_all();
    dispatcher_.join();
}

HookHandle SimulatedKeyboard::add_hook(KeyCallback callback)
{
    const std::lock_guard<std::mutex> guard(state_mutex_);
    if (add_failure_) {
        const QString text = *add_failure_;
        // Cleared before the throw, so one armed failure spoils one call and the next add_hook
        // succeeds.
        add_failure_.reset();
        throw KeyboardHookError(text);
    }
    const HookHandle handle = next_handle_++;
    hooks_.emplace(handle, std::move(callback));
    return handle;
}

void SimulatedKeyboard::remove_hook(HookHandle handle)
{
    // Waits for the running round of callbacks to end, so the removed callback is not called after
    // this returns. It must not be called from a callback, whose thread already holds this mutex.
    const std::lock_guard<std::mutex> calls(callback_mutex_);
    const std::lock_guard<std::mutex> guard(state_mutex_);
    hooks_.erase(handle);
}

bool SimulatedKeyboard::caps_lock_on()
{
    const std::lock_guard<std::mutex> guard(state_mutex_);
    return caps_lock_;
}

void SimulatedKeyboard::set_layout(KeyboardLayout layout)
{
    const std::lock_guard<std::mutex> guard(state_mutex_);
    layout_ = layout;
}

void SimulatedKeyboard::set_caps_lock(bool on)
{
    const std::lock_guard<std::mutex> guard(state_mutex_);
    caps_lock_ = on;
}

void SimulatedKeyboard::fail_next_add_hook(const QString &error_text)
{
    const std::lock_guard<std::mutex> guard(state_mutex_);
    add_failure_ = error_text;
}

int SimulatedKeyboard::hook_count() const
{
    const std::lock_guard<std::mutex> guard(state_mutex_);
    return int(hooks_.size());
}

QString SimulatedKeyboard::typed_by(QChar us_char) const
{
    const std::optional<KeyPosition> key = find_key(us_char);
    if (!key) {
        return QString();
    }
    const std::lock_guard<std::mutex> guard(state_mutex_);
    const KeyRow &row = KEY_ROWS[key->row];
    QChar typed;
    if (layout_ == KeyboardLayout::Russian) {
        // Decoded before indexing, because the column counts characters and a Cyrillic letter
        // takes two bytes in UTF-8.
        typed = QString::fromUtf8(key->shifted ? row.ru_shifted : row.ru_plain).at(key->column);
    } else {
        typed = us_char;
    }
    // Caps Lock inverts the case of every letter key, as the desktop does.
    if (caps_lock_ && typed.isLetter()) {
        typed = swap_case(typed);
    }
    return QString(typed);
}

void SimulatedKeyboard::type_keys(const QString &keys)
{
    std::vector<KeyEvent> events;
    for (const QChar c : keys) {
        if (c == QLatin1Char('\n')) {
            events.push_back({KeyEventType::KeyDown, QStringLiteral("enter")});
            events.push_back({KeyEventType::KeyUp, QStringLiteral("enter")});
            continue;
        }
        if (c == QLatin1Char(' ')) {
            events.push_back({KeyEventType::KeyDown, QStringLiteral("space")});
            events.push_back({KeyEventType::KeyUp, QStringLiteral("space")});
            continue;
        }
        const std::optional<KeyPosition> key = find_key(c);
        if (!key) {
            // Nothing has been queued yet, so a string with one bad character delivers no events
            // at all.
            throw std::invalid_argument("no US key types this character");
        }
        // Both events carry the translated character as their name, so in the Russian layout
        // typing q reports й.
        const QString name = typed_by(c);
        if (key->shifted) {
            events.push_back({KeyEventType::KeyDown, QStringLiteral("shift")});
        }
        events.push_back({KeyEventType::KeyDown, name});
        events.push_back({KeyEventType::KeyUp, name});
        if (key->shifted) {
            events.push_back({KeyEventType::KeyUp, QStringLiteral("shift")});
        }
    }
    deliver(std::move(events));
}

void SimulatedKeyboard::press_named(const QString &name)
{
    deliver({{KeyEventType::KeyDown, name}, {KeyEventType::KeyUp, name}});
}

void SimulatedKeyboard::deliver(std::vector<KeyEvent> events)
{
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (KeyEvent &event : events) {
        queue_.push_back(std::move(event));
    }
    queue_changed_.notify_all();
    // An empty queue is not enough, since the last event leaves it before its callbacks run; busy_
    // covers that gap. Calling this from a callback would block forever, as the dispatcher would
    // wait for itself.
    queue_changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SimulatedKeyboard::dispatch_loop()
{
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        queue_changed_.wait(lock, [this] { return quitting_ || !queue_.empty(); });
        // Tested before the queue is read, so events still waiting at destruction are dropped.
        if (quitting_) {
            return;
        }
        const KeyEvent event = queue_.front();
        queue_.pop_front();
        // Set before the queue mutex is released, so a waiting caller never sees an empty queue
        // and an idle dispatcher too early.
        busy_ = true;
        lock.unlock();
        {
            const std::lock_guard<std::mutex> calls(callback_mutex_);
            std::vector<KeyCallback> callbacks;
            {
                const std::lock_guard<std::mutex> guard(state_mutex_);
                for (const auto &entry : hooks_) {
                    // Copied so that the state mutex is free during the calls and a callback may
                    // query Caps Lock or add a hook; a hook added then first sees the next event.
                    callbacks.push_back(entry.second);
                }
            }
            for (const KeyCallback &callback : callbacks) {
                // A failing callback must not end the keyboard's thread.
                try {
                    callback(event);
                } catch (...) {
                }
            }
        }
        lock.lock();
        busy_ = false;
        queue_changed_.notify_all();
    }
}

} // namespace km::platform
