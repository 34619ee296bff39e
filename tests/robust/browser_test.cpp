// The page's own browser against the real program: Debian's Chromium, headless, loads a page
// from an origin it treats as public, whose script posts a number to 127.0.0.1:5556. Such a
// page reaches the intake only with the loopback-network permission; denied, Chromium still
// opens a connection and leaves it silent, which must hold up no other caller.

#include "tests/e2e/chromium_driver.h"
#include "tests/robust/kmzd_run.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_time.h"

#include <QElapsedTimer>
#include <QFile>

#include <iostream>

namespace km::robust {
namespace {

const QByteArray PAGE = R"(<!doctype html><title>loading</title><script>
fetch('http://127.0.0.1:5556/print', {method: 'POST',
  headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({cell_number: '12-3', barcode: '2041234567890'})})
  .then(r => r.json()).then(j => { document.title = 'reply:' + j.status; })
  .catch(e => { document.title = 'failed:' + e; });
</script>)";

// The intake's limit for a whole request: a caller held up by the silent connection would
// wait that long.
constexpr int INTAKE_DEADLINE_MS = 5000;

const QString RECEIVED = QStringLiteral("WEB_SERVER: Получен номер '12-3', ШК: '2041234567890'");

// Connections to the intake's port in the kernel's table, established ones only (this test's
// network namespace or machine; no other program serves 5556 while it runs).
int established_to_intake()
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return -1;
    }
    int count = 0;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // local_address rem_address st: an established (01) socket of 127.0.0.1:5556 (15B4).
        if (f.size() > 3 && f[1].endsWith(":15B4") && f[3] == "01") {
            ++count;
        }
    }
    return count;
}

class PageBrowser : public KmzdTest
{
protected:
    void SetUp() override
    {
        if (e2e::chromium_path().isEmpty()) {
            KM_SKIP_OR_FAIL_UNDER_CI("chromium is not installed");
        }
        KmzdTest::SetUp();
    }

    // The page loaded in a fresh browser with the permission set so; the tab's final title.
    QString load_page(const QString &setting, std::unique_ptr<e2e::Chromium> &browser)
    {
        browser =
            e2e::Chromium::start(QStringLiteral("127.0.0.1:") + QString::number(page_.port()));
        if (!browser) {
            return QStringLiteral("no browser");
        }
        if (!browser->set_permission(QStringLiteral("loopback-network"), setting, page_.origin())
            || !browser->open(page_.origin() + QStringLiteral("/page.html"))) {
            return QStringLiteral("no page");
        }
        QString title;
        e2e::wait_until([&] {
            for (const QString &t : browser->page_titles()) {
                if (t.startsWith(QStringLiteral("reply:"))
                    || t.startsWith(QStringLiteral("failed:"))) {
                    title = t;
                }
            }
            return !title.isEmpty();
        });
        return title;
    }

    e2e::PageServer page_{PAGE};
};

TEST_F(PageBrowser, PostsWithThePermissionAndHoldsNobodyUpWithout)
{
    ASSERT_NE(page_.port(), 0);
    write_settings({{QStringLiteral("printer"), QStringLiteral("Virtual Label Printer")},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();

    std::unique_ptr<e2e::Chromium> granted;
    EXPECT_EQ(load_page(QStringLiteral("granted"), granted), QStringLiteral("reply:ok"));
    EXPECT_EQ(log_messages().count(RECEIVED), 1);
    EXPECT_TRUE(e2e::wait_until(
        [&] { return document_count(QStringLiteral("Virtual Label Printer")) == 1; }));
    granted.reset();

    std::unique_ptr<e2e::Chromium> denied;
    EXPECT_TRUE(load_page(QStringLiteral("denied"), denied).startsWith(QStringLiteral("failed:")));
    // Refused, the page's request still leaves a connection open and silent...
    EXPECT_TRUE(e2e::wait_until([] { return established_to_intake() >= 1; }));
    // ...which holds up no one: the next caller is answered long before its deadline.
    QElapsedTimer answered;
    answered.start();
    EXPECT_EQ(post_number(QStringLiteral("77")), 200);
    EXPECT_LT(answered.elapsed(), INTAKE_DEADLINE_MS / 2);
    RecordProperty("answered_after_denied_ms", static_cast<int>(answered.elapsed()));
    std::cout << "caller after the denied page answered in " << answered.nsecsElapsed() / 1000
              << " us" << std::endl;
    EXPECT_EQ(log_messages().count(RECEIVED), 1) << "nothing came from the refused page";
    EXPECT_TRUE(denied != nullptr);
    denied.reset();
    EXPECT_TRUE(close());
}

} // namespace
} // namespace km::robust
