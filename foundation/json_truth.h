#pragma once

// The one truth rule of the JSON the program reads (the browser page's posts, the banner's
// manifest, the update list): false, null, a missing value, zero, an empty text, an empty
// array and an empty object are false, everything else is true. A text of blanks is true,
// and so is the text "false".

#include <QJsonValue>

namespace km {

bool json_is_true(const QJsonValue &value);

} // namespace km
