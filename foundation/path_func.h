#pragma once

// The data folder's path function, on its own so that the daily log (which writes into the
// folder) takes it without the folder's code above it.

#include <QString>

#include <functional>

namespace km {

// Takes a file name and returns its full path in the data folder; an empty name gives the
// folder itself. Safe to call from any thread.
using PathFunc = std::function<QString(const QString &)>;

} // namespace km
