#pragma once

// Signs update installers for the tests with the private half of the test key pair that the
// build made at configure time (never stored in the sources).

#include <QByteArray>

namespace km::test {

// Whether this build trusts the test key (not so when it was built with a release key).
bool have_test_update_key();

// The detached Ed25519 signature (64 bytes) of `data`; empty, with a test failure, when the
// key cannot be used.
QByteArray sign_update(const QByteArray &data);

} // namespace km::test
