/*
 * Runs outside programs and waits for them within a bound. Captured runs go through QProcess,
 * whose wait is cut into short slices so that a cancel flag is noticed. Elevated runs are spawned
 * directly, with pkexec in front when the process is not root, and polled with waitpid until they
 * end or the bound runs out. SimulatedProcesses takes the place of both in tests, recording each
 * call under its mutex and returning the preset answers.
 */
#include "platform/processes.h"

#include "platform/system_error.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace km::platform {

ElevationSetup ElevationSetup::current()
{
    ElevationSetup setup;
    setup.user_is_admin = geteuid() == 0;
    // findExecutable returns an empty string when it finds nothing, and run_elevated reads that as
    // having no way to elevate.
    setup.pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    return setup;
}

SystemProcesses::SystemProcesses(ElevationSetup elevation)
    : elevation_(std::move(elevation))
{
}

CapturedRun SystemProcesses::run_captured(const QString &program,
                                          const QStringList &arguments,
                                          int timeout_ms,
                                          const std::atomic<bool> *cancel)
{
    CapturedRun run;
    QProcess child;
    child.setProgram(program);
    child.setArguments(arguments);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.setStandardErrorFile(QProcess::nullDevice());
    // The clock starts before the child does, so a slow start uses up part of the same bound.
    const QDeadlineTimer deadline(timeout_ms);
    child.start();
    if (!child.waitForStarted(timeout_ms)) {
        return run;
    }
    run.started = true;
    bool finished = false;
    while (!finished && !deadline.hasExpired() && !(cancel && cancel->load())) {
        // Each slice lasts at most 50 ms, which bounds how late a raised cancel is seen: with 120
        // ms left it waits 50, with 20 left it waits 20. The lower limit of 1 keeps a negative
        // value, which QProcess takes as no limit, out of the call.
        finished = child.waitForFinished(int(std::clamp<qint64>(deadline.remainingTime(), 1, 50)));
    }
    if (!finished) {
        // A cancelled run ends here too, so the caller sees timed_out for both and gets no partial
        // output.
        run.timed_out = true;
        child.kill();
        child.waitForFinished(5000);
        return run;
    }
    run.output = child.readAllStandardOutput();
    return run;
}

namespace {

// Starts `argv` with all three standard streams on /dev/null; the child's pid, or -1 with
// `error` set.
pid_t spawn_quiet(const std::vector<QByteArray> &argv, QString &error)
{
    std::vector<char *> args;
    for (const QByteArray &a : argv) {
        // The pointers borrow the byte arrays' storage, so argv must stay unchanged until
        // posix_spawn has returned.
        args.push_back(const_cast<char *>(a.constData()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a path to the executable. It returns
    // the error number itself, which is why rc and not errno is turned into text.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = errno_text(rc);
        return -1;
    }
    return pid;
}

// A child left running is reaped whenever it ends, so that it never stays a zombie.
void reap_later(pid_t pid)
{
    // The thread is detached and holds only a copy of the pid, so nothing of the caller's has to
    // outlive the call.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

ElevatedRun
SystemProcesses::run_elevated(const QString &program, const QStringList &arguments, int timeout_ms)
{
    ElevatedRun run;
    std::vector<QByteArray> argv;
    int wait_ms = timeout_ms;
    const bool via_pkexec = !elevation_.user_is_admin;
    if (via_pkexec) {
        if (elevation_.pkexec.isEmpty()) {
            run.error = QStringLiteral("нет средства повышения прав: pkexec не найден");
            return run;
        }
        argv.push_back(QFile::encodeName(elevation_.pkexec));
        wait_ms = elevation_.pkexec_timeout_ms;
    }
    argv.push_back(QFile::encodeName(program));
    for (const QString &a : arguments) {
        argv.push_back(a.toLocal8Bit());
    }
    const pid_t pid = spawn_quiet(argv, run.error);
    if (pid < 0) {
        return run;
    }
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                run.exit_code = WEXITSTATUS(status);
            } else {
                // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives
                // 137.
                run.exit_code = 128 + WTERMSIG(status);
            }
            // pkexec's own codes: the prompt was dismissed or refused, or it could not run
            // the program. A client's own 126 or 127 reads the same; it has none such.
            if (via_pkexec && (run.exit_code == 126 || run.exit_code == 127)) {
                run.error = QStringLiteral("в повышении прав отказано (pkexec вернул ")
                            + QString::number(run.exit_code) + QStringLiteral(")");
                return run;
            }
            run.outcome = ElevatedRun::Outcome::Exited;
            return run;
        }
        if (done < 0 && errno != EINTR) {
            run.error = errno_text(errno);
            return run;
        }
        // The deadline is checked after waitpid, so a child that has already ended is reported as
        // ended even when the bound is zero or has just passed.
        if (deadline.hasExpired()) {
            reap_later(pid);
            run.outcome = ElevatedRun::Outcome::StillRunning;
            return run;
        }
        QThread::msleep(20);
    }
}

Processes &system_processes()
{
    // Construction happens once, on the first call, even if threads race for it; the elevation
    // setup is therefore read at that moment and kept.
    static SystemProcesses instance;
    return instance;
}

CapturedRun SimulatedProcesses::run_captured(const QString &program,
                                             const QStringList &arguments,
                                             int timeout_ms,
                                             const std::atomic<bool> *)
{
    // The cancel flag is ignored: the answer comes back at once, so there is no wait to cut short.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.append({false, program, arguments, timeout_ms});
    return captured_answer;
}

ElevatedRun SimulatedProcesses::run_elevated(const QString &program,
                                             const QStringList &arguments,
                                             int timeout_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.append({true, program, arguments, timeout_ms});
    return elevated_answer;
}

QList<SimulatedProcesses::Call> SimulatedProcesses::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

} // namespace km::platform
