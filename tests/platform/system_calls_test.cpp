// The platform's wrappers of single system calls. The updater's file operations: nothing is
// followed through a link, a folder others may enter is not private, a new file is made only
// where nothing is, and what was written is what the mapping reads. A thread's name; a write
// to a pipe nobody reads.

#include "platform/broken_pipes.h"
#include "platform/private_files.h"
#include "platform/thread_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using km::platform::PrivateFile;
using km::platform::PrivateFileError;

TEST(PrivateFiles, AFolderIsPrivateOnlyWhenOursClosedToOthersAndNoLink)
{
    QTemporaryDir temp;
    const QString own = temp.filePath(QStringLiteral("own"));
    km::platform::make_private_folder(own);
    km::platform::make_private_folder(own); // there already: left as it is
    EXPECT_EQ(QFile::permissions(own), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                           | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    EXPECT_TRUE(km::platform::is_private_folder(own));

    const QString open = temp.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkdir(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    const QString link = temp.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(own, link));
    const QString file = temp.filePath(QStringLiteral("file"));
    PrivateFile::create_new(file).close();
    for (const QString &path : {open, link, file, temp.filePath(QStringLiteral("missing"))}) {
        EXPECT_FALSE(km::platform::is_private_folder(path)) << path.toStdString();
    }
    try {
        km::platform::make_private_folder(temp.filePath(QStringLiteral("missing/below")));
        ADD_FAILURE() << "made";
    } catch (const PrivateFileError &e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

TEST(PrivateFiles, ANewFileIsMadeOnlyWhereNothingIsAndALinkIsNeverOpened)
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("installer"));
    const QByteArray bytes = QByteArray(100000, 'k') + "end";
    {
        PrivateFile file = PrivateFile::create_new(path);
        file.write(bytes);
        file.close();
        EXPECT_FALSE(file.is_open());
    }
    EXPECT_EQ(QFile::permissions(path) & (QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther),
              QFile::ExeOwner);
    const PrivateFile read = PrivateFile::open_existing(path);
    ASSERT_EQ(read.regular_file_size(), bytes.size());
    const km::platform::FileMapping mapping = read.map(bytes.size());
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(mapping.data()), int(mapping.size())),
              bytes);

    const QString link = temp.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(path, link));
    const struct
    {
        const char *name;
        std::function<void()> call;
        int code;
    } refused[] = {
        {"create over a file", [&] { PrivateFile::create_new(path); }, EEXIST},
        {"create over a link", [&] { PrivateFile::create_new(link); }, EEXIST},
        {"open a link", [&] { PrivateFile::open_existing(link); }, ELOOP},
        {"open a missing file",
         [&] { PrivateFile::open_existing(temp.filePath(QStringLiteral("none"))); }, ENOENT},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "done";
        } catch (const PrivateFileError &e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
    // A folder is no regular file.
    EXPECT_EQ(PrivateFile::open_existing(temp.path()).regular_file_size(), -1);

    km::platform::remove_file(link); // the link goes, its target stays
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    km::platform::remove_file(link); // missing: no error
}

TEST(ThreadName, TheSystemShowsTheNameCutTo15Bytes)
{
    const struct
    {
        const char *given;
        const char *shown;
    } cases[] = {{"ReplySender", "ReplySender"}, {"AVeryLongThreadName", "AVeryLongThread"}};
    for (const auto &c : cases) {
        char shown[32] = {};
        std::thread([&] {
            km::platform::name_current_thread(c.given);
            ::pthread_getname_np(::pthread_self(), shown, sizeof shown);
        }).join();
        EXPECT_STREQ(shown, c.shown);
    }
}

TEST(BrokenPipes, AWriteNobodyReadsFailsAndTheProcessGoesOn)
{
    km::platform::survive_broken_pipes();
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    errno = 0;
    EXPECT_EQ(::write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

} // namespace
