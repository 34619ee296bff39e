#include "tests/support/test_env.h"

#include "foundation/clock.h"
#include "tests/support/required_tools.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/km_version.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {

namespace {
std::unique_ptr<QTemporaryDir> current_root;
}

// Empty outside a running test, so the paths built on it are meaningful only between the
// listener's start and end calls.
QString programdata_root()
{
    return current_root ? current_root->path() : QString();
}

namespace {

// The /proc folders of this process's threads whose name begins with `name` (the system
// keeps 15 characters of it).
QStringList threads_named(const QString &name)
{
    QStringList found;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = tasks.filePath(task);
        // comm ends with a newline, so this compares the beginning, and longer thread names that
        // share it match too. A thread that ended after the listing reads as empty text and is
        // passed over.
        if (read_text(folder + QStringLiteral("/comm")).startsWith(name.left(15))) {
            found << folder;
        }
    }
    return found;
}

// The name in a /proc stat line and the fields after it ("pid (comm) state ppid ..."); the
// name may hold spaces and brackets, so it ends at the last ')'.
struct ProcStat
{
    QString name;
    QStringList fields;
};
// "12 (a b) S 7" gives the name "a b" and the fields "S", "7": the state is fields[0] and the
// parent's id fields[1]. A process that has gone gives an empty result, so callers check the size
// first.
ProcStat proc_stat(const QString &folder)
{
    const QString line = read_text(folder + QStringLiteral("/stat"));
    const qsizetype open = line.indexOf(QLatin1Char('('));
    const qsizetype close = line.lastIndexOf(QLatin1Char(')'));
    if (open < 0 || close < open) {
        return {};
    }
    return {line.mid(open + 1, close - open - 1),
            line.mid(close + 2).split(QLatin1Char(' '), Qt::SkipEmptyParts)};
}

} // namespace

// Returns -1 when no thread has the name, which differs from 0 switches. The text searched for
// occurs in both the voluntary and the nonvoluntary line, so counts of 5 and 2 add up to 7.
qint64 thread_switches(const QString &name)
{
    qint64 total = -1;
    for (const QString &folder : threads_named(name)) {
        total = std::max<qint64>(total, 0);
        for (const QString &line :
             read_text(folder + QStringLiteral("/status")).split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("ctxt_switches:"))) {
                total += line.section(QLatin1Char(':'), 1).trimmed().toLongLong();
            }
        }
    }
    return total;
}

// The check for an empty list is needed because all_of() is true for no elements. Only "S",
// interruptible sleep, counts.
bool threads_asleep(const QString &name)
{
    const QStringList folders = threads_named(name);
    return !folders.isEmpty() && std::all_of(folders.begin(), folders.end(), [](const QString &f) {
        const QStringList fields = proc_stat(f).fields;
        return !fields.isEmpty() && fields[0] == QStringLiteral("S");
    });
}

QList<qint64> child_processes(const QString &name, qint64 parent_pid)
{
    QList<qint64> found;
    const QString parent = QString::number(parent_pid < 0 ? ::getpid() : parent_pid);
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) {
            continue;
        }
        const ProcStat stat = proc_stat(proc.filePath(entry));
        if (stat.name == name.left(15) && stat.fields.size() > 1 && stat.fields[1] == parent) {
            found << pid;
        }
    }
    return found;
}

QString data_folder()
{
    return programdata_root() + QStringLiteral("/Kemri_ZUD");
}

QString data_file(const QString &name)
{
    return data_folder() + QLatin1Char('/') + name;
}

QString todays_log_path()
{
    return data_file(QStringLiteral("log_")
                     + local_now().date().toString(QStringLiteral("yyyy-MM-dd"))
                     + QStringLiteral(".log"));
}

QString todays_log()
{
    return read_text(todays_log_path());
}

ScopedEnv::ScopedEnv(const char *name, const std::optional<QString> &value)
    : name_(name)
{
    // An unset variable leaves old_ empty, so the destructor unsets it again instead of leaving an
    // empty value.
    if (qEnvironmentVariableIsSet(name)) {
        old_ = qEnvironmentVariable(name);
    }
    set(value);
}

ScopedEnv::~ScopedEnv()
{
    set(old_);
}

void ScopedEnv::set(const std::optional<QString> &value)
{
    if (value) {
        qputenv(name_, value->toLocal8Bit());
    } else {
        qunsetenv(name_);
    }
}

NetStandIn::NetStandIn(const QByteArray &script)
{
    if (!folder_.isValid()) {
        return;
    }
    const QString path = folder_.filePath(QStringLiteral("kmzd-net"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + script + "\n") < 0) {
        return;
    }
    file.close();
    if (file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        helper_.emplace("KEMRI_TEST_NET_HELPER", path);
    }
}

// A file that cannot be opened and an empty one both give an empty string.
QString read_text(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

ScopedUmask::ScopedUmask(unsigned mask)
    : old_(::umask(static_cast<mode_t>(mask)))
{
}

ScopedUmask::~ScopedUmask()
{
    ::umask(static_cast<mode_t>(old_));
}

QStringList not_private(const QString &root)
{
    QStringList paths{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        paths << it.next();
    }
    QStringList out;
    for (const QString &path : paths) {
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            continue; // gone meanwhile
        }
        const unsigned mode = st.st_mode & 07777;
        if (mode != (S_ISDIR(st.st_mode) ? 0700u : 0600u)) {
            out << path + QStringLiteral(" %1").arg(mode, 4, 8, QLatin1Char('0'));
        }
    }
    return out;
}

// Changing the flag needs a privilege (CAP_LINUX_IMMUTABLE) and a file system that supports it;
// false tells the caller it did not work. Turn it off again before the test ends, or the temporary
// folder cannot be removed.
bool set_immutable(const QString &path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Changes one bit of the flags just read, so the file's other attributes stay.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

bool under_ci()
{
    const QString ci = qEnvironmentVariable("CI").trimmed().toLower();
    return ci == QStringLiteral("true") || ci == QStringLiteral("1");
}

FakeClock::~FakeClock()
{
    // The installed clock refers to this object and must go before it does. A FakeClock that was
    // never installed leaves the current clock alone.
    if (installed_) {
        km::set_clock({});
    }
}

void FakeClock::install()
{
    installed_ = true;
    // now_ is read at each call, so later changes to it take effect without installing again.
    km::set_clock([this] { return now_; });
}

// Gives every test a fresh data folder and the program's start-up wiring.
class FreshDataFolder : public ::testing::EmptyTestEventListener
{
    // GoogleTest calls this before it constructs the test's fixture, so fixture members already
    // find the new folder. PROGRAMDATA is set before the path getter and the logger are created.
    void OnTestStart(const ::testing::TestInfo &) override
    {
        current_root = std::make_unique<QTemporaryDir>();
        qputenv("PROGRAMDATA", current_root->path().toLocal8Bit());
        const PathFunc paths = create_app_path_getter(QStringLiteral("Kemri_ZUD"));
        init_utils(paths);
        reset_logger_state_for_testing();
        init_logger(paths, QStringLiteral("Kemri_ZUD"), QString::fromLatin1(km::CURRENT_VERSION));
        set_clock({});
    }
    // Runs after the fixture has been destroyed, so its members can use the folder to the end.
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        set_clock({});
        current_root.reset();
    }
};

// GoogleTest takes ownership of the listener. Call this once, before RUN_ALL_TESTS().
void install_fresh_data_folder_listener()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDataFolder);
}

} // namespace km::test
