#pragma once

// Shared test fixtures: every test runs with its own empty data folder (PROGRAMDATA points
// into a fresh temporary folder), the path service and the logger pointed at it, and the
// system clock unless the test sets one.

#include "foundation/clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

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

// How often the threads of this process whose name begins with `name` (Qt names a QThread
// after its class) have been switched out so far, voluntarily or not; -1 when none runs.
// Over an idle stretch, that is how often they woke up.
qint64 thread_switches(const QString &name);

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
