#include "support/crypto_library.h"

#include "platform/library_function.h"

#include <QString>

#include <stdexcept>

namespace km::crypto {

namespace {

template<typename Fn> Fn *resolve(void *handle, const char *soname, const char *name)
{
    Fn *function = platform::library_function<Fn>(handle, name);
    if (!function) {
        throw std::runtime_error(QStringLiteral("в библиотеке OpenSSL (%1) нет функции %2")
                                     .arg(QString::fromLocal8Bit(soname), QString::fromLatin1(name))
                                     .toStdString());
    }
    return function;
}

} // namespace

Library open_library(const char *soname)
{
    // Never closed: libcrypto keeps per-thread and global state, and other code in the process
    // may use the same copy of it.
    QString reason;
    void *handle = platform::open_library(soname, &reason);
    if (!handle) {
        throw std::runtime_error(QStringLiteral("библиотека OpenSSL (%1) не загружена: %2")
                                     .arg(QString::fromLocal8Bit(soname), reason)
                                     .toStdString());
    }
    Library loaded;
    try {
#define KM_CRYPTO_RESOLVE(name) loaded.name = resolve<decltype(::name)>(handle, soname, #name);
        KM_CRYPTO_FUNCTIONS(KM_CRYPTO_RESOLVE)
#undef KM_CRYPTO_RESOLVE
    } catch (...) {
        platform::close_library(handle);
        throw;
    }
    return loaded;
}

const Library &library()
{
    static const Library loaded = open_library(LIBRARY);
    return loaded;
}

} // namespace km::crypto
