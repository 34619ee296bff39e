#pragma once

// Shared test fixtures: every test runs with its own empty data folder (PROGRAMDATA points
// into a fresh temporary folder), the path service and the logger pointed at it, and the
// system clock unless the test sets one.

#include "foundation/clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace km::test {

// The root that PROGRAMDATA names for the running test, and the data folder inside it.
QString programdata_root();
QString data_folder();

// The data folder's path of `name` (without creating anything).
QString data_file(const QString &name);

// Reads a whole file as UTF-8 (empty when missing).
QString read_text(const QString &path);

// The path of the day's log in the data folder ("log_YYYY-MM-DD.log"), the day taken from the
// program's clock (the test's FakeClock when one is installed), and its text.
QString todays_log_path();
QString todays_log();

// A text from a UTF-8 literal.
inline QString str(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Sets an environment variable (or, with nullopt, removes it) for one scope.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const std::optional<QString> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    void set(const std::optional<QString> &value);
    const char *name_;
    std::optional<QString> old_;
};

// A stand-in for the network process for one scope: a shell script named kmzd-net that runs
// `script`, in a folder of its own, named by KEMRI_TEST_NET_HELPER to the requests made
// meanwhile (by this process or a program it starts). ok() is false when it could not be made.
class NetStandIn
{
public:
    explicit NetStandIn(const QByteArray &script);
    NetStandIn(const NetStandIn &) = delete;
    NetStandIn &operator=(const NetStandIn &) = delete;
    bool ok() const { return helper_.has_value(); }

private:
    QTemporaryDir folder_;
    std::optional<ScopedEnv> helper_;
};

// Sets the process's umask for one scope (children started meanwhile inherit it).
class ScopedUmask
{
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    unsigned old_;
};

// What under `root` (itself included) is not its user's alone: each folder not 0700 and each
// file not 0600, as "path 0755"; empty when everything is private.
QStringList not_private(const QString &root);

// Sets or clears the immutable attribute, which stops root as well as everyone else from
// changing a file or the entries of a folder (file permissions do not stop root); false where
// the file system does not take it.
bool set_immutable(const QString &path, bool on);

// How often the threads of this process whose name begins with `name` (Qt names a QThread
// after its class) have been switched out so far, voluntarily or not; -1 when none runs.
// Over an idle stretch, that is how often they woke up.
qint64 thread_switches(const QString &name);
// Whether every thread of this process whose name starts with `name` is asleep (waiting, not
// running or ready to run); false when there is none.
bool threads_asleep(const QString &name);
// The child processes of `parent_pid` (this process unless given) whose name (the system keeps 15
// characters of it) is `name`, zombies included.
QList<qint64> child_processes(const QString &name, qint64 parent_pid = -1);

// A settable clock; install() makes it the program's clock for the rest of the test.
class FakeClock
{
public:
    explicit FakeClock(QDateTime start)
        : now_(std::move(start))
    {
    }
    // The program's clock goes back to the system's: nothing may read a clock that is gone
    // (a window destroyed after the test's clock still logs its close).
    ~FakeClock();
    Q_DISABLE_COPY_MOVE(FakeClock)
    void install();
    void set(const QDateTime &when) { now_ = when; }
    void advance_ms(qint64 ms) { now_ = now_.addMSecs(ms); }
    QDateTime now() const { return now_; }

private:
    QDateTime now_;
    bool installed_ = false;
};

// The child of `parent` of type T with this object name, found as a person finds a control by
// its label; a missing control fails the test (the exception ends it with the name).
template<typename T> T *control(const QObject &parent, const QString &name)
{
    T *found = parent.findChild<T *>(name);
    if (found == nullptr) {
        throw std::runtime_error("no control named " + name.toStdString());
    }
    return found;
}

template<typename T> T *control(const QObject &parent, const char *name)
{
    return control<T>(parent, QString::fromLatin1(name));
}

} // namespace km::test

// Readable QString values in test failure messages (found by GoogleTest through the type's
// namespace).
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
