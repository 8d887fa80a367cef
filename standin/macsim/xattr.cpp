/*
 * Emulates xattr on Linux by storing each macOS attribute name under the "user." prefix. xattrMain
 * parses flags and operands, checks that every named file exists, expands directories with -r,
 * then lists, prints, writes or deletes on each target. The l-prefixed calls act on a symlink
 * itself rather than on what it points to. A failure on one target sets the exit code to 1, but
 * the remaining targets are still handled.
 */
#include "macsim/xattr.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "macsim/tool.h"

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;

// Linux keeps unprivileged attributes in the "user." namespace and refuses "com.apple.*".
const std::string kUser = "user.";
std::string linuxName(const std::string& name) { return kUser + name; }

struct Options {
  // Listing is the action unless -p, -w or -d is given; when several are given, the last one wins.
  char action = 'l';  // l list, p print, w write, d delete
  bool longForm = false;
  bool recursive = false;
  std::vector<std::string> operands;
};

int usage(const Invocation& inv) {
  inv.err << "usage: xattr [-lr] file [file ...]\n       xattr -p [-lr] attr_name file [file ...]\n"
             "       xattr -w [-r] attr_name attr_value file [file ...]\n"
             "       xattr -d [-r] attr_name file [file ...]\n";
  return 2;
}

// The file itself, then (with -r) everything below it; links are not followed.
std::vector<std::string> expand(const std::string& file, bool recursive) {
  std::vector<std::string> all{file};
  std::error_code ec;
  // symlink_status keeps a symlink to a directory from being descended, and an error while walking
  // ends the list with what was found so far.
  if (!recursive || !fs::is_directory(fs::symlink_status(file, ec))) return all;
  for (auto it = fs::recursive_directory_iterator(file, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    all.push_back(it->path().string());
  return all;
}

std::vector<std::string> namesOf(const std::string& file, bool& ok) {
  ok = true;
  // The first call asks only for the size, and the second fills a buffer of that size.
  const auto size = ::llistxattr(file.c_str(), nullptr, 0);
  if (size < 0) {
    ok = false;
    return {};
  }
  std::vector<char> buf(static_cast<size_t>(size));
  const auto got = ::llistxattr(file.c_str(), buf.data(), buf.size());
  if (got < 0) {
    ok = false;
    return {};
  }
  std::vector<std::string> names;
  // The buffer holds NUL-terminated names, and only "user." ones are kept, stripped of the prefix:
  // "user.com.apple.quarantine\0security.selinux\0" yields the single name com.apple.quarantine.
  for (size_t at = 0; at < static_cast<size_t>(got);) {
    std::string n(buf.data() + at);
    at += n.size() + 1;
    if (n.rfind(kUser, 0) == 0) names.push_back(n.substr(kUser.size()));
  }
  return names;
}

std::optional<std::string> valueOf(const std::string& file, const std::string& name) {
  const auto size = ::lgetxattr(file.c_str(), linuxName(name).c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string v(static_cast<size_t>(size), '\0');
  const auto got = ::lgetxattr(file.c_str(), linuxName(name).c_str(), v.data(), v.size());
  if (got < 0) return std::nullopt;
  v.resize(static_cast<size_t>(got));
  return v;
}

int fileError(const Invocation& inv, const std::string& file) {
  inv.err << "xattr: " << file << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int xattrMain(const Invocation& inv) {
  Options o;
  for (const auto& a : inv.args) {
    // Flags count only before the first operand, so a value such as "-1" that follows the
    // attribute name is taken as an operand.
    if (a.size() > 1 && a[0] == '-' && o.operands.empty()) {
      for (size_t k = 1; k < a.size(); ++k) {
        switch (a[k]) {
          case 'p':
          case 'w':
          case 'd': o.action = a[k]; break;
          case 'l': o.longForm = true; break;
          case 'r': o.recursive = true; break;
          case 's':
          case 'v':
          case 'x': break;
          default: return usage(inv);
        }
      }
      continue;
    }
    o.operands.push_back(a);
  }
  // These are the leading operands before the files; there must be at least one file after them.
  // Example: "xattr -w n v f1 f2" has fixed 2 and files f1 and f2, while "xattr -w n v" prints
  // usage.
  const size_t fixed = o.action == 'w' ? 2 : (o.action == 'p' || o.action == 'd') ? 1 : 0;
  if (o.operands.size() <= fixed) return usage(inv);
  const std::vector<std::string> files(o.operands.begin() + long(fixed), o.operands.end());
  std::vector<std::string> targets;
  for (const auto& f : files) {
    struct stat st {};
    // A single missing file stops the run before any attribute is touched.
    if (::lstat(f.c_str(), &st) != 0) {
      inv.err << "xattr: No such file: " << f << "\n";
      return 1;
    }
    for (auto& t : expand(f, o.recursive)) targets.push_back(std::move(t));
  }
  // Output lines carry a "file: " prefix only when there is more than one target, which includes
  // files found by -r.
  const bool prefix = targets.size() > 1;
  int rc = 0;
  for (const auto& file : targets) {
    const auto lead = prefix ? file + ": " : std::string();
    if (o.action == 'l') {
      bool ok = true;
      for (const auto& n : namesOf(file, ok)) {
        inv.out << lead << n;
        if (o.longForm) inv.out << ": " << valueOf(file, n).value_or("");
        inv.out << "\n";
      }
      if (!ok) rc = fileError(inv, file);
    } else if (o.action == 'p') {
      const auto& name = o.operands[0];
      const auto v = valueOf(file, name);
      if (!v) {
        // errno still holds lgetxattr's result: ENODATA means the attribute is absent, and
        // anything else is reported as a file error.
        if (errno != ENODATA) {
          rc = fileError(inv, file);
          continue;
        }
        inv.err << "xattr: " << file << ": No such xattr: " << name << "\n";
        rc = 1;
        continue;
      }
      inv.out << lead << (o.longForm ? name + ": " : std::string()) << *v << "\n";
    } else if (o.action == 'd') {
      const auto& name = o.operands[0];
      if (::lremovexattr(file.c_str(), linuxName(name).c_str()) != 0) {
        if (errno == ENODATA) {
          // A recursive delete passes over files without the attribute, as on macOS.
          if (o.recursive) continue;
          inv.err << "xattr: " << file << ": No such xattr: " << name << "\n";
          rc = 1;
        } else {
          rc = fileError(inv, file);
        }
      }
    } else {
      const auto& name = o.operands[0];
      const auto& value = o.operands[1];
      if (::lsetxattr(file.c_str(), linuxName(name).c_str(), value.data(), value.size(), 0) != 0)
        rc = fileError(inv, file);
    }
  }
  return rc;
}

}  // namespace movaro::macsim
