#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace km::platform {

PrivateFileError::PrivateFileError(int code)
    : std::runtime_error(QString::fromLocal8Bit(std::strerror(code)).toStdString())
    , code_(code)
{
}

quint64 current_user_id()
{
    return ::geteuid();
}

bool folder_is_writable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

void make_private_folder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        throw PrivateFileError(errno);
    }
}

bool is_private_folder(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
           && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void remove_file(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        throw PrivateFileError(errno);
    }
}

FileMapping::FileMapping(const void *data, qint64 size)
    : data_(data)
    , size_(size)
{
}

FileMapping::~FileMapping()
{
    if (data_ != nullptr) {
        ::munmap(const_cast<void *>(data_), size_t(size_));
    }
}

FileMapping::FileMapping(FileMapping &&other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
{
}

FileMapping &FileMapping::operator=(FileMapping &&other) noexcept
{
    if (this != &other) {
        FileMapping gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PrivateFile PrivateFile::create_new(const QString &path)
{
    const int handle = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (handle < 0) {
        throw PrivateFileError(errno);
    }
    return PrivateFile(handle);
}

PrivateFile PrivateFile::open_existing(const QString &path)
{
    const int handle =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        throw PrivateFileError(errno);
    }
    return PrivateFile(handle);
}

PrivateFile::~PrivateFile()
{
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

PrivateFile::PrivateFile(PrivateFile &&other) noexcept
    : handle_(std::exchange(other.handle_, -1))
{
}

PrivateFile &PrivateFile::operator=(PrivateFile &&other) noexcept
{
    if (this != &other) {
        PrivateFile gone(std::move(*this));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

void PrivateFile::write(const QByteArray &bytes)
{
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t n = ::write(handle_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw PrivateFileError(errno);
        }
        done += n;
    }
}

void PrivateFile::close()
{
    const int handle = std::exchange(handle_, -1);
    if (handle >= 0 && ::close(handle) != 0) {
        throw PrivateFileError(errno);
    }
}

qint64 PrivateFile::regular_file_size() const
{
    struct stat st
    {
    };
    if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return st.st_size;
}

FileMapping PrivateFile::map(qint64 size) const
{
    void *data = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, handle_, 0);
    if (data == MAP_FAILED) {
        throw PrivateFileError(errno);
    }
    return FileMapping(data, size);
}

bool make_private_folders(const QString &path)
{
    const QString folder = QDir::cleanPath(path);
    if (QFileInfo(folder).isDir()) {
        return true;
    }
    QStringList missing;
    for (QString at = folder; !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at) {
            break;
        }
        at = parent;
    }
    for (const QString &each : missing) {
        const QByteArray name = QFile::encodeName(each);
        if (::mkdir(name.constData(), 0700) != 0) {
            if (errno == EEXIST) {
                continue; // made by another writer meanwhile, with its own mode
            }
            return false;
        }
        // The umask can take bits of the owner's too.
        ::chmod(name.constData(), 0700);
    }
    return QFileInfo(folder).isDir();
}

bool make_private(QFileDevice &file)
{
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void make_private_file(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

std::optional<unsigned> narrow_folder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::stat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 077) == 0) {
        return std::nullopt;
    }
    if (::chmod(name.constData(), 0700) != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

} // namespace km::platform
