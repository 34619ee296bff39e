// The shared main of every test executable: a QApplication on the offscreen platform, a pinned
// locale, the maker's server on a closed local port (a test that needs one starts its own
// fixture) and a fresh data folder per test.

#include "foundation/critical_error_box.h"

#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

namespace km::test {
void install_fresh_data_folder_listener();
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("LANG", "C.UTF-8");
    qputenv("LC_ALL", "C.UTF-8");
    // No test reaches the maker's real server (the banner's loads start by themselves): a test
    // that needs a server starts the local fixture and points the base at it. Children that
    // the tests start inherit this.
    if (qEnvironmentVariableIsEmpty("KEMRI_SERVER_BASE")) {
        qputenv("KEMRI_SERVER_BASE", "https://127.0.0.1:1");
    }
    // The network process lies beside kmzd, not beside the test programs; the programs the
    // tests start inherit this too.
    if (qEnvironmentVariableIsEmpty("KEMRI_TEST_NET_HELPER")) {
        qputenv("KEMRI_TEST_NET_HELPER", KM_NET_HELPER);
    }
    QLocale::setDefault(QLocale::c());
    QApplication app(argc, argv);
    // As in the program: the last-chance handler shows its critical box.
    km::install_critical_error_box();
    ::testing::InitGoogleTest(&argc, argv);
    km::test::install_fresh_data_folder_listener();
    return RUN_ALL_TESTS();
}
