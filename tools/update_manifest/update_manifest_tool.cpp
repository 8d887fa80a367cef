// movaro-update-tool keygen <private-key.pem>
//     writes a new Ed25519 private key (PEM, mode 0600) and prints the base64 public key
// movaro-update-tool sign <payload-file> <private-key.pem> <key-id>
//     prints the signed envelope of the payload
// movaro-update-tool open <envelope-file> <public-key-base64> [<key-id>]
//     checks the envelope as the application does and prints the payload form, or the
//     rejection's name (exit status 1)

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/update/update_manifest.h"

namespace {

using movaro::ManifestRejected;
using movaro::SignedManifest;
using movaro::UpdateEndpoints;
using movaro::UpdateKeyTable;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Prints the command forms to stderr and returns 2, so a malformed command line exits with a
// different status from a failed operation.
int usage() {
  std::fputs(
      "usage: movaro-update-tool keygen <private-key.pem>\n"
      "       movaro-update-tool sign <payload-file> <private-key.pem> <key-id>\n"
      "       movaro-update-tool open <envelope-file> <public-key-base64> [<key-id>]\n",
      stderr);
  return 2;
}

// Returns 1 so callers can report the error and produce the exit status in one statement.
int fail(const char* what) {
  std::fprintf(stderr, "movaro-update-tool: %s\n", what);
  return 1;
}

// Fails both when the file cannot be opened and when reading stops with an error, so a partial
// read is never used as the whole payload.
bool readFile(const char* path, QByteArray& out) {
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  out = file.readAll();
  return file.error() == QFileDevice::NoError;
}

int keygen(const char* path) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return fail("cannot make a key");
  // The mode given to open applies only when the file is created, and the umask can narrow it.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // fchmod also sets 0600 on a file that already existed with wider permissions and is being
  // truncated.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) return fail("cannot write the private key file");
  FILE* file = ::fdopen(fd, "w");
  // If fdopen fails, the descriptor is not owned by any FILE and must be closed here.
  if (!file) {
    ::close(fd);
    return fail("cannot write the private key file");
  }
  const bool written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The stream is closed before the write result is checked, so the file is released on both
  // paths, and a flush failure at close also counts as a failed write.
  if (std::fclose(file) != 0 || !written) return fail("cannot write the private key file");
  unsigned char raw[32];
  size_t length = sizeof raw;
  // An Ed25519 public key is exactly 32 bytes, and any other length is refused.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != 32) return fail("cannot read the public key");
  std::printf("%s\n", QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64().constData());
  return 0;
}

int sign(const char* payloadPath, const char* keyPath, const char* keyId) {
  QByteArray payload;
  if (!readFile(payloadPath, payload)) return fail("cannot read the payload");
  FILE* file = std::fopen(keyPath, "r");
  if (!file) return fail("cannot read the private key");
  PKey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::fclose(file);
  // Any other PEM key type is refused, because the envelope signature is always made with Ed25519.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 takes no separate digest, so the digest is null and the payload is signed in one
  // EVP_DigestSign call rather than in update steps.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(payload.constData()),
                     static_cast<size_t>(payload.size())) != 1) {
    return fail("cannot sign");
  }
  // ordered_json keeps the fields in insertion order (payload, sig, kid) in the printed envelope.
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["payload"] = payload.toBase64().toStdString();
  envelope["sig"] = QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length))
                        .toBase64()
                        .toStdString();
  envelope["kid"] = keyId;
  std::printf("%s\n", envelope.dump().c_str());
  return 0;
}

int open(const char* envelopePath, const char* publicKey, const char* keyId) {
  QByteArray envelope;
  if (!readFile(envelopePath, envelope)) return fail("cannot read the envelope");
  // Trimming lets the keygen output be passed with a trailing newline or spaces. The table holds
  // only this one key, under the given or default id.
  const UpdateKeyTable keys{{QString::fromUtf8(keyId), QString::fromUtf8(publicKey).trimmed()}};
  try {
    const auto manifest = SignedManifest::open(envelope, keys);
    std::printf("%s\n", manifest.toJson().dump(2).c_str());
    return 0;
  } catch (const ManifestRejected& rejected) {
    // The rejection name goes to stdout like a successful result, so only the exit status tells
    // the two apart.
    std::printf("%s\n", movaro::toName(rejected.reason()).toUtf8().constData());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const QByteArray command(argv[1]);
  if (command == "keygen" && argc == 3) return keygen(argv[2]);
  if (command == "sign" && argc == 5) return sign(argv[2], argv[3], argv[4]);
  if (command == "open" && (argc == 4 || argc == 5)) {
    // Without a fourth argument, the key is looked up under the publisher key id.
    return open(argv[2], argv[3], argc == 5 ? argv[4] : UpdateEndpoints::kPublisherKeyId);
  }
  return usage();
}
