#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>

namespace movaro {

// A failure of the HTTP client below IoHttpTransport, described by what kind of failure it is
// rather than by the client library's own codes, so that TransportErrorMapper can judge it.
class TransportError : public std::exception {
 public:
  enum class Kind {
    timeout,   // opening, response head or a gap in the body took too long
    socket,    // the connection itself failed; osCode only here
    tls,       // the handshake or the certificate check failed
    http,      // the reply broke the HTTP protocol
    format,    // the reply's data was malformed (content encoding)
    other,
  };

  TransportError(Kind kind, QString typeName, QString message, std::optional<int> osCode = std::nullopt,
                 QString osMessage = {}, bool certificate = false);

  Kind kind() const { return kind_; }
  const QString& typeName() const { return typeName_; }
  const QString& message() const { return message_; }
  const std::optional<int>& osCode() const { return osCode_; }
  const QString& osMessage() const { return osMessage_; }
  // A TLS failure that came from verifying the server's certificate.
  bool isCertificate() const { return certificate_; }

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Kind kind_;
  QString typeName_;
  QString message_;
  std::optional<int> osCode_;
  QString osMessage_;
  bool certificate_;
  std::string what_;
};

}  // namespace movaro
