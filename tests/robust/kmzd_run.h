#pragma once

// One run of the real kmzd for the robustness tests: its own virtual display, session folder
// and the test's data folder; the browser's posts, the hotkeys, the log, the program's echo of
// it on standard output, the virtual printer's documents and the boxes on the screen.

#include "tests/e2e/e2e_support.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace km::robust {

inline const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");
inline const QString PRINT_ERROR_TITLE = QStringLiteral("Ошибка печати");

// The browser page's body for one number.
QByteArray number_body(const QString &number);

// The status of one POST /print from source address 127.0.0.<source> (connect to close, raw
// sockets, so that tens of thousands of requests fit the local ports); 0 when there was no
// reply.
int post_number(const QString &number, int source = 1);

class KmzdTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Settings written before the start (the stamp of the current settings version included).
    void write_settings(const QList<QPair<QString, QVariant>> &values);
    // The virtual printers of the run, as the lines of virtual_printers.ini.
    void declare_printers(const QString &ini_text);

    // Starts the program; true once its main window is on the screen.
    bool start();
    // Presses the Start hotkey; true once listening has begun.
    bool start_listening();
    // Answers every box of that title with Enter; true once none is left.
    bool dismiss(const QString &title);
    // Closes the window as the title bar's X does; true when the program ended with code 0.
    bool close();

    qint64 pid() const { return program_.processId(); }
    bool new_display();
    bool start_once();
    QString output() const;           // the program's standard output so far
    QStringList log_messages() const; // the day's log, without the times
    // The documents the printer wrote, oldest first (their manifests).
    QList<QJsonObject> documents(const QString &printer) const;
    int document_count(const QString &printer) const;
    // The numbers on the documents' pages, one entry per page.
    QStringList printed_numbers(const QString &printer) const;
    bool box_shown(const QString &title) const;
    double resident_mb() const;

    std::unique_ptr<test::VirtualDisplay> display_;
    QTemporaryDir runtime_;
    QProcess program_;
    QString stdout_path_;
};

} // namespace km::robust
