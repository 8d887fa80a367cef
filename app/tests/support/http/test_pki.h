#pragma once

#include <memory>
#include <string>

#include <QString>
#include <QTemporaryDir>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace movaro::http_test {

// A certificate with its key, as a loopback server presents it.
struct ServerIdentity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

// A throw-away certificate authority made by the test, written to a PEM file that the transport
// under test trusts instead of the system's anchors.
class TestPki {
 public:
  TestPki();

  // The CA file to hand to the transport.
  QString caFile() const;

  // For 127.0.0.1, signed by the test CA.
  ServerIdentity trusted() const;
  // Valid dates ended a day ago.
  ServerIdentity expired() const;
  // Made out to another host name.
  ServerIdentity otherHost() const;
  // Signed by a CA that nobody trusts.
  ServerIdentity untrusted() const;

 private:
  ServerIdentity ca_;
  ServerIdentity strangerCa_;
  QTemporaryDir dir_;
};

}  // namespace movaro::http_test
