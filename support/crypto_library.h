#pragma once

// The few libcrypto functions the updater's signature check calls, opened at run time on the
// first check rather than with the program: loading libcrypto at start costs over a megabyte
// of resident memory for a check that runs only after an update has been downloaded.
//
// The functions are kept as pointers in a table, not defined under OpenSSL's own names: other
// code in the same process may load the real libcrypto, and an executable defining its names
// would take over the library's calls to itself. The OpenSSL headers still give every type.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace km::crypto {

// The soname the library's Debian package (libssl3) ships.
inline constexpr const char *LIBRARY = "libcrypto.so.3";

#define KM_CRYPTO_FUNCTIONS(X)                                                                     \
    X(BIO_free)                                                                                    \
    X(BIO_new_mem_buf)                                                                             \
    X(EVP_DigestVerify)                                                                            \
    X(EVP_DigestVerifyInit)                                                                        \
    X(EVP_MD_CTX_free)                                                                             \
    X(EVP_MD_CTX_new)                                                                              \
    X(EVP_PKEY_free)                                                                               \
    X(EVP_PKEY_get_id)                                                                             \
    X(PEM_read_bio_PUBKEY)

struct Library
{
#define KM_CRYPTO_POINTER(name) decltype(&::name) name = nullptr;
    KM_CRYPTO_FUNCTIONS(KM_CRYPTO_POINTER)
#undef KM_CRYPTO_POINTER
};

// Opens `soname` and resolves every function at once. Throws std::runtime_error with a
// message for the user when the library cannot be opened or lacks a function.
Library open_library(const char *soname);

// libcrypto, opened on the first call and kept for the rest of the run; thread-safe. A failed
// load throws as open_library() does and is tried again on the next call.
const Library &library();

} // namespace km::crypto
