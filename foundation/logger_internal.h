#pragma once

// What the log's files share inside the foundation; not for other callers.

#include <QString>

#include <utility>

namespace km::detail {

// A header label padded to the column where its values start ("App:       ").
QString pad_label(const char *label);

// The application's name and version as init_logger stored them.
std::pair<QString, QString> logged_app_identity();

} // namespace km::detail
