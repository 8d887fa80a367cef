/*
 * Mimics codesign on a bundle directory, using a JSON record in place of a cryptographic
 * signature. Signing walks the bundle, hashes each entry's mode, kind and content with SHA-256,
 * and stores those digests at kSignature with the identity's base64 certificates and the bundle
 * identifier. Verifying repeats the walk and compares it entry by entry with the stored digests.
 * Displaying reads the same record back and can write the certificates out as DER files.
 * codesignMain parses the options into one action and a single path and passes them to sign,
 * verify or display.
 */
#include "macsim/codesign.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include "macsim/plist_reader.h"
#include "macsim/tool.h"

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Relative to the bundle; it is also the key under which digests() would list the file, which is
// why it is skipped there.
const char* const kSignature = "Contents/_CodeSignature/CodeResources";

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two lowercase digits per byte, high nibble first: 0xA7 gives "a7".
std::string hex(const unsigned char* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// 64 hex characters for SHA-256.
std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL: 5 bytes need 4*2+1 =
  // 9, and the 8 it returns are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so the trailing '=' are subtracted: "YWI=" gives n
// = 3 and pad = 1, leaving 2 bytes. Invalid input yields an empty string.
std::string unbase64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// The subject CN of a DER certificate. Returns "?" when the certificate does not parse and an
// empty text when it has no CN; longer names are cut to 255 characters.
std::string commonName(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (!cert) return "?";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  X509_free(cert);
  return buf;
}

// Every entry of the bundle but the signature itself: kind, mode and content (or link target).
std::map<std::string, std::string> digests(const fs::path& bundle) {
  // Keys are paths relative to the bundle, such as "Contents/Info.plist". Each value is the
  // SHA-256 of "<mode>:file:<bytes>", "<mode>:link:<target>" or "<mode>:dir", so a chmod alone
  // changes a digest. A walk error ends the walk quietly and keeps what was found.
  std::map<std::string, std::string> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(bundle).string();
    if (rel == kSignature || rel == "Contents/_CodeSignature") continue;
    struct stat st {};
    // Entries that vanish or cannot be examined are left out, and so show up as missing or added.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string record = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) record += "link:" + fs::read_symlink(it->path(), ec).string();
    else if (S_ISREG(st.st_mode)) record += "file:" + readFile(it->path()).value_or("");
    else record += "dir";
    all[rel] = sha256(record);
  }
  return all;
}

std::optional<json> signatureOf(const fs::path& bundle) {
  const auto text = readFile(bundle / kSignature);
  if (!text) return std::nullopt;
  // Parsed without exceptions; text that is not a JSON object counts as no signature.
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string identifierOf(const fs::path& bundle) {
  const auto text = readFile(bundle / "Contents/Info.plist");
  const auto plist = text ? parseLaunchPlist(*text) : std::nullopt;
  // Without an Info.plist or CFBundleIdentifier, this is the bundle's name without its extension,
  // such as "Foo" for Foo.app.
  if (!plist) return bundle.stem().string();
  const auto it = plist->strings.find("CFBundleIdentifier");
  return it == plist->strings.end() ? bundle.stem().string() : it->second;
}

int notSigned(const Invocation& inv, const std::string& path) {
  inv.err << path << ": code object is not signed at all\n";
  return 1;
}

// An existing signature is replaced only with force. Identity "-" signs ad hoc with no
// certificates. Any other name reads 0.der, 1.der and so on from
// $MACSIM_ROOT/identities/<identity> until the first missing number, so a gap ends the chain. With
// MACSIM_ROOT unset, that directory is relative to the current one.
int sign(const Invocation& inv, const std::string& identity, bool force, const std::string& path) {
  const fs::path bundle(path);
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) {
    inv.err << path << ": No such file or directory\n";
    return 1;
  }
  if (!force && fs::exists(bundle / kSignature, ec)) {
    inv.err << path << ": is already signed\n";
    return 1;
  }
  json certs = json::array();
  if (identity != "-") {
    const char* root = std::getenv("MACSIM_ROOT");
    const auto dir = fs::path(root ? root : "") / "identities" / identity;
    for (int i = 0;; ++i) {
      const auto der = readFile(dir / (std::to_string(i) + ".der"));
      if (!der) break;
      certs.push_back(base64(*der));
    }
    if (certs.empty()) {
      inv.err << identity << ": no identity found\n";
      return 1;
    }
  }
  json files = json::object();
  // Taken before the signature is written. The signature's own path is excluded, so writing it
  // leaves the digests valid.
  for (const auto& [rel, digest] : digests(bundle)) files[rel] = digest;
  json record = {{"identifier", identifierOf(bundle)},
                 {"adhoc", identity == "-"},
                 {"certificates", certs},
                 {"files", files}};
  // A failure here shows up as the write failure below.
  fs::create_directories(bundle / "Contents/_CodeSignature", ec);
  std::ofstream out(bundle / kSignature, std::ios::trunc);
  out << record.dump(2) << "\n";
  if (!out) {
    inv.err << path << ": cannot write the signature\n";
    return 1;
  }
  inv.err << path << ": signed app bundle with generic [" << identifierOf(bundle) << "]\n";
  return 0;
}

// Reports three kinds of problem: a sealed entry now absent, one whose digest differs, and an
// entry that was never sealed. A non-string digest in the record is ignored, so its entry then
// reads as added. verbose only adds the success lines.
int verify(const Invocation& inv, const std::string& path, int verbose) {
  const fs::path bundle(path);
  const auto record = signatureOf(bundle);
  if (!record) return notSigned(inv, path);
  std::map<std::string, std::string> sealed;
  if (record->contains("files") && (*record)["files"].is_object())
    for (const auto& [rel, digest] : (*record)["files"].items())
      if (digest.is_string()) sealed[rel] = digest.get<std::string>();
  const auto now = digests(bundle);
  std::vector<std::string> problems;
  for (const auto& [rel, digest] : sealed) {
    const auto it = now.find(rel);
    if (it == now.end()) problems.push_back("file missing: " + (bundle / rel).string());
    else if (it->second != digest) problems.push_back("file modified: " + (bundle / rel).string());
  }
  for (const auto& [rel, digest] : now)
    if (!sealed.count(rel)) problems.push_back("file added: " + (bundle / rel).string());
  if (!problems.empty()) {
    inv.err << path << ": a sealed resource is missing or invalid\n";
    for (const auto& p : problems) inv.err << p << "\n";
    return 1;
  }
  if (verbose > 0) inv.err << path << ": valid on disk\n" << path << ": satisfies its Designated Requirement\n";
  return 0;
}

int display(const Invocation& inv, const std::string& path, int verbose, const std::optional<std::string>& extract) {
  const fs::path bundle(path);
  const auto record = signatureOf(bundle);
  if (!record) return notSigned(inv, path);
  // Decoded back to DER in stored order, leaf first.
  std::vector<std::string> certs;
  if (record->contains("certificates") && (*record)["certificates"].is_array())
    for (const auto& c : (*record)["certificates"])
      if (c.is_string()) certs.push_back(unbase64(c.get<std::string>()));
  inv.err << "Executable=" << path << "\n";
  if (verbose >= 1) {
    inv.err << "Identifier=" << record->value("identifier", std::string()) << "\n"
            << "Format=app bundle with generic\n";
  }
  if (verbose >= 2) {
    // Ad hoc is judged by an empty certificate list, not by the record's adhoc field.
    if (certs.empty()) inv.err << "Signature=adhoc\n";
    for (const auto& c : certs) inv.err << "Authority=" << commonName(c) << "\n";
    inv.err << "TeamIdentifier=not set\n";
  }
  if (extract) {
    // One file per certificate, named prefix plus index: --extract-certificates=/tmp/c writes
    // /tmp/c0, /tmp/c1, and the default prefix gives codesign0.
    for (size_t i = 0; i < certs.size(); ++i) {
      std::ofstream out(*extract + std::to_string(i), std::ios::binary | std::ios::trunc);
      out << certs[i];
      if (!out) {
        inv.err << *extract << i << ": cannot write\n";
        return 1;
      }
    }
  }
  return 0;
}

int usage(const Invocation& inv) {
  inv.err << "Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ...\n"
             "       codesign -v [-R=<req string>|-R <req file path>] [-v*] [--deep] [--strict] path ...\n"
             "       codesign -d [options] path ...\n";
  // 2 marks a usage error, apart from a failed check, which returns 1.
  return 2;
}

}  // namespace

// The last action named wins; --deep and --strict are accepted and have no effect.
int codesignMain(const Invocation& inv) {
  char action = 0;
  bool force = false;
  int verbose = 0;
  std::optional<std::string> identity, extract;
  std::vector<std::string> paths;
  const auto& a = inv.args;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& arg = a[i];
    if (arg == "--sign" || arg == "-s") {
      if (i + 1 >= a.size()) return usage(inv);
      action = 's';
      identity = a[++i];
    } else if (arg == "--verify") {
      action = 'v';
    } else if (arg == "--display") {
      action = 'd';
    } else if (arg == "--force" || arg == "--deep" || arg == "--strict") {
      force = force || arg == "--force";
    } else if (arg.rfind("--extract-certificates", 0) == 0) {
      const auto eq = arg.find('=');
      extract = eq == std::string::npos ? std::string("codesign") : arg.substr(eq + 1);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      // Letters in one option are read in order. The first v with no action yet selects verify and
      // every other v adds verbosity, so -v verifies at 0, -vv verifies at 1 and -dvv displays at
      // 2.
      for (size_t k = 1; k < arg.size(); ++k) {
        switch (arg[k]) {
          case 'd': action = 'd'; break;
          case 'f': force = true; break;
          case 'v':
            if (action == 0) action = 'v';
            else ++verbose;
            break;
          default: return usage(inv);
        }
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usage(inv);
    } else {
      paths.push_back(arg);
    }
  }
  // Exactly one path is required. identity is always set when action is 's', since only -s/--sign
  // sets that action.
  if (paths.size() != 1 || action == 0) return usage(inv);
  // -d -vv: each v after -d counts; "-dvv" as well.
  switch (action) {
    case 's': return sign(inv, *identity, force, paths[0]);
    case 'v': return verify(inv, paths[0], verbose);
    default: return display(inv, paths[0], verbose, extract);
  }
}

}  // namespace movaro::macsim
