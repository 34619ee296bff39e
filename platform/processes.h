#pragma once

// Running outside programs: once with the output captured (the remote-desktop client's ID
// query) and once with administrator rights (setting its password). No shell is involved:
// the program and its arguments go to the system as a list.
//
// Both calls block the calling thread, each within a bound of its own; any thread may call
// them, also at the same time.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

namespace km::platform {

struct CapturedRun
{
    bool started = false;
    bool timed_out = false; // then the child was killed and waited for
    QByteArray output;      // its standard output; standard error is thrown away
};

struct ElevatedRun
{
    enum class Outcome {
        NotRun,       // refused or failed before the program ran; `error` says why
        Exited,       // `exit_code` holds its code
        StillRunning, // the wait ran out; the program goes on and is not killed
    };
    Outcome outcome = Outcome::NotRun;
    int exit_code = 0;
    QString error;
};

class Processes
{
public:
    virtual ~Processes() = default;
    // Runs `program` with standard output to a pipe, standard input inherited, and waits at
    // most `timeout_ms` for its end. Raising `cancel` (may be null) ends the wait early, as a
    // time-out does.
    virtual CapturedRun run_captured(const QString &program,
                                     const QStringList &arguments,
                                     int timeout_ms,
                                     const std::atomic<bool> *cancel) = 0;
    // Runs `program` with administrator rights, no window and no standard streams, and waits
    // at most `timeout_ms` for the program itself (an elevation prompt has a bound of its own).
    virtual ElevatedRun
    run_elevated(const QString &program, const QStringList &arguments, int timeout_ms) = 0;
};

// How this system gives administrator rights: run directly when the process has them, else
// through pkexec (prompt and run are one child, with one bound for both), else not at all.
struct ElevationSetup
{
    bool user_is_admin = false;
    QString pkexec; // the pkexec executable, empty when there is none
    int pkexec_timeout_ms = 120000;

    // The running process's: geteuid() == 0, pkexec from PATH.
    static ElevationSetup current();
};

class SystemProcesses final : public Processes
{
public:
    explicit SystemProcesses(ElevationSetup elevation = ElevationSetup::current());
    CapturedRun run_captured(const QString &program,
                             const QStringList &arguments,
                             int timeout_ms,
                             const std::atomic<bool> *cancel) override;
    ElevatedRun
    run_elevated(const QString &program, const QStringList &arguments, int timeout_ms) override;

private:
    ElevationSetup elevation_;
};

// The program's one instance, made on first use.
Processes &system_processes();

// Tests: answers as programmed and records every call.
class SimulatedProcesses final : public Processes
{
public:
    struct Call
    {
        bool elevated = false;
        QString program;
        QStringList arguments;
        int timeout_ms = 0;
    };
    CapturedRun captured_answer;
    ElevatedRun elevated_answer;

    CapturedRun run_captured(const QString &program,
                             const QStringList &arguments,
                             int timeout_ms,
                             const std::atomic<bool> *cancel) override;
    ElevatedRun
    run_elevated(const QString &program, const QStringList &arguments, int timeout_ms) override;
    QList<Call> calls() const;

private:
    mutable std::mutex mutex_;
    QList<Call> calls_;
};

} // namespace km::platform
