/*
 * Builds throw-away certificates with OpenSSL for the TLS tests. The constructor makes two
 * self-signed CAs, one trusted and one stranger, and writes only the trusted one's certificate as
 * PEM into the temporary directory. Each accessor then issues a fresh P-256 leaf signed by one of
 * the two CAs. issue() fills in version, serial, validity, subject, issuer and extensions before
 * signing, because the signature covers all of them.
 */
#include "test_pki.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace movaro::http_test {

namespace {

// Turns any failed OpenSSL step into an exception, so a broken set-up stops the test at once.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The context carries the issuer and subject certificates because some extension values are
// computed from them, for example the key identifier from the subject's public key.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Offsets from the current time, in seconds. The default starts an hour back and ends 30 days
// ahead (30 × 24 × 3600 = 2592000 s).
struct Validity {
  long fromSeconds = -3600;
  long untilSeconds = 30L * 24 * 3600;
};

ServerIdentity issue(const char* commonName, const char* subjectAltName, bool isCa, const ServerIdentity* issuer,
                     Validity validity = {}) {
  // Counts up across all certificates of every TestPki in the process, so no two certificates get
  // the same serial.
  static long serial = 1;
  auto key = newKey();
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // The version field is zero-based, so 2 means an X.509 v3 certificate, which is the version that
  // can carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.untilSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key, which
  // makes it a self-signed root.
  X509* issuerCert = issuer ? issuer->certificate.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  // CAs may sign certificates; leaves are marked as non-CA and limited to TLS server
  // authentication.
  if (isCa) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
  }
  addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (subjectAltName) addExtension(cert.get(), issuerCert, NID_subject_alt_name, subjectAltName);
  EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signing");
  return {cert, key};
}

}  // namespace

TestPki::TestPki() {
  check(dir_.isValid(), "temporary directory");
  // Names of their own per instance: certificates are matched to their issuer by name, so two
  // test CAs trusted side by side must not share one.
  static std::atomic<int> instances = 0;
  const std::string suffix = " " + std::to_string(++instances);
  // The first instance gets "Movaro Test CA 1" and "Stranger CA 1"; the next TestPki gets suffix
  // 2.
  ca_ = issue(("Movaro Test CA" + suffix).c_str(), nullptr, true, nullptr);
  strangerCa_ = issue(("Stranger CA" + suffix).c_str(), nullptr, true, nullptr);
  // Only the trusted CA is written out, so leaves signed by strangerCa_ fail verification against
  // caFile().
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca_.certificate.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  QFile file(caFile());
  check(file.open(QIODevice::WriteOnly), "CA file");
  file.write(data, size);
  BIO_free(bio);
}

QString TestPki::caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }

ServerIdentity TestPki::trusted() const { return issue("127.0.0.1", "IP:127.0.0.1", false, &ca_); }

ServerIdentity TestPki::expired() const {
  // Valid from ten days back to one day back: notBefore is −864000 s and notAfter is −86400 s.
  return issue("127.0.0.1", "IP:127.0.0.1", false, &ca_, Validity{-10L * 24 * 3600, -24L * 3600});
}

ServerIdentity TestPki::otherHost() const { return issue("other.test", "DNS:other.test", false, &ca_); }

ServerIdentity TestPki::untrusted() const { return issue("127.0.0.1", "IP:127.0.0.1", false, &strangerCa_); }

}  // namespace movaro::http_test
