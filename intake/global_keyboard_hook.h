#pragma once

// The barcode scanner types like a keyboard into whatever window has the focus. This hook
// watches every key of the session (never swallowing one), assembles the typed characters
// into codes ended by Enter or by a pause, and classifies them.
//
// Threads: the GUI thread constructs, starts and stops the hook; the hook's own thread sleeps
// until a code begins and then looks for the pause that ends it; the keyboard facility calls the
// key callback on a thread of its own. One lock guards the code buffer and the time of the last
// key. Signals are emitted on whichever of the two worker threads ended the code; connect them
// queued to GUI objects.

#include "platform/keyboard_hook.h"

#include "foundation/clock.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace km {

// Seconds of a monotonic clock: a step of the wall clock can neither glue two codes together
// nor split one.
using MonotonicSeconds = std::function<double()>;

class GlobalKeyboardHook final : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GlobalKeyboardHook)

public:
    // The facility and the clock are the process's own unless a test passes its own.
    explicit GlobalKeyboardHook(std::shared_ptr<platform::KeyboardHookFacility> facility =
                                    platform::keyboard_hook_facility(),
                                MonotonicSeconds clock = steady_seconds);
    // Stops the thread first when it still runs.
    ~GlobalKeyboardHook() override;

    // GUI thread. Key events are ignored from the first instruction on; returns when the
    // hook's thread has finished (at once when it never ran or has already ended).
    void stop();

    static constexpr double NEW_CODE_GAP_SEC = 0.5;
    static constexpr double INPUT_PAUSE_SEC = 0.3;
    static constexpr unsigned long POLL_MS = 50;
    static constexpr int MAX_BUFFER_CHARS = 250;

signals:
    void product_code_scanned(const QString &code);
    void invalid_code_scanned(const QString &code);
    void defect_code_scanned();
    void surplus_code_scanned();
    void pvz_code_scanned();
    void supplier_code_scanned();
    void box_code_scanned(const QString &code);

protected:
    void run() override;

private:
    // A thread of the facility, once per event.
    void on_key_event(const platform::KeyEvent &event);
    // Caller holds lock_.
    void process_current_buffer();

    const std::shared_ptr<platform::KeyboardHookFacility> facility_;
    const MonotonicSeconds clock_;
    std::atomic<bool> running_{true};
    std::mutex lock_;
    // Wakes the hook's thread for the first key of a code and for the stop.
    std::condition_variable key_or_stop_;
    QString buffer_;           // guarded by lock_
    double last_key_time_ = 0; // guarded by lock_
};

} // namespace km
