/*
 * Signs test data with the private key whose path is compiled in as KM_TEST_UPDATE_KEY. The key
 * file is read again on each call to sign_update, and a failure is recorded as non-fatal and
 * answered with an empty array, so the calling test runs on.
 */
#include "tests/support/update_signing.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>

namespace km::test {

bool have_test_update_key()
{
    return !QByteArray(KM_TEST_UPDATE_KEY).isEmpty();
}

QByteArray sign_update(const QByteArray &data)
{
    QFile file(QStringLiteral(KM_TEST_UPDATE_KEY));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no test update key at '" << KM_TEST_UPDATE_KEY << "'";
        return {};
    }
    const QByteArray pem = file.readAll();
    // The memory BIO reads straight from pem's buffer without copying it, so pem must stay alive
    // and unchanged until the key is parsed.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    QByteArray sig(64, '\0');
    size_t length = size_t(sig.size());
    // Ed25519 takes no separate digest, hence the null digest argument. The && chain stops before
    // a null key or context is used.
    const bool ok =
        key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &length,
                          reinterpret_cast<const unsigned char *>(data.constData()),
                          size_t(data.size()))
               == 1
        && length == 64;
    if (!ok) {
        ADD_FAILURE() << "the test update key does not sign";
        return {};
    }
    return sig;
}

} // namespace km::test
