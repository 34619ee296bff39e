#pragma once

// Helpers of the support and update tests: fake programs, message boxes answered as a person
// would, and lines of the day's log.

#include "tests/support/test_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <memory>

namespace km::test {

// Writes an executable shell script `body` at `path` (its folder made); returns the path.
inline QString write_script(const QString &path, const QString &body)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return path;
    }
    f.write("#!/bin/sh\n" + body.toUtf8() + "\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                     | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    return path;
}

// Message boxes seen while it lives: each modal QMessageBox is noted and answered with
// `answer` as soon as it shows.
class BoxAnswerer
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QString informative;
        QString object_name;
    };
    explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : poll_(std::make_unique<QTimer>())
    {
        QObject::connect(poll_.get(), &QTimer::timeout, [this, answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr || box->property("km_seen").toBool()) {
                return;
            }
            box->setProperty("km_seen", true);
            seen.push_back(
                {box->windowTitle(), box->text(), box->informativeText(), box->objectName()});
            QAbstractButton *button = box->button(answer);
            if (button == nullptr) {
                button = box->buttons().value(0);
            }
            QTimer::singleShot(0, button, [button] { button->click(); });
        });
        poll_->start(5);
    }
    std::vector<Seen> seen;

private:
    std::unique_ptr<QTimer> poll_;
};

// The messages of today's log (after the time stamp).
inline QStringList today_log_messages()
{
    QStringList out;
    for (const QString &line : todays_log().split(QStringLiteral("\r\n"))) {
        const int at = line.indexOf(QStringLiteral("] "));
        if (line.startsWith(QLatin1Char('[')) && at == 13) {
            out << line.mid(at + 2);
        }
    }
    return out;
}

} // namespace km::test
