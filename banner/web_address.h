#pragma once

// Which addresses of the banner manifest the program follows: a picture is fetched and a link
// opened only over http or https. Safe on any thread.

#include <QString>
#include <QUrl>

namespace km {

// Whether `url` is an absolute http or https address with a host.
bool is_web_address(const QUrl &url);
bool is_web_address(const QString &text);

// Whether a redirect from `from` to `to` may be followed: `to` is a web address and does not
// lead from https down to http.
bool is_allowed_redirect(const QUrl &from, const QUrl &to);

// Logs, once per address and kind per run, that the banner refused an address. `kind` is the
// line's wording ("картинки", "ссылки").
void log_refused_address(const QString &kind, const QString &address);

} // namespace km
