/*
 * Keeps small JSON state files in the store's root directory. Each read or update first prepares
 * the directory, then holds a flock on a sibling "<stem>.lock" file for the whole load and save,
 * shared for readers and exclusive for updaters. An update loads the file and lets the callback
 * edit it. Only when the callback returns true does it write a temporary file beside the target
 * and rename it over, so readers see either the old or the new contents whole.
 */
#include "macsim/json_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "macsim/state_store.h"

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;

std::string sysError(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Holds a flock on the lock file for its lifetime; closing the descriptor in the destructor
// releases it, and an interrupted flock is retried.
class Lock {
 public:
  Lock(const fs::path& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw StateError(sysError("cannot open lock file", path));
    int rc;
    do {
      rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      auto message = sysError("cannot lock", path);
      ::close(fd_);
      throw StateError(message);
    }
  }
  ~Lock() { ::close(fd_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// Leaves `path` (an existing directory or regular file, no link) without group or other access.
// Only the caller's own, non-shared (no sticky bit) entries are changed.
void keepPrivate(const fs::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing state file is allowed, since save creates it with a private mode; a missing
    // directory is an error.
    if (errno == ENOENT && !directory) return;
    throw StateError(sysError("cannot examine", path));
  }
  // lstat does not follow links, so a symbolic link fails this type check.
  const bool rightType = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!rightType) throw StateError(path.string() + " is not a private " + (directory ? "directory" : "file"));
  // Only group and other permission bits count; a mode such as 0700 or 0600 returns at once.
  if ((st.st_mode & 077) == 0) return;
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0)
    throw StateError(path.string() + " is open to other users and not ours to close");
  if (::chmod(path.c_str(), directory ? 0700 : 0600) != 0) throw StateError(sysError("cannot close", path));
}

fs::path prepare(const StateStore& store, StateAccess access) {
  const fs::path& root = store.root();
  std::error_code ec;
  // For owner access the root itself is made with mkdir 0700, so it never exists with a looser
  // mode; only its parents get default permissions.
  if (access == StateAccess::owner && !fs::exists(root, ec)) {
    if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
    if (!ec && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
      throw StateError(sysError("cannot create", root));
  }
  // A no-op for an existing root; for shared access it creates the whole path.
  fs::create_directories(root, ec);
  if (ec) throw StateError("cannot create " + root.string() + ": " + ec.message());
  if (access == StateAccess::owner) keepPrivate(root, true);
  return root;
}

nlohmann::ordered_json load(const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    // A file that cannot be opened because it does not exist reads as an empty object; other open
    // failures throw.
    if (errno == ENOENT || !fs::exists(file)) return nlohmann::ordered_json::object();
    throw StateError(sysError("cannot read", file));
  }
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which becomes a
  // StateFormatError.
  auto j = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) throw StateFormatError("state file " + file.string() + " is not valid: not JSON");
  if (!j.is_object()) throw StateFormatError("state file " + file.string() + " is not valid: not a JSON object");
  return j;
}

void save(const fs::path& file, const nlohmann::ordered_json& j, StateAccess access) {
  const auto text = j.dump(2) + "\n";
  std::string hidden = ".";
  hidden += file.filename().string();
  hidden += ".XXXXXX";
  // The temporary file is hidden in the same directory, e.g. ".launchd.json.XXXXXX", so the rename
  // stays within one filesystem.
  auto tmpl = (file.parent_path() / hidden).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw StateError(sysError("cannot create a file in", file.parent_path()));
  size_t done = 0;
  // Loops over partial writes and EINTR; on failure the temporary file is removed.
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto message = sysError("cannot write", tmpl);
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw StateError(message);
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, access == StateAccess::owner ? 0600 : 0644);
  if (::close(fd) != 0 || ::rename(tmpl.c_str(), file.c_str()) != 0) {
    auto message = sysError("cannot replace", file);
    ::unlink(tmpl.c_str());
    throw StateError(message);
  }
}

// "keychain.json" gives "keychain", so its lock file is "keychain.lock".
std::string stem(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

nlohmann::ordered_json readJsonState(const StateStore& store, const std::string& name, StateAccess access) {
  const auto root = prepare(store, access);
  Lock lock(root / (stem(name) + ".lock"), false);
  if (access == StateAccess::owner) keepPrivate(root / name, false);
  return load(root / name);
}

void updateJsonState(const StateStore& store, const std::string& name,
                     const std::function<bool(nlohmann::ordered_json&)>& change, StateAccess access) {
  const auto root = prepare(store, access);
  Lock lock(root / (stem(name) + ".lock"), true);
  if (access == StateAccess::owner) keepPrivate(root / name, false);
  auto j = load(root / name);
  if (change(j)) save(root / name, j, access);
}

}  // namespace movaro::macsim
