#include "tests/robust/kmzd_run.h"

#include "tests/intake/loopback_client.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <iostream>

namespace km::robust {

namespace {

QString printer_folder(const QString &printer)
{
    return test::data_file(QStringLiteral("printed/") + printer);
}

} // namespace

QByteArray number_body(const QString &number)
{
    // Written by a JSON writer: a line break in the number travels escaped, as a page's
    // JSON.stringify sends it.
    return QJsonDocument(QJsonObject{{QStringLiteral("cell_number"), number},
                                     {QStringLiteral("barcode"), QStringLiteral("2041234567890")}})
        .toJson(QJsonDocument::Compact);
}

// Returns the HTTP status, or 0 when the reply is empty or does not start as expected.
int post_number(const QString &number, int source)
{
    const QByteArray body = number_body(number);
    // The length is counted in UTF-8 bytes, not characters; for the number 12 the body is 46
    // bytes.
    const QByteArray request = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:5556\r\n"
                               "Content-Type: application/json\r\nContent-Length: "
                               + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const QByteArray reply = test::exchange(5556, request, source);
    // The prefix is 9 characters long, so "HTTP/1.0 200 OK" gives "200".
    return reply.startsWith("HTTP/1.0 ") ? reply.mid(9, 3).toInt() : 0;
}

void KmzdTest::SetUp()
{
    KM_REQUIRE_PROGRAM("xdotool");
    KM_START_DISPLAY(display_, 1366, 768);
    ASSERT_TRUE(runtime_.isValid());
    // Tests write settings and printer files here before the program has run, so the folder must
    // exist by then.
    QDir().mkpath(test::data_folder());
    stdout_path_ = runtime_.filePath(QStringLiteral("stdout.txt"));
}

void KmzdTest::TearDown()
{
    // The display is null if SetUp() failed before starting it, and the window listing below needs
    // it.
    if (HasFailure() && display_) {
        // What the program said, for the failure's report.
        const QStringList lines = output().split(QLatin1Char('\n'));
        // The last 40 lines: of 100 it starts at 60, and with fewer than 40 the max() keeps the
        // start at 0.
        std::cerr << "--- the program's last output lines:\n"
                  << lines.mid(std::max<qsizetype>(0, lines.size() - 40))
                         .join(QLatin1Char('\n'))
                         .toStdString()
                  << "\n--- its error output:\n"
                  << test::read_text(runtime_.filePath(QStringLiteral("stderr.txt")))
                         .right(3000)
                         .toStdString()
                  << "\n--- windows: ";
        // The pattern "." matches any window with a name that is not empty.
        const auto names =
            e2e::run_tool(QStringLiteral("xdotool"),
                          {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral(".")},
                          display_->name());
        for (const QByteArray &id : names.value_or(QByteArray()).split('\n')) {
            const auto name = e2e::run_tool(
                QStringLiteral("xdotool"),
                {QStringLiteral("getwindowname"), QString::fromLatin1(id)}, display_->name());
            // Splitting at line ends leaves an empty last piece, which is not a window id.
            if (!id.isEmpty() && name) {
                std::cerr << "'" << name->trimmed().toStdString() << "' ";
            }
        }
        std::cerr << "\n";
    }
    // Still running if the test failed early or never closed it. Waiting after the kill makes sure
    // the process is gone before its folder and display are.
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished();
    }
}

void KmzdTest::write_settings(const QList<QPair<QString, QVariant>> &values)
{
    e2e::write_settings(test::data_file(QStringLiteral("settings.ini")), values);
}

void KmzdTest::declare_printers(const QString &ini_text)
{
    // WriteOnly truncates, so each call replaces the whole list of printers.
    QFile file(test::data_file(QStringLiteral("virtual_printers.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ini_text.toUtf8());
}

bool KmzdTest::new_display()
{
    // The old display is shut down before its replacement starts; if that fails, display_ stays
    // null.
    display_.reset();
    QString failure;
    display_ = test::VirtualDisplay::start(1366, 768, &failure);
    if (!display_) {
        ADD_FAILURE() << failure.toStdString();
    }
    return display_ != nullptr;
}

// Tries up to three times, but only when the program could not reach its display; any other
// failure is reported at once so that real start-up faults are not hidden.
bool KmzdTest::start()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once()) {
            return true;
        }
        // The error file is truncated at each launch, so this text comes from the latest attempt.
        const bool lost_display = test::read_text(runtime_.filePath(QStringLiteral("stderr.txt")))
                                      .contains(QStringLiteral("could not connect to display"));
        if (!lost_display || !new_display()) {
            return false;
        }
    }
    return false;
}

bool KmzdTest::start_once()
{
    program_.setProcessEnvironment(
        e2e::program_environment(display_->name(), test::programdata_root(), runtime_.path()));
    // To a file: tens of thousands of echoed log lines must never block the program.
    program_.setStandardOutputFile(stdout_path_);
    program_.setStandardErrorFile(runtime_.filePath(QStringLiteral("stderr.txt")));
    program_.start(QStringLiteral(KMZD_PATH), {});
    return e2e::wait_until([&] {
               return program_.state() == QProcess::NotRunning
                      || !e2e::find_windows(display_->name(), WINDOW_TITLE).isEmpty();
           })
           && program_.state() != QProcess::NotRunning;
}

bool KmzdTest::start_listening()
{
    // A program of another test run may still be giving the browser's port up.
    if (!e2e::wait_for_port_free(5556, 30000)) {
        return false;
    }
    // The hotkeys are registered once the window is built; their line is echoed.
    if (!e2e::wait_until([&] {
            return output().contains(QStringLiteral("Горячие клавиши зарегистрированы"));
        })) {
        return false;
    }
    // The key goes to the display and not to a chosen window, so it works through the registered
    // hotkey and would be lost if sent earlier.
    if (!e2e::run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("F4")},
                       display_->name())) {
        return false;
    }
    return e2e::wait_until(
        [&] { return output().contains(QStringLiteral("WEB_SERVER: Сервер запущен на порту")); });
}

// Closes every box with this title; true as well when there is none.
bool KmzdTest::dismiss(const QString &title)
{
    const QList<quint64> boxes = e2e::find_windows(display_->name(), title);
    for (const quint64 box : boxes) {
        // Return goes to whichever window has the focus, so each box must get it first.
        if (!e2e::focus_window(display_->name(), box)
            || !e2e::run_tool(QStringLiteral("xdotool"),
                              {QStringLiteral("key"), QStringLiteral("Return")},
                              display_->name())) {
            return false;
        }
    }
    return e2e::wait_until([&] { return !box_shown(title); });
}

bool KmzdTest::close()
{
    const QList<quint64> windows = e2e::find_windows(display_->name(), WINDOW_TITLE);
    if (windows.isEmpty() || !e2e::request_close(display_->name(), windows.first())) {
        return false;
    }
    // The exit code means something only after a normal exit, so the status is tested before it.
    return program_.waitForFinished(km::test::scaled_ms(30000))
           && program_.exitStatus() == QProcess::NormalExit && program_.exitCode() == 0;
}

QString KmzdTest::output() const
{
    return test::read_text(stdout_path_);
}

QStringList KmzdTest::log_messages() const
{
    const QString log = km::test::todays_log_path();
    QStringList out;
    const QStringList lines = test::read_text(log).split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        // In "[09:00:00.000] text" the closing bracket is at index 13 and the message starts at
        // 15. Further lines of an entry carry no such stamp and are dropped.
        if (line.startsWith(QLatin1Char('[')) && line.indexOf(QStringLiteral("] ")) == 13) {
            out << line.mid(15);
        }
    }
    return out;
}

// In file name order; a file that does not parse yields an empty object.
QList<QJsonObject> KmzdTest::documents(const QString &printer) const
{
    const QDir folder(printer_folder(printer));
    QList<QJsonObject> out;
    for (const QString &name :
         folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        out << QJsonDocument::fromJson(test::read_text(folder.filePath(name)).toUtf8()).object();
    }
    return out;
}

// Counts names without opening the files, which keeps repeated polling cheap.
int KmzdTest::document_count(const QString &printer) const
{
    return static_cast<int>(
        QDir(printer_folder(printer)).entryList({QStringLiteral("*.json")}, QDir::Files).size());
}

// One entry for each page, in document order; a page without texts gives an empty string.
QStringList KmzdTest::printed_numbers(const QString &printer) const
{
    QStringList out;
    for (const QJsonObject &document : documents(printer)) {
        for (const QJsonValue page : document.value(QStringLiteral("pages")).toArray()) {
            // The cell number is the page's largest text.
            QString number;
            // Below any real height, so even a text of height 0 is taken. On a tie the first text
            // stays.
            int height = -1;
            for (const QJsonValue op : page.toObject().value(QStringLiteral("texts")).toArray()) {
                // The sign is ignored: -40 beats 12.
                const int h = std::abs(op.toObject().value(QStringLiteral("height")).toInt());
                if (h > height) {
                    height = h;
                    number = op.toObject().value(QStringLiteral("text")).toString();
                }
            }
            out << number;
        }
    }
    return out;
}

bool KmzdTest::box_shown(const QString &title) const
{
    return !e2e::find_windows(display_->name(), title).isEmpty();
}

// Needs a running program, as the figure is looked up by its process id.
double KmzdTest::resident_mb() const
{
    return e2e::resident_mb(pid());
}

} // namespace km::robust
