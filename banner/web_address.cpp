#include "banner/web_address.h"

#include "foundation/km_logger.h"

#include <QMutex>
#include <QSet>

namespace km {

namespace {

// Outside text in a log line: control characters escaped so that it cannot break the line,
// and bounded so that a huge manifest value cannot flood the log.
QString for_log(const QString &text)
{
    constexpr int max_chars = 300;
    QString out;
    for (const QChar ch : QStringView(text).left(max_chars)) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) {
            out += QStringLiteral("\\u")
                   + QString::number(ch.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    if (text.size() > max_chars) {
        out += QStringLiteral("...");
    }
    return out;
}

} // namespace

bool is_web_address(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

bool is_web_address(const QString &text)
{
    return is_web_address(QUrl(text));
}

bool is_allowed_redirect(const QUrl &from, const QUrl &to)
{
    const bool downgrade = from.scheme().toLower() == QLatin1String("https")
                           && to.scheme().toLower() == QLatin1String("http");
    return is_web_address(to) && !downgrade;
}

void log_refused_address(const QString &kind, const QString &address)
{
    static QMutex mutex;
    static QSet<QString> logged;
    {
        QMutexLocker lock(&mutex);
        if (logged.contains(kind + QLatin1Char(' ') + address)) {
            return;
        }
        logged.insert(kind + QLatin1Char(' ') + address);
    }
    log_event(QStringLiteral("BANNER: Адрес ") + kind
              + QStringLiteral(" отклонён (допускаются только http и https): ")
              + for_log(address));
}

} // namespace km
