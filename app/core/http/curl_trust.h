#pragma once

#include <QByteArray>
#include <curl/curl.h>

namespace movaro {

// Adds the PEM certificates in `pemFile` to the trust anchors of every TLS connection `easy`
// opens, on top of the system's (or CURLOPT_CAINFO's). `pemFile` is read when a connection is set
// up, so it must live as long as the handle's transfers. A file that cannot be read fails the
// connection.
void addTrustAnchors(CURL* easy, const QByteArray* pemFile);

}  // namespace movaro
