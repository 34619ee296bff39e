// A damaged environment: the program starts, keeps working where it can and says what is
// wrong, in the log or, when the log itself cannot be written, on its standard output and in
// a box.

#include "tests/robust/kmzd_run.h"

#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <random>

namespace km::robust {
namespace {

const QString VIRTUAL_PRINTER = QStringLiteral("Virtual Label Printer");

QString log_name(const QDate &day)
{
    return QStringLiteral("log_") + day.toString(QStringLiteral("yyyy-MM-dd"))
           + QStringLiteral(".log");
}

class DamagedEnvironment : public KmzdTest
{
protected:
    void TearDown() override
    {
        KmzdTest::TearDown();
        for (const QString &path : locked_) {
            test::set_immutable(path, false); // so that the test's folder can be removed
        }
    }

    bool lock(const QString &path)
    {
        locked_ << path;
        return test::set_immutable(path, true);
    }

    QString log_text() const { return log_messages().join(QLatin1Char('\n')); }

    QStringList locked_;
};

TEST_F(DamagedEnvironment, ReadOnlyDataFolder)
{
    write_settings({{QStringLiteral("printer"), VIRTUAL_PRINTER},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    if (!lock(test::data_file(QStringLiteral("settings.ini"))) || !lock(test::data_folder())) {
        KM_SKIP_OR_FAIL_UNDER_CI("the file system does not take the immutable attribute here");
    }
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();
    EXPECT_EQ(post_number(QStringLiteral("12")), 200);

    // Nothing can be written: not the log, not the printed pages. Both are said.
    EXPECT_TRUE(e2e::wait_until([&] { return box_shown(PRINT_ERROR_TITLE); }));
    EXPECT_TRUE(output().contains(QStringLiteral("CRITICAL: Не удалось записать в лог-файл: ")));
    EXPECT_TRUE(output().contains(QStringLiteral("[PRINT ERROR] Ошибка печати: ")))
        << output().right(2000).toStdString();
    EXPECT_FALSE(QFile::exists(test::todays_log_path()));
    EXPECT_TRUE(dismiss(PRINT_ERROR_TITLE));
    EXPECT_TRUE(close());
}

TEST_F(DamagedEnvironment, SettingsFileOfGarbageBytes)
{
    QByteArray garbage(4096, '\0');
    std::mt19937 random(5556);
    for (char &byte : garbage) {
        byte = static_cast<char>(random());
    }
    QFile file(test::data_file(QStringLiteral("settings.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(garbage);
    file.close();

    ASSERT_TRUE(start());
    // The unreadable version counts as an old one: the file is made afresh, and the missing
    // printer is named at start and when the user presses Start.
    EXPECT_TRUE(e2e::wait_until([&] {
        return log_text().contains(QStringLiteral("Принтер не выбран в настройках."));
    })) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Выполняю сброс.")));
    // Start is pressed once its hotkey is registered, which comes later than that line.
    ASSERT_TRUE(e2e::wait_until(
        [&] { return output().contains(QStringLiteral("Горячие клавиши зарегистрированы")); }));
    ASSERT_TRUE(e2e::run_tool(QStringLiteral("xdotool"),
                              {QStringLiteral("key"), QStringLiteral("F4")}, display_->name()));
    EXPECT_TRUE(e2e::wait_until([&] {
        return log_text().contains(
            QStringLiteral("Отображена ошибка пользователю: Выберите принтер в настройках"));
    }));
    EXPECT_TRUE(e2e::wait_until([&] { return box_shown(QStringLiteral("Ошибка")); }));
    QSettings reset(test::data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    EXPECT_EQ(reset.status(), QSettings::NoError);
    EXPECT_EQ(reset.value(QStringLiteral("app_version")).toString(), QStringLiteral("3.5.0"));
    EXPECT_TRUE(dismiss(QStringLiteral("Ошибка")));
    EXPECT_TRUE(close());
}

TEST_F(DamagedEnvironment, LogOnAFullDisk)
{
    write_settings({{QStringLiteral("printer"), VIRTUAL_PRINTER},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    // Every write to the day's log fails as on a full disk (also should the day change).
    const QDate today = QDate::currentDate();
    for (const QDate &day : {today, today.addDays(1)}) {
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), test::data_file(log_name(day))));
    }
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();
    EXPECT_EQ(post_number(QStringLiteral("12")), 200);
    EXPECT_TRUE(e2e::wait_until([&] { return printed_numbers(VIRTUAL_PRINTER).size() == 1; }));
    EXPECT_EQ(printed_numbers(VIRTUAL_PRINTER), QStringList{QStringLiteral("12")});
    EXPECT_TRUE(output().contains(QStringLiteral("CRITICAL: Не удалось записать в лог-файл: ")))
        << output().right(2000).toStdString();
    EXPECT_FALSE(box_shown(PRINT_ERROR_TITLE));
    EXPECT_TRUE(close());
}

TEST_F(DamagedEnvironment, MissingPrinter)
{
    write_settings({{QStringLiteral("printer"), QStringLiteral("Нет такого принтера")},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();
    EXPECT_EQ(post_number(QStringLiteral("12")), 200);
    EXPECT_TRUE(e2e::wait_until([&] { return box_shown(PRINT_ERROR_TITLE); }));
    const QStringList errors = log_messages().filter(QStringLiteral("[PRINT ERROR] "));
    ASSERT_EQ(errors.size(), 1) << log_text().toStdString();
    EXPECT_TRUE(errors.first().startsWith(QStringLiteral("[PRINT ERROR] Ошибка печати: ")));

    // The printer is put right in the settings: the next number prints, without a restart.
    write_settings({{QStringLiteral("printer"), VIRTUAL_PRINTER}});
    EXPECT_EQ(post_number(QStringLiteral("13")), 200);
    EXPECT_TRUE(e2e::wait_until([&] { return printed_numbers(VIRTUAL_PRINTER).size() == 1; }));
    EXPECT_EQ(printed_numbers(VIRTUAL_PRINTER), QStringList{QStringLiteral("13")});
    EXPECT_TRUE(dismiss(PRINT_ERROR_TITLE));
    EXPECT_TRUE(close());
}

} // namespace
} // namespace km::robust
