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

void log_refused_address(const QString &line, const QString &address)
{
    const QString message = line + for_log(address);
    static QMutex mutex;
    static QSet<QString> logged;
    {
        QMutexLocker lock(&mutex);
        if (logged.contains(message)) {
            return;
        }
        logged.insert(message);
    }
    log_event(message);
}

} // namespace km
