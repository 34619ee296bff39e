// The remote-desktop client control: the ID in a text, its display form, the password
// alphabet, where the client is looked for, the ID from the client and from its configuration,
// and each outcome of setting the password, with fake clients that record their arguments.

#include "support/km_rustdesk.h"

#include "tests/support/event_wait.h"
#include "tests/support_updates/support_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace km::rustdesk;
using km::platform::ElevatedRun;
using km::platform::ElevationSetup;
using km::platform::SimulatedProcesses;
using km::platform::SystemProcesses;
using km::test::write_script;

// An ID counts when no letter or digit touches it. Blanks are removed before the search, so "ID
// 123456789" becomes one word and fails, while the colon in "ID: 123456789" survives and still
// separates. In "12345-1234567" the first run has five digits and is passed over, and the second
// has seven and is taken.
TEST(RustDeskId, CleanIdTakesTheFirstLoneRunOfSixToTwelveDigits)
{
    const struct
    {
        // Optional on both sides: a missing text and an empty one are separate inputs, and both
        // must give no ID rather than an empty string.
        std::optional<QString> text;
        std::optional<QString> id;
    } cases[] = {
        {QStringLiteral("123 456 789"), QStringLiteral("123456789")},
        {QStringLiteral("123456"), QStringLiteral("123456")},
        {QStringLiteral("123456789012"), QStringLiteral("123456789012")},
        {QStringLiteral("12345"), std::nullopt},
        {QStringLiteral("1234567890123"), std::nullopt}, // 13 digits: no part of it
        {QStringLiteral("id123456789"), std::nullopt},
        {QStringLiteral("ID 123456789"), std::nullopt}, // glued once the blank goes
        {QStringLiteral("ID: 123456789"), QStringLiteral("123456789")},
        {QStringLiteral("'987654321'\n"), QStringLiteral("987654321")},
        {QStringLiteral("x\t123456\ty"), QStringLiteral("123456")}, // tabs stay separators
        {QStringLiteral("ид123456789"), std::nullopt},              // letters of any script
        {QStringLiteral("12345 a 1234567"), std::nullopt},          // glued into one word
        {QStringLiteral("12345-1234567"), QStringLiteral("1234567")},
        {QString(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        // The rows have no names, so the trace puts the input text into a failure message; a
        // missing text shows as <nothing>.
        SCOPED_TRACE(c.text.value_or(QStringLiteral("<nothing>")).toStdString());
        EXPECT_EQ(clean_id(c.text), c.id);
    }
}

// Groups are counted from the right, so the short group, if there is one, comes first: seven
// digits give "1 234 567", eight give "12 345 678". A missing or empty ID gives an empty text.
TEST(RustDeskId, FormatGroupsInThreesFromTheRight)
{
    const struct
    {
        std::optional<QString> id;
        const char *shown;
    } cases[] = {
        {QStringLiteral("123456"), "123 456"},
        {QStringLiteral("1234567"), "1 234 567"},
        {QStringLiteral("12345678"), "12 345 678"},
        {QStringLiteral("123456789"), "123 456 789"},
        {QStringLiteral("1234567890"), "1 234 567 890"},
        {QStringLiteral("12345678901"), "12 345 678 901"},
        {QStringLiteral("123456789012"), "123 456 789 012"},
        {QString(), ""},
        {std::nullopt, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_id(c.id), QString::fromLatin1(c.shown));
    }
}

TEST(RustDeskId, FormatCountsCharactersOutsideTheBasicPlaneAsOne)
{
    // U+1D7CE..U+1D7D7 are mathematical bold digits: two UTF-16 units each.
    const auto text = [](const char32_t *ucs4) { return QString::fromUcs4(ucs4); };
    const struct
    {
        QString id;
        QString shown;
    } cases[] = {
        {text(U"\U0001D7CF\U0001D7D0\U0001D7D1\U0001D7D2"),
         text(U"\U0001D7CF \U0001D7D0\U0001D7D1\U0001D7D2")},
        {text(U"12\U0001F600456"), text(U"12\U0001F600 456")},
        {text(U"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"),
         text(U"\U0001F600\U0001F600\U0001F600 \U0001F600\U0001F600\U0001F600")},
        // A lone half of a pair is still one character, kept as it is.
        {QString(QChar(0xD800)) + QStringLiteral("1234"),
         QString(QChar(0xD800)) + QStringLiteral("1 234")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_id(c.id), c.shown);
    }
}

TEST(RustDeskPassword, DrawnFromTheAlphabetOnly)
{
    const QString alphabet = QString::fromLatin1(PASSWORD_ALPHABET);
    // The 62 ASCII letters and digits less the seven look-alikes checked below leave 55. Adding or
    // dropping a character in the alphabet means changing this number too.
    EXPECT_EQ(alphabet.size(), 55);
    for (const QChar c : QStringLiteral("ilIoO01")) {
        EXPECT_FALSE(alphabet.contains(c)) << c.toLatin1();
    }
    // 200 passwords of 8 make 1600 characters, about 29 for each of the 55 in the alphabet if the
    // draw is even. That is enough for the spread check below not to hang on luck.
    QString many;
    for (int i = 0; i < 200; ++i) {
        const QString p = generate_password();
        // The default length is 8, which the call without an argument relies on.
        ASSERT_EQ(p.size(), 8);
        many += p;
    }
    for (const QChar c : many) {
        ASSERT_TRUE(alphabet.contains(c)) << c.toLatin1();
    }
    // The set drops repeats, so this counts distinct characters. At least 46 of the 55 must turn
    // up, which catches a draw stuck in one part of the alphabet.
    EXPECT_GT(QSet<QChar>(many.begin(), many.end()).size(), 45) << "all of the alphabet is used";
    // A length of zero or below gives an empty password instead of an error.
    EXPECT_EQ(generate_password(0), QString());
    EXPECT_EQ(generate_password(-3), QString());
}

namespace {

// Gives each test its own temporary tree that stands in for the real installation folders, and a
// process runner that records calls instead of starting programs. Tests that need the scripts to
// run for real make a SystemProcesses of their own.
class ClientFolders : public ::testing::Test
{
protected:
    // Makes the folder as well as naming it, so each call of places() puts back install folders
    // that a test has removed, but empty.
    QString dir(const QString &name) const
    {
        const QString path = root.filePath(name);
        QDir().mkpath(path);
        return path;
    }
    // The order of the lists is the order of search: folders first, each with both names, then the
    // extra paths. Without an argument there are no configuration files.
    ClientPlaces places(const QStringList &config_files = {}) const
    {
        ClientPlaces p;
        p.install_dirs = {dir(QStringLiteral("pf/Kemri_Support")),
                          dir(QStringLiteral("pf86/Kemri_Support")),
                          dir(QStringLiteral("pf/RustDesk"))};
        p.exe_names = {QStringLiteral("kemri_support.exe"), QStringLiteral("rustdesk.exe")};
        p.extra_exes = {root.filePath(QStringLiteral("usr/bin/rustdesk"))};
        p.config_files = config_files;
        return p;
    }
    // Writing to the same path again replaces the script, which is how a test changes the
    // behaviour of a client that is already installed.
    QString client(const QString &path, const QString &body = QStringLiteral("exit 0")) const
    {
        return write_script(root.filePath(path), body);
    }

    QTemporaryDir root;
    // Its list of calls grows through the whole test, so later checks look at the last call or
    // compare counts.
    SimulatedProcesses simulated;
};

} // namespace

TEST_F(ClientFolders, FindExeTriesTheCustomPathThenEachFolderAndNameInOrder)
{
    // Made from the last candidate to the first: each new file must win over all before it.
    const QStringList order = {
        QStringLiteral("usr/bin/rustdesk"),
        QStringLiteral("pf/RustDesk/rustdesk.exe"),
        QStringLiteral("pf/RustDesk/kemri_support.exe"),
        QStringLiteral("pf86/Kemri_Support/rustdesk.exe"),
        QStringLiteral("pf86/Kemri_Support/kemri_support.exe"),
        QStringLiteral("pf/Kemri_Support/rustdesk.exe"),
        QStringLiteral("pf/Kemri_Support/kemri_support.exe"),
    };
    // Built once, before any client exists: find_exe must look at the disk on every call, or the
    // loop below would keep getting the first answer.
    const RustDeskClient rd(places(), simulated);
    // The install folders exist by now, made by places(), but an empty folder is not a client.
    EXPECT_EQ(rd.find_exe(), std::nullopt);
    for (const QString &path : order) {
        QDir().mkpath(QFileInfo(root.filePath(path)).path());
        client(path);
        EXPECT_EQ(rd.find_exe(), root.filePath(path));
    }

    // The custom path counts only as an absolute path to a regular executable file.
    const QString custom = client(QStringLiteral("elsewhere/not_the_client.sh"));
    EXPECT_EQ(rd.find_exe(custom), custom) << "returned unchanged, whatever it is";
    QFile plain(root.filePath(QStringLiteral("plain.txt")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The last file made has the highest priority, so it is the answer whenever a custom path is
    // passed over.
    const QString winner = root.filePath(order.last());
    // In turn: a path that does not exist, a folder, a file without the executable bit, and a
    // relative path. Each must fall back to the normal search rather than give nothing.
    for (const QString &passed_over :
         {root.filePath(QStringLiteral("missing")), root.filePath(QStringLiteral("pf")),
          plain.fileName(), QStringLiteral("elsewhere/not_the_client.sh")}) {
        EXPECT_EQ(rd.find_exe(passed_over), winner) << passed_over.toStdString();
    }
}

TEST(RustDeskPlaces, TheWindowsVariablesJoinedWithSlashesThenTheLinuxPlaces)
{
    using km::test::ScopedEnv;
    // Held in optionals so that they can be set again halfway: emplace destroys the old ScopedEnv
    // before it makes the new one, so two for the same variable do not overlap.
    std::optional<ScopedEnv> pf, pf86, appdata, windir;
    // The trailing slash is deliberate: the joined path must be "/pf/Kemri_Support", without a
    // doubled slash.
    pf.emplace("ProgramFiles", QStringLiteral("/pf/"));
    pf86.emplace("ProgramFiles(x86)", QStringLiteral("/pf86"));
    appdata.emplace("APPDATA", QStringLiteral("/home/u/AppData"));
    windir.emplace("WINDIR", QStringLiteral("/win"));
    const ScopedEnv config("XDG_CONFIG_HOME", QStringLiteral("/home/u/.cfg"));
    const ClientPlaces p = ClientPlaces::from_environment();
    EXPECT_EQ(p.install_dirs,
              (QStringList{QStringLiteral("/pf/Kemri_Support"),
                           QStringLiteral("/pf86/Kemri_Support"), QStringLiteral("/pf/RustDesk")}));
    EXPECT_EQ(p.exe_names,
              (QStringList{QStringLiteral("kemri_support.exe"), QStringLiteral("rustdesk.exe")}));
    EXPECT_EQ(p.extra_exes, (QStringList{QStringLiteral("/usr/bin/rustdesk"),
                                         QStringLiteral("/usr/local/bin/rustdesk"),
                                         QStringLiteral("/opt/rustdesk/rustdesk")}));
    EXPECT_EQ(
        p.config_files,
        (QStringList{
            QStringLiteral("/home/u/AppData/RustDesk/config/RustDesk.toml"),
            QStringLiteral(
                "/win/ServiceProfiles/LocalService/AppData/Roaming/RustDesk/config/RustDesk.toml"),
            QStringLiteral("/home/u/.cfg/rustdesk/RustDesk.toml")}));

    // Without the Windows variables the install folders move to /opt, the first configuration file
    // moves under XDG_CONFIG_HOME, and the entry built from WINDIR disappears, so three files
    // become two.
    pf.emplace("ProgramFiles", std::nullopt);
    pf86.emplace("ProgramFiles(x86)", std::nullopt);
    appdata.emplace("APPDATA", std::nullopt);
    windir.emplace("WINDIR", std::nullopt);
    const ClientPlaces d = ClientPlaces::from_environment();
    EXPECT_EQ(d.install_dirs,
              (QStringList{QStringLiteral("/opt/Kemri_Support"), QStringLiteral("/opt/RustDesk")}));
    EXPECT_EQ(d.config_files,
              (QStringList{QStringLiteral("/home/u/.cfg/RustDesk/config/RustDesk.toml"),
                           QStringLiteral("/home/u/.cfg/rustdesk/RustDesk.toml")}));
}

TEST_F(ClientFolders, TheIdComesFromTheClientElseFromTheConfigurationFiles)
{
    const QString file1 = root.filePath(QStringLiteral("cfg1/RustDesk.toml"));
    const QString file2 = root.filePath(QStringLiteral("cfg2/RustDesk.toml"));
    QDir().mkpath(QFileInfo(file1).path());
    QDir().mkpath(QFileInfo(file2).path());
    // Truncate makes each call replace the whole file. A failed ASSERT here leaves just the
    // lambda, not the test.
    const auto write = [](const QString &path, const QByteArray &text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    // A real runner, because this part depends on what the scripts print.
    SystemProcesses processes(ElevationSetup{true, QString(), 1000});
    const RustDeskClient rd(places({file1, file2}), processes);

    // No client, file 1 missing: file 2's id line.
    write(file2, "  id='222 333 444'\n");
    // Indentation, quotes and the blanks inside the number are all accepted.
    EXPECT_EQ(rd.get_rustdesk_id(), QStringLiteral("222333444"));

    // In a file: only the key id in lower case counts; a line without an ID is skipped.
    write(file1, "ID = 111111111\nidentity = 111111112\nid = none\nrendezvous = 1\n"
                 "id = \"555\xff"
                 "666777\"\n");
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and would swallow the 666777.
    EXPECT_EQ(rd.get_rustdesk_id(), QStringLiteral("555666777")) << "undecodable bytes dropped";
    write(file1, "ID = 111111111\n[options]\n");
    EXPECT_EQ(rd.get_rustdesk_id(), QStringLiteral("222333444")) << "on to file 2";

    // A client that answers wins over the files; one that prints no ID leads to them.
    const QString exe = client(QStringLiteral("pf/RustDesk/rustdesk.exe"),
                               QStringLiteral("[ \"$1\" = --get-id ] && echo ' 987 654 321 '"));
    // The script answers only when its first argument is --get-id, so this also checks the
    // argument. Its output is cleaned like any other text: ' 987 654 321 ' gives 987654321.
    EXPECT_EQ(rd.get_rustdesk_id(), QStringLiteral("987654321"));
    // This script still exits with 0, so it is the lack of an ID in its output that sends the
    // search to the files.
    client(QStringLiteral("pf/RustDesk/rustdesk.exe"), QStringLiteral("echo no id here >&2"));
    EXPECT_EQ(rd.get_rustdesk_id(), QStringLiteral("222333444"));
    EXPECT_EQ(rd.get_rustdesk_id(exe), QStringLiteral("222333444"));

    // A client that hangs past the query's time-out: the files (simulated, not waited for).
    simulated.captured_answer = {true, true, QByteArray("123456789")};
    // The simulated answer carries a well-formed ID along with the time-out. Getting the file's ID
    // shows that output from a timed-out client is not used.
    const RustDeskClient hanging(places({file2}), simulated);
    EXPECT_EQ(hanging.get_rustdesk_id(), QStringLiteral("222333444"));
    // An ASSERT, since the next lines index the first call.
    ASSERT_EQ(simulated.calls().size(), 1);
    EXPECT_EQ(simulated.calls()[0].arguments, QStringList{QStringLiteral("--get-id")});
    EXPECT_EQ(simulated.calls()[0].timeout_ms, ID_QUERY_TIMEOUT_MS);

    write(file2, "");
    // With the file empty as well there is no ID at all; the timed-out output is not used even as
    // a last resort.
    EXPECT_EQ(hanging.get_rustdesk_id(), std::nullopt);
}

TEST_F(ClientFolders, TheIdQueryKillsAClientThatHangsOrIsCancelled)
{
    SystemProcesses processes(ElevationSetup{true, QString(), 1000});
    const QString pid_file = root.filePath(QStringLiteral("pid"));
    // exec keeps the shell's process number, so the number written to the file is that of the
    // sleep itself, the process that has to be gone afterwards.
    const QString exe = client(QStringLiteral("hangs"),
                               QStringLiteral("echo $$ > '%1'; exec sleep 60").arg(pid_file));
    // The 2000 ms must be long enough for the script to write its number and far shorter than its
    // 60-second sleep.
    const auto run = processes.run_captured(exe, {QStringLiteral("--get-id")}, 2000, nullptr);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
    const pid_t pid = pid_t(km::test::read_text(pid_file).trimmed().toInt());
    // An empty or unreadable file gives 0, and kill(0, 0) would ask about the test's own process
    // group and mislead the next check.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just asks whether the process exists. A killed child that nobody
    // has waited for still exists, so a failure here proves both steps.
    EXPECT_NE(::kill(pid, 0), 0) << "killed and waited for";

    // Set before the run starts. A cancelled run is reported through the same timed_out flag, so a
    // caller cannot tell the two apart by it.
    std::atomic<bool> cancel{true};
    const auto cancelled = processes.run_captured(exe, {}, 30000, &cancel);
    EXPECT_TRUE(cancelled.timed_out);
}

TEST_F(ClientFolders, SetPasswordOutcomes)
{
    const QString args_file = root.filePath(QStringLiteral("args"));
    // Writes one argument per line, so the file shows where each argument ends, and overwrites
    // what an earlier run left.
    const QString record = QStringLiteral("printf '%s\\n' \"$@\" > '%1'; ").arg(args_file);
    const QString exe =
        client(QStringLiteral("pf/RustDesk/rustdesk.exe"), record + QStringLiteral("exit 0"));
    SystemProcesses as_admin(ElevationSetup{true, QString(), 5000});
    const RustDeskClient rd(places(), as_admin);

    // Success: the client got "--password" and the password as two arguments.
    EXPECT_EQ(rd.set_password(QStringLiteral("abcDEF23")), SetPasswordResult(true, QString()));
    EXPECT_EQ(km::test::read_text(args_file), QStringLiteral("--password\nabcDEF23\n"));

    client(QStringLiteral("pf/RustDesk/rustdesk.exe"), record + QStringLiteral("exit 1"));
    // The exit code becomes part of the text shown to the user.
    EXPECT_EQ(rd.set_password(QStringLiteral("x")),
              SetPasswordResult(false, QStringLiteral("программа вернула код 1")));

    // Through pkexec when the user is no administrator: the prompt's refusal, and a run.
    const QString pkexec_refuses =
        client(QStringLiteral("pkexec_refuses"), QStringLiteral("exit 126"));
    SystemProcesses refused(ElevationSetup{false, pkexec_refuses, 5000});
    const auto no = RustDeskClient(places(), refused).set_password(QStringLiteral("x"));
    EXPECT_FALSE(no.first);
    EXPECT_TRUE(no.second.startsWith(QStringLiteral("не удалось задать пароль (")))
        << no.second.toStdString();
    EXPECT_TRUE(no.second.contains(QStringLiteral("126")));
    // Runs the command it is given, so the client script really starts and records what came
    // through the extra step.
    const QString pkexec_runs =
        client(QStringLiteral("pkexec_runs"), QStringLiteral("exec \"$@\""));
    // The client was left exiting with 1 above; it must succeed again for this run to count as a
    // success.
    client(QStringLiteral("pf/RustDesk/rustdesk.exe"), record + QStringLiteral("exit 0"));
    SystemProcesses via_pkexec(ElevationSetup{false, pkexec_runs, 5000});
    EXPECT_EQ(RustDeskClient(places(), via_pkexec).set_password(QStringLiteral("pw2")),
              SetPasswordResult(true, QString()));
    EXPECT_EQ(km::test::read_text(args_file), QStringLiteral("--password\npw2\n"));

    // No way to elevate: the reason at once, the client not run.
    QFile::remove(args_file);
    SystemProcesses none(ElevationSetup{false, QString(), 5000});
    const auto cannot = RustDeskClient(places(), none).set_password(QStringLiteral("x"));
    EXPECT_FALSE(cannot.first);
    EXPECT_TRUE(cannot.second.startsWith(QStringLiteral("не удалось задать пароль (")));
    // The file was deleted just before this attempt, so its absence proves that the client was not
    // started.
    EXPECT_FALSE(QFile::exists(args_file));

    // A client still running when the wait ends counts as set and is left running.
    simulated.elevated_answer = {ElevatedRun::Outcome::StillRunning, 0, QString()};
    EXPECT_EQ(RustDeskClient(places(), simulated).set_password(QStringLiteral("x")),
              SetPasswordResult(true, QString()));
    EXPECT_EQ(simulated.calls().last().timeout_ms, PASSWORD_RUN_TIMEOUT_MS);
    const QString pid_file = root.filePath(QStringLiteral("pid"));
    const QString slow = client(QStringLiteral("slow"),
                                QStringLiteral("echo $$ > '%1'; exec sleep 20").arg(pid_file));
    // The 300 ms wait ends long before the script's 20-second sleep, so the real runner has to
    // report a program that is still running.
    const ElevatedRun still = as_admin.run_elevated(slow, {}, 300);
    EXPECT_EQ(still.outcome, ElevatedRun::Outcome::StillRunning);
    // The run can return before the shell has written its number, so the test waits for content,
    // not merely for the file to exist.
    ASSERT_TRUE(km::test::wait_until([&] { return QFile(pid_file).size() > 0; }, 20000));
    const pid_t pid = pid_t(km::test::read_text(pid_file).trimmed().toInt());
    // Also guards the SIGTERM below: sent to process 0 it would hit the test's own process group.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0) << "not killed";
    ::kill(pid, SIGTERM); // the test's own leftover

    // No client at all: no prompt.
    QDir(root.filePath(QStringLiteral("pf"))).removeRecursively();
    // Earlier steps have already recorded calls, so the check is that the count stays the same,
    // not that it is zero.
    const int calls = int(simulated.calls().size());
    // places() makes the folders again, but without the client script, and the extra path was
    // never created in this test, so the search finds nothing.
    EXPECT_EQ(RustDeskClient(places(), simulated).set_password(QStringLiteral("x")),
              SetPasswordResult(false, QStringLiteral("программа техподдержки не установлена")));
    EXPECT_EQ(simulated.calls().size(), calls);
}
