#pragma once

// The HTTP client over Qt Network, in the calling process. Only the network process
// (kmzd-net) uses it: the program hands each request to that process (km_net.cpp), so that
// Qt Network, TLS and their set-up never load into the program itself.

#include "foundation/km_net.h"

class QSslConfiguration;

namespace km::net::direct {

// One request as km_net.h describes it, with its redirects, waits, bounds and streaming.
Response perform(QUrl url,
                 QByteArray method,
                 QByteArray payload,
                 QByteArray content_type,
                 const RequestOptions &options);

// The TLS configuration every request uses: the system's, with the KEMRI_TEST_CA_FILE bundle
// added when that is set. Throws NetError(Tls) when the bundle cannot be read.
QSslConfiguration tls_configuration();

} // namespace km::net::direct
