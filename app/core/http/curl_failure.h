#pragma once

#include <QString>

namespace movaro {

class TransportError;

// What libcurl reported about a failed transfer.
struct CurlFailureFacts {
  int code = 0;           // CURLcode
  long osErrno = 0;       // CURLINFO_OS_ERRNO; 0 when none
  long verifyResult = 0;  // CURLINFO_SSL_VERIFYRESULT (an X509_V_ code); 0 when the chain verified
  QString errorBuffer;    // CURLOPT_ERRORBUFFER
};

// Sorts a libcurl failure into the kinds TransportErrorMapper judges. The OS error number is
// kept only for socket failures; a name that cannot be resolved never carries one.
TransportError curlTransportError(const CurlFailureFacts& facts);

}  // namespace movaro
