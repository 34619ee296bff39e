#include "intake/global_keyboard_hook.h"
#include "platform/simulated_keyboard.h"
#include "tests/intake/intake_test_helpers.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace {

using km::GlobalKeyboardHook;
using km::platform::KeyboardLayout;
using km::platform::SimulatedKeyboard;
using km::test::todays_log;
using km::test::wait_until;

// Every signal of the hook as "name" or "name:argument", in the order emitted. Signals come
// from the keyboard's or the hook's thread, so the list has its own lock.
class SignalLog
{
public:
    explicit SignalLog(GlobalKeyboardHook &hook)
    {
        const auto with_text = [this](const char *name) {
            return [this, name](const QString &code) {
                add(QString::fromLatin1(name) + QLatin1Char(':') + code);
            };
        };
        const auto bare = [this](const char *name) {
            return [this, name] { add(QString::fromLatin1(name)); };
        };
        const auto direct = Qt::DirectConnection;
        QObject::connect(&hook, &GlobalKeyboardHook::product_code_scanned, &context_,
                         with_text("product"), direct);
        QObject::connect(&hook, &GlobalKeyboardHook::invalid_code_scanned, &context_,
                         with_text("invalid"), direct);
        QObject::connect(&hook, &GlobalKeyboardHook::box_code_scanned, &context_, with_text("box"),
                         direct);
        QObject::connect(&hook, &GlobalKeyboardHook::defect_code_scanned, &context_, bare("defect"),
                         direct);
        QObject::connect(&hook, &GlobalKeyboardHook::surplus_code_scanned, &context_,
                         bare("surplus"), direct);
        QObject::connect(&hook, &GlobalKeyboardHook::pvz_code_scanned, &context_, bare("pvz"),
                         direct);
        QObject::connect(&hook, &GlobalKeyboardHook::supplier_code_scanned, &context_,
                         bare("supplier"), direct);
    }

    QStringList entries() const
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }

private:
    void add(const QString &entry)
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        entries_.append(entry);
    }

    QObject context_;
    mutable std::mutex mutex_;
    QStringList entries_;
};

class KeyboardHookTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hook = std::make_unique<GlobalKeyboardHook>(keyboard, clock.function());
        signals_ = std::make_unique<SignalLog>(*hook);
        hook->start();
        ASSERT_TRUE(wait_until([this] { return keyboard->hook_count() == 1; }));
    }

    void TearDown() override { hook->stop(); }

    std::shared_ptr<SimulatedKeyboard> keyboard = std::make_shared<SimulatedKeyboard>();
    km::test::ManualMonotonicClock clock;
    std::unique_ptr<GlobalKeyboardHook> hook;
    std::unique_ptr<SignalLog> signals_;
};

struct ServiceCase
{
    const char *keys;
    const char *signal;
    const char *log_line;
};

// The scanner sends the same keys whatever the layout; the hook must know the code in both
// layouts and with Caps Lock on.
TEST_F(KeyboardHookTest, ServiceCodesInBothLayoutsAndUnderCapsLock)
{
    const ServiceCase cases[] = {
        {"defectGoodsMark", "defect", "KEYBOARD_HOOK: Распознан код БРАКА."},
        {"ExcessGoods", "surplus", "KEYBOARD_HOOK: Распознан код ИЗЛИШКА."},
        {"PvzGoods", "pvz", "KEYBOARD_HOOK: Распознан код для ПВЗ."},
        {"SellersGoods", "supplier", "KEYBOARD_HOOK: Распознан код ПОСТАВЩИКА."},
    };
    for (const KeyboardLayout layout : {KeyboardLayout::Latin, KeyboardLayout::Russian}) {
        for (const bool caps : {false, true}) {
            keyboard->set_layout(layout);
            keyboard->set_caps_lock(caps);
            for (const ServiceCase &c : cases) {
                SCOPED_TRACE(std::string(c.keys)
                             + (layout == KeyboardLayout::Russian ? " russian" : " latin")
                             + (caps ? " caps" : ""));
                const int before = signals_->entries().size();
                keyboard->type_keys(QString::fromLatin1(c.keys) + QLatin1Char('\n'));
                const QStringList after = signals_->entries().mid(before);
                EXPECT_EQ(after, QStringList{QString::fromLatin1(c.signal)});
            }
        }
    }
    const QString log = todays_log();
    for (const ServiceCase &c : cases) {
        EXPECT_EQ(log.count(QString::fromUtf8(c.log_line)), 4) << c.log_line;
    }
    EXPECT_FALSE(log.contains(QStringLiteral("таймаут")));
}

struct CodeCase
{
    KeyboardLayout layout;
    const char *keys; // as typed on a US keyboard, ended by Enter
    const char *expected;
};

TEST_F(KeyboardHookTest, ClassifiesCodes)
{
    const auto latin = KeyboardLayout::Latin;
    const auto russian = KeyboardLayout::Russian;
    const CodeCase cases[] = {
        // Exact and case-sensitive: another case or a trailing blank is invalid.
        {latin, "defectgoodsmark", "invalid:defectgoodsmark"},
        {latin, "PvzGoods ", "invalid:PvzGoods "},
        // Box codes, normalised over the whole code.
        {latin, "$1:x", "box:$1:x"},
        {russian, "$12:$", "box:$12:$"},
        {russian, "$7:abc", "box:$7:фис"},
        // Other codes that begin with "$" or ";" are ignored: no signal.
        {latin, "$123:", ""},
        {latin, ";ab", ""},
        {latin, "$", ""},
        // Product codes need "*" or "8" first and a Latin or Cyrillic letter somewhere.
        {latin, "*a1", "product:*a1"},
        {russian, "8;1", "product:8ж1"},
        {russian, "8`", "invalid:8ё"},
        {latin, "*123", "invalid:*123"},
        {latin, "a12", "invalid:a12"},
        // Enter alone: nothing.
        {latin, "", ""},
    };
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.keys);
        keyboard->set_layout(c.layout);
        const int before = signals_->entries().size();
        keyboard->type_keys(QString::fromLatin1(c.keys) + QLatin1Char('\n'));
        const QString expected = QString::fromUtf8(c.expected);
        EXPECT_EQ(signals_->entries().mid(before),
                  expected.isEmpty() ? QStringList() : QStringList{expected});
    }
    const QString log = todays_log();
    EXPECT_TRUE(log.contains(QStringLiteral("KEYBOARD_HOOK: Игнорирую системный код: '$123:'")));
    EXPECT_TRUE(log.contains(QStringLiteral("KEYBOARD_HOOK: Игнорирую системный код: ';ab'")));
    EXPECT_TRUE(log.contains(QStringLiteral("KEYBOARD_HOOK: Распознан код КОРОБКИ: $12:$")));
    EXPECT_TRUE(log.contains(QStringLiteral("KEYBOARD_HOOK: Распознан код товара.")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("KEYBOARD_HOOK: Строка не является кодом товара. Ошибка.")));
}

TEST_F(KeyboardHookTest, PauseEndsCodeWithoutEnter)
{
    keyboard->type_keys(QStringLiteral("PvzGoods"));
    clock.advance(0.31);
    ASSERT_TRUE(wait_until([this] { return !signals_->entries().isEmpty(); }));
    EXPECT_EQ(signals_->entries(), QStringList{QStringLiteral("pvz")});
    // The pause emptied the buffer: a late Enter finds nothing.
    keyboard->type_keys(QStringLiteral("\n"));
    EXPECT_EQ(signals_->entries().size(), 1);
    const QString log = todays_log();
    EXPECT_LT(
        log.indexOf(QStringLiteral("KEYBOARD_HOOK: Сработал таймаут ввода. Эмулируем Enter.")),
        log.indexOf(QStringLiteral("KEYBOARD_HOOK: Распознан код для ПВЗ.")));
}

TEST_F(KeyboardHookTest, ShiftAloneCountsAsTypingAndLongGapStartsNewCode)
{
    // 0.4 s between "Pvz" and "Goods", bridged by a Shift press in the middle: no pause.
    keyboard->type_keys(QStringLiteral("Pvz"));
    clock.advance(0.2);
    keyboard->press_named(QStringLiteral("shift"));
    clock.advance(0.2);
    keyboard->type_keys(QStringLiteral("Goods\n"));
    EXPECT_EQ(signals_->entries(), QStringList{QStringLiteral("pvz")});
}

// A gap of more than half a second between two keys starts a new code: what came before is
// dropped. The hook's own poll would end the code first on a pause, so it is kept from seeing
// the gap: the clock it reads stands still, while the key callbacks (on the keyboard's
// thread) see time pass.
TEST(KeyboardHookGap, MoreThanHalfASecondBetweenKeysStartsANewCode)
{
    struct GapCase
    {
        double gap_sec;
        QString signal;
    };
    const GapCase cases[] = {
        {0.45, QStringLiteral("pvz")},
        {0.55, QStringLiteral("invalid:Goods")},
    };
    for (const GapCase &c : cases) {
        SCOPED_TRACE(c.gap_sec);
        const auto keyboard = std::make_shared<SimulatedKeyboard>();
        std::atomic<double> key_time{1000.0};
        std::unique_ptr<GlobalKeyboardHook> hook;
        hook = std::make_unique<GlobalKeyboardHook>(keyboard, [&] {
            return QThread::currentThread() == hook.get() ? 1000.0 : key_time.load();
        });
        SignalLog signals_log(*hook);
        hook->start();
        ASSERT_TRUE(wait_until([&] { return keyboard->hook_count() == 1; }));
        keyboard->type_keys(QStringLiteral("Pvz"));
        key_time.store(key_time.load() + c.gap_sec);
        keyboard->type_keys(QStringLiteral("Goods\n"));
        hook->stop();
        EXPECT_EQ(signals_log.entries(), QStringList{c.signal});
    }
}

TEST_F(KeyboardHookTest, BufferGuardDropsEverythingPastTwoHundredFifty)
{
    keyboard->type_keys(QString(250, QLatin1Char('1')) + QLatin1Char('\n'));
    ASSERT_EQ(signals_->entries().size(), 1);
    EXPECT_EQ(signals_->entries().at(0),
              QStringLiteral("invalid:") + QString(250, QLatin1Char('1')));
    EXPECT_FALSE(todays_log().contains(QStringLiteral("Буфер превысил")));

    // The 251st character empties the buffer and is dropped itself.
    keyboard->type_keys(QString(251, QLatin1Char('1')) + QStringLiteral("PvzGoods\n"));
    EXPECT_EQ(signals_->entries().mid(1), QStringList{QStringLiteral("pvz")});
    EXPECT_EQ(todays_log().count(QStringLiteral(
                  "KEYBOARD_HOOK: Буфер превысил 250 символов. Сброс для защиты памяти.")),
              1);
}

TEST_F(KeyboardHookTest, SleepsWhileNoCodeIsBeingTyped)
{
    const qint64 before = km::test::thread_switches(QStringLiteral("GlobalKeyboardHook"));
    ASSERT_GE(before, 0);
    // A stretch of idle time in which a periodic wait would wake it twice or more.
    QTest::qWait(1200);
    EXPECT_LE(km::test::thread_switches(QStringLiteral("GlobalKeyboardHook")) - before, 1);
    // Awake again for the first key of a code: the pause still ends it.
    keyboard->type_keys(QStringLiteral("Pvz"));
    clock.advance(0.31);
    EXPECT_TRUE(wait_until([this] { return !signals_->entries().isEmpty(); }));
}

TEST_F(KeyboardHookTest, StopRemovesCallbackAndIgnoresKeys)
{
    keyboard->type_keys(QStringLiteral("Pvz"));
    hook->stop();
    EXPECT_TRUE(hook->isFinished());
    EXPECT_EQ(keyboard->hook_count(), 0);
    keyboard->type_keys(QStringLiteral("Goods\n"));
    clock.advance(1.0);
    hook->stop(); // a second stop returns at once
    EXPECT_TRUE(signals_->entries().isEmpty());
    const QString log = todays_log();
    EXPECT_LT(
        log.indexOf(QStringLiteral("KEYBOARD_HOOK: Запуск глобального перехватчика клавиатуры.")),
        log.indexOf(QStringLiteral("KEYBOARD_HOOK: Перехватчик остановлен.")));
}

TEST(KeyboardHook, FailedRegistrationIsLoggedAndEndsThread)
{
    auto keyboard = std::make_shared<SimulatedKeyboard>();
    keyboard->fail_next_add_hook(QStringLiteral("нет доступа"));
    GlobalKeyboardHook hook(keyboard);
    hook.start();
    ASSERT_TRUE(hook.wait(static_cast<unsigned long>(km::test::scaled_ms(10000))));
    const QString log = todays_log();
    EXPECT_EQ(log.count(QStringLiteral("!!! ОШИБКА В ПОТОКЕ KEYBOARD_HOOK: нет доступа")), 1);
    EXPECT_FALSE(log.contains(QStringLiteral("KEYBOARD_HOOK: Перехватчик остановлен.")));
}

} // namespace
