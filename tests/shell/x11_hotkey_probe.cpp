// A small X11 client for the hotkey backend's test: registers F4 as id 1 and F9 as id 2 on
// the session's X display, reports each outcome and the first hotkey press on standard output,
// then releases its keys and ends.

#include "platform/global_hotkeys.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class Filter final : public QAbstractNativeEventFilter
{
public:
    explicit Filter(km::platform::HotkeyFacility &keys)
        : keys_(keys)
    {
    }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (const auto id = keys_.hotkey_id(type, message)) {
            say(QStringLiteral("HOTKEY %1").arg(*id));
            QCoreApplication::exit(0);
            return true;
        }
        return false;
    }

private:
    km::platform::HotkeyFacility &keys_;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    auto keys = km::platform::create_hotkey_facility();
    Filter filter(*keys);
    app.installNativeEventFilter(&filter);
    const quintptr window = 1;
    for (const auto &[id, key] :
         {std::pair{1, km::platform::VK_F1 + 3}, std::pair{2, km::platform::VK_F1 + 8}}) {
        try {
            keys->register_hotkey(window, id, key);
            say(QStringLiteral("REGISTERED %1").arg(id));
        } catch (const std::exception &e) {
            say(QStringLiteral("REFUSED %1: %2").arg(id).arg(QString::fromUtf8(e.what())));
        }
    }
    say(QStringLiteral("READY"));
    QTimer::singleShot(15000, &app, [] { QCoreApplication::exit(1); });
    const int code = app.exec();
    keys->unregister_hotkey(window, 1);
    return code;
}
