#pragma once

// What the window framework needs of the parts the concrete window composes. The concrete
// window adapts its cell display, print queue and print worker to these; tests pass fakes.
// All calls come from the GUI thread.

#include <QString>

class QPushButton;
class QWidget;

namespace km {

// The automatic-mode page (the cell display) as the window drives it.
class ListeningPage
{
public:
    virtual ~ListeningPage() = default;
    virtual QWidget *page() = 0;
    virtual QPushButton *start_button() = 0;
    virtual QPushButton *stop_button() = 0;
    virtual QPushButton *reprint_button() = 0;
    virtual void start_listening() = 0;
    virtual void stop_listening(bool show_message) = 0;
    // Whether the keyboard-hook thread or the HTTP intake thread of the latest start runs.
    virtual bool intake_threads_running() const = 0;
    // Numbers the intake has answered and handed on that the page has not taken yet.
    virtual int numbers_not_taken() const { return 0; }
};

// The shared print queue as producers on the GUI thread use it; put_job waits while the
// queue is full.
class JobQueue
{
public:
    virtual ~JobQueue() = default;
    virtual void put_job(const QString &text, int copies, bool split_at_half) = 0;
    virtual void put_reload_settings() = 0;
    // Print jobs waiting in the queue.
    virtual int jobs_waiting() const { return 0; }
};

// The print worker as the close steps stop it: stop() returns once its loop has ended.
class PrintWorker
{
public:
    virtual ~PrintWorker() = default;
    virtual void stop() = 0;
};

} // namespace km
