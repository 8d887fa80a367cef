/*
 * Builds a TransportError by moving its texts in and composing what() once as "typeName: message".
 * The std::string member keeps what() valid for the error's lifetime, and it is filled only after
 * typeName_ and message_ because it is declared after them.
 */
#include "core/http/transport_error.h"

namespace movaro {

TransportError::TransportError(Kind kind, QString typeName, QString message, std::optional<int> osCode,
                               QString osMessage, bool certificate)
    : kind_(kind),
      typeName_(std::move(typeName)),
      message_(std::move(message)),
      osCode_(osCode),
      osMessage_(std::move(osMessage)),
      certificate_(certificate),
      what_((typeName_ + QStringLiteral(": ") + message_).toStdString()) {}

}  // namespace movaro
