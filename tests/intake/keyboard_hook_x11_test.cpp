// The X11 backend for real: a private Xvfb server, xdotool typing into it as a scanner
// would, and the hook recording the keys through the RECORD extension.

#include "intake/global_keyboard_hook.h"
#include "platform/x11_keyboard_hook.h"
#include "tests/intake/intake_test_helpers.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <memory>

namespace {

using km::test::wait_until;

// Counts live registrations, so the test types only once the recording runs.
class CountingFacility final : public km::platform::KeyboardHookFacility
{
public:
    explicit CountingFacility(std::shared_ptr<km::platform::KeyboardHookFacility> inner)
        : inner_(std::move(inner))
    {
    }
    km::platform::HookHandle add_hook(km::platform::KeyCallback callback) override
    {
        const km::platform::HookHandle handle = inner_->add_hook(std::move(callback));
        ++live;
        return handle;
    }
    void remove_hook(km::platform::HookHandle handle) override
    {
        inner_->remove_hook(handle);
        --live;
    }
    bool caps_lock_on() override { return inner_->caps_lock_on(); }

    std::atomic<int> live{0};

private:
    std::shared_ptr<km::platform::KeyboardHookFacility> inner_;
};

class XvfbServer
{
public:
    ~XvfbServer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(5000);
        }
    }

    // Starts Xvfb on a free display; returns its name (":N") or an empty text.
    QString start()
    {
        // -displayfd 1: the server picks a free display and writes its number to stdout.
        process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("640x480x24")});
        if (!process_.waitForStarted(5000)) {
            return QString();
        }
        QByteArray number;
        while (!number.contains('\n')) {
            if (!process_.waitForReadyRead(10000)) {
                return QString();
            }
            number += process_.readAllStandardOutput();
        }
        return QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    }

private:
    QProcess process_;
};

bool run_tool(const QString &program, const QString &display, const QStringList &arguments)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(env);
    tool.start(program, arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

struct X11Case
{
    const char *layout;
    bool caps_lock;
    const char *typed; // UTF-8, typed by xdotool key by key, then Enter
    const char *signal;
};

TEST(KeyboardHookX11, TypedServiceCodesReachHook)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    XvfbServer server;
    const QString display = server.start();
    ASSERT_FALSE(display.isEmpty());

    auto facility = std::make_shared<CountingFacility>(
        std::make_shared<km::platform::X11KeyboardHook>(display));
    km::GlobalKeyboardHook hook(facility);
    std::mutex mutex;
    QStringList seen;
    QObject context;
    const auto record = [&](const QString &what) {
        const std::lock_guard<std::mutex> guard(mutex);
        seen.append(what);
    };
    QObject::connect(
        &hook, &km::GlobalKeyboardHook::pvz_code_scanned, &context,
        [&] { record(QStringLiteral("pvz")); }, Qt::DirectConnection);
    QObject::connect(
        &hook, &km::GlobalKeyboardHook::surplus_code_scanned, &context,
        [&] { record(QStringLiteral("surplus")); }, Qt::DirectConnection);
    QObject::connect(
        &hook, &km::GlobalKeyboardHook::supplier_code_scanned, &context,
        [&] { record(QStringLiteral("supplier")); }, Qt::DirectConnection);
    QObject::connect(
        &hook, &km::GlobalKeyboardHook::invalid_code_scanned, &context,
        [&](const QString &code) { record(QStringLiteral("invalid:") + code); },
        Qt::DirectConnection);
    const auto seen_now = [&] {
        const std::lock_guard<std::mutex> guard(mutex);
        return seen;
    };
    hook.start();
    ASSERT_TRUE(wait_until([&] { return facility->live == 1 || hook.isFinished(); }));
    ASSERT_EQ(facility->live, 1) << km::test::todays_log().toStdString();

    const X11Case cases[] = {
        {"us", false, "PvzGoods", "pvz"},
        {"us", true, "ExcessGoods", "surplus"},
        // Under the Russian layout the scanner's keys type Cyrillic letters.
        {"ru", false, "ЫуддукыПщщвы", "supplier"},
    };
    const bool have_setxkbmap =
        !QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty();
    for (const X11Case &c : cases) {
        SCOPED_TRACE(c.signal);
        if (QLatin1String(c.layout) != QLatin1String("us") && !have_setxkbmap) {
            continue;
        }
        ASSERT_TRUE(have_setxkbmap ? run_tool(QStringLiteral("setxkbmap"), display,
                                              {QStringLiteral("-layout"), QLatin1String(c.layout)})
                                   : true);
        if (c.caps_lock) {
            ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), display,
                                 {QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
            ASSERT_TRUE(wait_until([&] { return facility->caps_lock_on(); }));
        }
        const int before = seen_now().size();
        ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), display,
                             {QStringLiteral("type"), QStringLiteral("--delay"),
                              QStringLiteral("20"), QString::fromUtf8(c.typed)}));
        ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), display,
                             {QStringLiteral("key"), QStringLiteral("Return")}));
        EXPECT_TRUE(wait_until([&] { return seen_now().size() > before; }));
        EXPECT_EQ(seen_now().mid(before), QStringList{QLatin1String(c.signal)});
        if (c.caps_lock) {
            ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), display,
                                 {QStringLiteral("key"), QStringLiteral("Caps_Lock")}));
            ASSERT_TRUE(wait_until([&] { return !facility->caps_lock_on(); }));
        }
    }

    hook.stop();
    EXPECT_EQ(facility->live, 0);
    EXPECT_TRUE(
        km::test::todays_log().contains(QStringLiteral("KEYBOARD_HOOK: Распознан код для ПВЗ.")));
}

} // namespace
