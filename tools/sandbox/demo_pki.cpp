/*
 * Builds a small certificate authority on disk with OpenSSL and issues a TLS server certificate
 * and a code-signing certificate from it. Every certificate comes from makeCertificate, each with
 * a fresh P-256 key. Every file is created through openForWriting, so private keys end up 0600 and
 * certificates 0644. ensureAuthority has to run before issueServer and issueSigningIdentity,
 * because both call readAuthority, which throws when ca.pem or ca-key.pem is missing or
 * unreadable. Every failure becomes a std::runtime_error prefixed "sandbox PKI: ".
 */
#include "demo_pki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace movaro::sandbox {

namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Every OpenSSL or file failure in this file ends here, so callers see one exception type naming
// the step that failed.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sandbox PKI: " + what); }

Key newKey() {
  // EVP_PKEY_Q_keygen makes an EC key on the P-256 curve in one call; a null result means no key
  // could be made.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  if (!key) fail("cannot make a key");
  return key;
}

// Builds one X.509v3 extension from its text form, such as "critical,CA:FALSE", and appends it at
// the end of the list. The context names the issuer and the subject, so that values such as "hash"
// for the subject key identifier and "keyid" for the authority key identifier can be computed from
// those certificates.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension || X509_add_ext(cert, extension, -1) != 1) fail("cannot add extension " + value);
  X509_EXTENSION_free(extension);
}

// Signed by `issuerKey`; self-signed when `issuer` is null.
Cert makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long days,
                     const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) fail("cannot make a certificate");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  // This is a random 128-bit serial. Clearing the top bit of the first byte keeps the DER integer
  // positive, because certificate serials must not be negative.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // notBefore is set one day in the past, so a client whose clock runs slightly behind still
  // accepts the certificate. notAfter is `days` days from now: 3650 for the CA, 397 for leaves.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24L * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Movaro sandbox"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // With no issuer, the certificate names itself as issuer, which makes it self-signed;
  // ensureAuthority then passes the same key as both key and issuerKey.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  // Extensions are computed against the issuer, or against the certificate itself when it is
  // self-signed, so "keyid" is read from the certificate that signs.
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), issuer ? issuer : cert.get(), nid, value);
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) fail("cannot sign " + commonName);
  return cert;
}

// fchmod follows open because open's mode applies only when the file is created and is reduced by
// the umask. An existing file is truncated here and its mode reset too.
FILE* openForWriting(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::fchmod(fd, mode) != 0) fail("cannot write " + path.string());
  FILE* file = ::fdopen(fd, "w");
  if (!file) fail("cannot write " + path.string());
  return file;
}

void writePem(const fs::path& path, X509* cert) {
  FILE* file = openForWriting(path, 0644);
  const bool ok = PEM_write_X509(file, cert) == 1;
  // fclose is checked as well as the write, since buffered data can fail to reach the file only at
  // close.
  if (std::fclose(file) != 0 || !ok) fail("cannot write " + path.string());
}

// Writes the key as unencrypted PEM, with no cipher and no passphrase, which is why the file gets
// mode 0600.
void writeKey(const fs::path& path, EVP_PKEY* key) {
  FILE* file = openForWriting(path, 0600);
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (std::fclose(file) != 0 || !ok) fail("cannot write " + path.string());
}

void writeDer(const fs::path& path, X509* cert) {
  unsigned char* bytes = nullptr;
  // With bytes set to null, i2d_X509 allocates the DER buffer itself; OPENSSL_free releases it
  // after the write.
  const int length = i2d_X509(cert, &bytes);
  if (length <= 0) fail("cannot encode a certificate");
  FILE* file = openForWriting(path, 0644);
  const bool ok = std::fwrite(bytes, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
  OPENSSL_free(bytes);
  if (std::fclose(file) != 0 || !ok) fail("cannot write " + path.string());
}

// Holds the CA certificate and key read from disk. Both start null with their deleters, so
// readAuthority can fill them one at a time.
struct Authority {
  Cert cert{nullptr, &X509_free};
  Key key{nullptr, &EVP_PKEY_free};
};

// A missing file and a file that does not parse both leave their part null, and either case
// throws, so a returned Authority always holds both.
Authority readAuthority(const fs::path& dir) {
  Authority ca;
  if (FILE* file = std::fopen((dir / "ca.pem").c_str(), "r")) {
    ca.cert.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  if (FILE* file = std::fopen((dir / "ca-key.pem").c_str(), "r")) {
    ca.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  if (!ca.cert || !ca.key) fail("no certificate authority in " + dir.string());
  return ca;
}

// Returns null instead of throwing when the file is missing or is not DER, so issueSigningIdentity
// takes that as a reason to issue anew.
Cert readDer(const fs::path& path) {
  Cert cert(nullptr, &X509_free);
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    cert.reset(d2i_X509_fp(file, nullptr));
    std::fclose(file);
  }
  return cert;
}

// Returns true for a literal IPv4 or IPv6 address; the 16-byte buffer fits either form. The result
// picks between IP: and DNS: subject alternative names.
bool isAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

void ensureAuthority(const fs::path& dir) {
  fs::create_directories(dir);
  // When both files exist they are only read. readAuthority throws if either one fails to parse,
  // so an unreadable CA stops the run instead of being replaced.
  if (fs::exists(dir / "ca.pem") && fs::exists(dir / "ca-key.pem")) {
    readAuthority(dir);
    return;
  }
  auto key = newKey();
  // This is a ten-year self-signed CA. pathlen:0 lets it sign leaf certificates but no further
  // CAs.
  auto cert = makeCertificate("Movaro sandbox CA", key.get(), nullptr, key.get(), 3650,
                              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
  writeKey(dir / "ca-key.pem", key.get());
  writePem(dir / "ca.pem", cert.get());
}

void issueServer(const fs::path& dir, const std::vector<std::string>& hosts) {
  if (hosts.empty()) fail("a server certificate needs a host");
  const auto ca = readAuthority(dir);
  std::string names;
  for (const auto& host : hosts) {
    if (!names.empty()) names += ',';
    names += isAddress(host) ? "IP:" : "DNS:";
    names += host;
  }
  auto key = newKey();
  auto cert = makeCertificate(hosts.front(), key.get(), ca.cert.get(), ca.key.get(), 397,
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, names},
                               {NID_authority_key_identifier, "keyid"}});
  writeKey(dir / "server-key.pem", key.get());
  writePem(dir / "server.pem", cert.get());
}

void issueSigningIdentity(const fs::path& dir) {
  const auto ca = readAuthority(dir);
  // Kept while it chains to this CA and has a month to run, so that what the sandbox signed in an
  // earlier run (the update package) still matches what it signs now.
  const auto leaf = readDer(dir / "signing" / "0.der");
  const auto issuer = readDer(dir / "signing" / "1.der");
  // The limit is thirty days from now. X509_cmp_time returns a positive value when notAfter falls
  // later than the limit.
  std::time_t limit = std::time(nullptr) + 30L * 24 * 3600;
  // All of these must hold for the old identity to be kept: both files parse, the stored issuer
  // equals the current CA, the leaf's signature verifies with the CA's key, and the leaf runs past
  // the limit. A new CA therefore always forces a new identity.
  if (leaf && issuer && X509_cmp(issuer.get(), ca.cert.get()) == 0 &&
      X509_verify(leaf.get(), X509_get0_pubkey(ca.cert.get())) == 1 &&
      X509_cmp_time(X509_get0_notAfter(leaf.get()), &limit) > 0)
    return;
  auto key = newKey();
  auto cert = makeCertificate("Developer ID Application: Movaro sandbox", key.get(), ca.cert.get(), ca.key.get(), 397,
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "codeSigning"},
                               {NID_authority_key_identifier, "keyid"}});
  fs::create_directories(dir / "signing");
  // The leaf goes to 0.der and the CA to 1.der, the same order the check above reads them back in.
  writeDer(dir / "signing" / "0.der", cert.get());
  writeDer(dir / "signing" / "1.der", ca.cert.get());
}

}  // namespace movaro::sandbox
