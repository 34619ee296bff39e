#pragma once

// A CUPS queue as the raster model draws on it (internal to platform/): its page, and the
// delivery of a finished document as one job of raster pages.

#include "platform/cups_connection.h"
#include "platform/raster_spooler.h"

namespace km::platform::cups_io {

std::shared_ptr<RasterDevice> make_cups_device(QString queue, QueueFacts facts, int timeout_ms);

} // namespace km::platform::cups_io
