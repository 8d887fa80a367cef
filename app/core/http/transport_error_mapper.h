#pragma once

#include <exception>

#include <QString>
#include <QStringList>

#include "core/model/http.h"

namespace movaro {

class TransportError;

// Turns whatever failed below the transport into the one failure of HttpTransport: a user
// sentence chosen by the kind of failure, and a technical detail in which every URL and every
// contacted host is masked.
class TransportErrorMapper {
 public:
  // An HttpTransportException comes back unchanged.
  static HttpTransportException map(const std::exception_ptr& error, const QStringList& contactedHosts);
  static HttpTransportException map(const TransportError& error, const QStringList& contactedHosts);

  static QString rawDetail(const std::exception_ptr& error, const QStringList& contactedHosts);
  // Masks URLs and hosts, folds white space and cuts the text to 400 characters.
  static QString masked(const QString& text, const QStringList& contactedHosts);

  static const QString& maskText();
};

}  // namespace movaro
