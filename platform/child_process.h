#pragma once

// A helper process that the program starts for one task and talks to over a socket pair: the
// child finds its end as CHILD_CHANNEL, the parent sends and receives on its own end within its
// event loop. The parent never waits for the child without a bound: two deadlines (one for the
// whole task, one for a child that sends nothing) tell it when to give up, and then the child is
// killed and reaped.
//
// Contract: a ChildProcess lives on one thread, which runs a Qt event loop while it waits; every
// member is called on that thread. The child-side functions are for the child's main thread.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace km::platform {

// The descriptor on which the child finds its end of the socket.
inline constexpr int CHILD_CHANNEL = 3;

// How a child ended.
struct ChildExit
{
    enum class Kind {
        Unknown,   // it could not be waited for
        Exited,    // `number` is its exit code
        Signalled, // `number` is the signal that ended it
    };
    Kind kind = Kind::Unknown;
    int number = 0;
};

class ChildProcess : public QObject
{
    Q_OBJECT
public:
    enum class Deadline {
        Overall, // the whole task took too long
        Silence, // nothing arrived for too long
    };

    ~ChildProcess() override;

    // Queues `data` for the child; it is written as the child's end takes it. Data the child
    // never reads stays queued (it is dropped when the child is ended).
    virtual void send(const QByteArray &data) = 0;
    // What has arrived so far, taken out. Reading pauses while much is waiting untaken, so that a
    // slow receiver holds the child back instead of filling the memory.
    virtual QByteArray take_received() = 0;
    // True once the child has closed its end (everything it sent before has arrived).
    virtual bool closed() const = 0;
    // Reads what the child has sent without waiting for the event loop; true when anything
    // arrived (or the end) or still waits untaken. For a deadline that passes while the
    // program was busy.
    virtual bool read_now() = 0;
    // Ends the relation: kills the child first when `kill` is set, else gives it a moment to
    // end by itself (then kills it), and reaps it. The second and later calls return the first
    // call's answer.
    virtual ChildExit finish(bool kill) = 0;

    // Starts the deadlines from now: `overall_ms` for the whole task and `silence_ms` since
    // the last bytes that arrived (each arrival restarts it); 0 for none. `deadline_passed`
    // reports the first one that passes; both stop with finish().
    void set_deadlines(int overall_ms, int silence_ms);

signals:
    // take_received() has something, or closed() became true.
    void received();
    void deadline_passed(km::platform::ChildProcess::Deadline which);

protected:
    ChildProcess();
    // For the backends: bytes arrived (or the end); restarts the silence deadline.
    void note_received();
    void stop_deadlines();

private:
    void on_deadline(Deadline which);

    QTimer overall_timer_;
    QTimer silence_timer_;
    bool silence_on_ = false;
};

// Why a child could not be started.
struct ChildStartFailure
{
    bool channel = false; // the socket pair could not be made (else the start failed)
    QString reason;       // the system's text
};

// Starts `program` with no argument but its name, its end of a new socket pair on
// CHILD_CHANNEL, no other inherited descriptor except the standard ones, no blocked and no
// ignored signal, and the caller's environment. Null with `failure` filled when it cannot.
std::unique_ptr<ChildProcess> start_child_process(const QString &program,
                                                  ChildStartFailure *failure);

// Tests: a child that is no process. The test plays the child through its members, and reads
// what the program did through its record, which outlives the child.
class SimulatedChildProcess final : public ChildProcess
{
    Q_OBJECT
public:
    struct Record
    {
        QByteArray sent;       // everything the program sent
        bool finished = false; // the program has ended the relation
        bool killed = false;   // ... by killing a child that had not closed its end
    };

    SimulatedChildProcess() = default;

    void send(const QByteArray &data) override;
    QByteArray take_received() override;
    bool closed() const override;
    bool read_now() override;
    ChildExit finish(bool kill) override;

    // The child's side.
    void child_writes(const QByteArray &data);
    void child_closes(ChildExit how);
    std::shared_ptr<const Record> record() const { return record_; }

private:
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    QByteArray pending_;
    bool closed_ = false;
    ChildExit exit_;
};

// The child's side of the socket pair, for the helper program itself.
namespace child_side {

// Asks the system to kill this process when the parent that started it ends, so that a child
// never outlives the program that asked (where the system has no such request, nothing).
void end_with_parent();
// Reads exactly `size` bytes from CHILD_CHANNEL; false at its end or on a failure.
bool read_channel(char *data, qsizetype size);
// Writes all of `data` to CHILD_CHANNEL; false when the parent's end is gone.
bool write_channel(const QByteArray &data);
// Ends this process at once with `code`: no exit handlers, no destructors.
[[noreturn]] void quick_exit(int code);

} // namespace child_side

} // namespace km::platform
