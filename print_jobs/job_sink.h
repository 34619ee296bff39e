#pragma once

// A print job and the sink that takes it: what a producer of labels (the intake's displays)
// needs of the print queue, below both, so that the intake does not depend on the printing
// library. The printing library's PrintQueue is the program's sink; tests pass their own.
//
// Contract: a sink is put to from the GUI thread; an implementation that hands the jobs to
// another thread is thread-safe.

#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace km {

// One print job. `copies` is normally a whole number; the worker also accepts its text form
// and takes at least 1 (see job_copies).
struct PrintJob
{
    PrintJob() = default;
    explicit PrintJob(QString text_,
                      QVariant copies_ = 1,
                      bool split_at_half_ = false,
                      std::optional<QString> barcode_info_ = std::nullopt)
        : text(std::move(text_))
        , copies(std::move(copies_))
        , split_at_half(split_at_half_)
        , barcode_info(std::move(barcode_info_))
    {
    }

    QString text;
    QVariant copies = 1;
    bool split_at_half = false;
    std::optional<QString> barcode_info;
};

// The waits of the scanner's put and the print worker's take.
inline constexpr std::chrono::milliseconds PRINT_QUEUE_TIMEOUT{500};

class PrintQueueFull : public std::runtime_error
{
public:
    PrintQueueFull();
};

class JobSink
{
public:
    virtual ~JobSink();

    // Appends the job, waiting without a time-out while the sink is full.
    virtual void put(PrintJob job) = 0;
    // Appends the job, waiting at most `timeout` for room; throws PrintQueueFull (the job not
    // taken) when there is still none.
    virtual void put(PrintJob job, std::chrono::milliseconds timeout) = 0;
};

} // namespace km
