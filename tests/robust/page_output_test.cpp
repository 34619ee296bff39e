// The virtual printer's pages under a full disk and a killed program: every page under its
// final name is whole, every manifest names only pages that exist, and a document that could
// not be written is a print error, never a printed label.

#include "tests/robust/kmzd_run.h"

#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/mount.h>

namespace km::robust {
namespace {

// What a printer's folder holds, judged as a person opening it would.
struct FolderCheck
{
    int documents = 0;
    int pages = 0;
    QStringList faults; // cut or empty files, manifests naming missing pages
};

FolderCheck check_folder(const QString &path)
{
    FolderCheck out;
    const QDir folder(path);
    for (const QString &name : folder.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        QImage image;
        // A whole PNG ends with its IEND chunk (the name and its 4-byte checksum).
        if (bytes.mid(bytes.size() - 8, 4) != "IEND" || !image.loadFromData(bytes, "PNG")) {
            out.faults << QStringLiteral("page %1 cannot be read").arg(name);
        }
        ++out.pages;
    }
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QJsonParseError error{};
        const QJsonDocument doc =
            QJsonDocument::fromJson(test::read_text(folder.filePath(name)).toUtf8(), &error);
        const QJsonArray pages = doc.object().value(QStringLiteral("pages")).toArray();
        if (error.error != QJsonParseError::NoError || pages.isEmpty()) {
            out.faults << QStringLiteral("manifest %1 is cut or empty").arg(name);
            continue;
        }
        for (const QJsonValue page : pages) {
            const QString file = page.toObject().value(QStringLiteral("file")).toString();
            if (!QFileInfo::exists(folder.filePath(file))) {
                out.faults << QStringLiteral("manifest %1 names missing %2").arg(name, file);
            }
        }
        ++out.documents;
    }
    return out;
}

class PageOutput : public KmzdTest
{
protected:
    void TearDown() override
    {
        KmzdTest::TearDown();
        if (!mounted_.isEmpty()) {
            ::umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
        }
    }

    // A tmpfs of `bytes` on the folder; false where the machine does not allow the mount.
    bool mount_small_disk(const QString &folder, int bytes)
    {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData())
            != 0) {
            return false;
        }
        mounted_ = folder;
        return true;
    }

    QString mounted_;
};

const QString PRINTER = QStringLiteral("Label Printer");

// 30 browser numbers onto a 64 KB disk: the first few documents fit, the rest cannot be
// written. Each number ends as a whole document or as a print error, never as a broken file
// counted as printed.
TEST_F(PageOutput, FullDiskIsAPrintErrorAndLeavesNoBrokenFile)
{
    const QString folder = test::data_file(QStringLiteral("printed/") + PRINTER);
    if (!mount_small_disk(folder, 64 * 1024)) {
        KM_SKIP_OR_FAIL_UNDER_CI("cannot mount a tmpfs here");
    }
    declare_printers(QStringLiteral("[p]\nname=%1\n").arg(PRINTER));
    write_settings({{QStringLiteral("printer"), PRINTER},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();

    constexpr int posts = 30;
    for (int i = 1; i <= posts; ++i) {
        ASSERT_EQ(post_number(QString::number(i)), 200);
    }
    const auto errors = [&] { return log_messages().filter(QStringLiteral("[PRINT ERROR] ")); };
    ASSERT_TRUE(e2e::wait_until([&] { return document_count(PRINTER) + errors().size() >= posts; }))
        << document_count(PRINTER) << " documents, " << errors().size() << " errors";

    const FolderCheck check = check_folder(folder);
    EXPECT_TRUE(check.faults.isEmpty()) << check.faults.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(check.documents + errors().size(), posts);
    EXPECT_EQ(check.pages, check.documents) << "a page of a failed document was left behind";
    EXPECT_GT(check.documents, 0);
    ASSERT_GT(errors().size(), 0);
    for (const QString &line : errors()) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("[PRINT ERROR] Ошибка печати: ")))
            << line.toStdString();
    }
    EXPECT_TRUE(output().contains(QStringLiteral("[PRINT ERROR] Ошибка печати: ")));
    EXPECT_TRUE(e2e::wait_until([&] { return box_shown(PRINT_ERROR_TITLE); }));
    EXPECT_TRUE(dismiss(PRINT_ERROR_TITLE));
    EXPECT_TRUE(close());
}

// kill -9 at a different moment of a stream of posts, 30 times: the folder never holds a cut
// page or a manifest that names a page that is not there.
TEST_F(PageOutput, KilledWhilePrintingLeavesOnlyWholeFiles)
{
    declare_printers(QStringLiteral("[p]\nname=%1\n").arg(PRINTER));
    write_settings({{QStringLiteral("printer"), PRINTER},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    const QString folder = test::data_file(QStringLiteral("printed/") + PRINTER);
    constexpr int rounds = 30;
    int documents_before = 0;
    for (int round = 0; round < rounds; ++round) {
        // Thirty starts on a busy shared machine: a display that went away is replaced once.
        const bool started = start() || (new_display() && start());
        ASSERT_TRUE(started) << "round " << round;
        ASSERT_TRUE(start_listening()) << "round " << round;
        std::atomic<bool> posting{true};
        std::thread poster([&] {
            for (int n = 1; posting.load(); ++n) {
                post_number(QString::number(round * 100000 + n));
            }
        });
        // A few more documents every round, so that the kill lands at a different point of
        // the writing each time.
        const int target = documents_before + 3 + round % 7;
        const bool reached = e2e::wait_until([&] { return document_count(PRINTER) >= target; });
        ::kill(static_cast<pid_t>(pid()), SIGKILL);
        program_.waitForFinished();
        posting = false;
        poster.join();
        ASSERT_TRUE(reached) << "round " << round << ": the program printed nothing";
        documents_before = document_count(PRINTER);
    }
    const FolderCheck check = check_folder(folder);
    std::cout << "kill -9 rounds: " << rounds << ", documents: " << check.documents
              << ", pages: " << check.pages << ", faults: " << check.faults.size() << "\n";
    EXPECT_TRUE(check.faults.isEmpty()) << check.faults.join(QLatin1Char('\n')).toStdString();
    EXPECT_GE(check.documents, rounds * 3);
}

} // namespace
} // namespace km::robust
