#pragma once

// Which addresses of the banner manifest the program follows: a picture is fetched and a link
// opened only over http or https. Safe on any thread.

#include <QString>
#include <QUrl>

namespace km {

// Whether `url` is an absolute http or https address with a host.
bool is_web_address(const QUrl &url);
bool is_web_address(const QString &text);

// Logs that the banner refused an address, each distinct line once per run (a manifest
// that names a bad address would otherwise repeat it at every load). `line` is the message
// before the address; the address is written with its control characters escaped.
void log_refused_address(const QString &line, const QString &address);

} // namespace km
