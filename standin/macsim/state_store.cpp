#include "macsim/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;

std::string sysError(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// flock on a separate lock file: the state file itself is replaced by rename on every write.
class FileLock {
 public:
  FileLock(const fs::path& path, bool exclusive) {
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
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

void ensureRoot(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw StateError("cannot create " + root.string() + ": " + ec.message());
}

NetworkState load(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw StateError(sysError("cannot read", file));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto message = sysError("cannot read", file);
      ::close(fd);
      throw StateError(message);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  try {
    return networkStateFromJson(nlohmann::ordered_json::parse(text));
  } catch (const std::exception& e) {
    throw StateError("state file " + file.string() + " is not valid: " + e.what());
  }
}

// Written beside the target and renamed over it, so a reader never sees half a file.
void save(const fs::path& file, const NetworkState& state) {
  const auto text = toJson(state).dump(2) + "\n";
  auto tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw StateError(sysError("cannot create a file in", file.parent_path()));
  const fs::path tmp = tmpl;
  size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto message = sysError("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw StateError(message);
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    auto message = sysError("cannot replace", file);
    ::unlink(tmp.c_str());
    throw StateError(message);
  }
}

}  // namespace

StateStore::StateStore(fs::path root) : root_(std::move(root)) {}

StateStore StateStore::fromEnvironment() {
  const char* root = std::getenv("MACSIM_ROOT");
  if (!root || !*root) throw StateError("MACSIM_ROOT is not set");
  return StateStore(root);
}

NetworkState StateStore::readNetwork() const {
  ensureRoot(root_);
  FileLock lock(root_ / "network.lock", false);
  return load(networkFile());
}

void StateStore::updateNetwork(const std::function<bool(NetworkState&)>& change) const {
  ensureRoot(root_);
  FileLock lock(root_ / "network.lock", true);
  auto state = load(networkFile());
  if (change(state)) save(networkFile(), state);
}

bool StateStore::seedNetworkIfMissing() const {
  ensureRoot(root_);
  FileLock lock(root_ / "network.lock", true);
  std::error_code ec;
  if (fs::exists(networkFile(), ec) || ec) {
    if (ec) throw StateError("cannot examine " + networkFile().string() + ": " + ec.message());
    return false;
  }
  save(networkFile(), defaultNetworkState());
  return true;
}

}  // namespace movaro::macsim
