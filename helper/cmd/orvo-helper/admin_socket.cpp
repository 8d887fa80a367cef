/*
 * Sets up the helper's admin Unix socket and serves it. hardenAdminSocket replaces any old file,
 * binds through listenUnixPrivate under a 077 mask and sets the file to 0600; syncSocketOwner and
 * keepSocketOwner hand the file to the console user over time. AcceptLoop gives each accepted
 * connection its own thread and counts slots so that past the limit a connection gets the busy
 * reply; stop shuts the listening socket and waits until run and every connection thread have
 * ended.
 */
#include "cmd/orvo-helper/admin_socket.h"

#include "cmd/orvo-helper/helper.h"
#include "cmd/orvo-helper/hooks.h"
#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/sys_darwin.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace movaro::helper {
namespace {

// umask is per process, so calls here hold this lock while the mask is changed and restored.
std::mutex umaskMutex;

}  // namespace

ListenResult listenUnixPrivate(const std::string& path) {
  if (path.size() > kMaxSocketPath) {
    return {-1, "socket 路径太长(" + std::to_string(path.size()) + " 字节,上限 " +
                    std::to_string(kMaxSocketPath) + "): " + path};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating NUL too, so the length check above must leave room for it inside
  // sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, std::string("socket: ") + std::strerror(errno)};
  std::string err;
  {
    std::lock_guard lock(umaskMutex);
    // bind creates the socket file, and the 077 mask keeps group and others out of it from the
    // moment it exists.
    const mode_t previous = umask(077);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = "bind " + path + ": " + std::strerror(errno);
    } else if (listen(fd, SOMAXCONN) != 0) {
      err = "listen " + path + ": " + std::strerror(errno);
    }
    // Restored whether bind or listen failed.
    umask(previous);
  }
  if (!err.empty()) {
    close(fd);
    return {-1, err};
  }
  return {fd, {}};
}

ListenResult hardenAdminSocket(const std::string& path) {
  // Clears a leftover file at the path, which would make bind fail; an error here is ignored.
  unlink(path.c_str());
  auto result = listenUnixPrivate(path);
  if (result.fd < 0) return result;
  if (chmod(path.c_str(), 0600) != 0) {
    const auto err = std::string(std::strerror(errno));
    close(result.fd);
    return {-1, "收紧管理 socket 权限失败: chmod " + path + ": " + err};
  }
  return result;
}

void syncSocketOwner(const std::string& path, uint32_t& owner, const Hooks& hooks) {
  const auto console = hooks.consoleUser();
  const uint32_t target = console.error.empty() ? console.uid : 0;
  if (target == owner) return;
  // On failure owner stays unchanged, so the next call tries the same change again.
  if (auto err = hooks.chownFile(path, target); !err.empty()) {
    logLine("⚠️ 改管理 socket 属主为 uid=" + std::to_string(target) + " 失败: " + err);
    return;
  }
  owner = target;
  logLine("管理 socket 属主已跟随控制台用户 uid=" + std::to_string(target));
}

void keepSocketOwner(const std::string& path, uint32_t owner, const Hooks& hooks,
                     std::chrono::milliseconds period) {
  while (true) {
    std::this_thread::sleep_for(period);
    // owner is this loop's own copy, updated by each successful change.
    syncSocketOwner(path, owner, hooks);
  }
}

AcceptLoop::AcceptLoop(int listenFd, Helper& helper, int slots)
    : listenFd_(listenFd), helper_(helper), slots_(slots) {}

AcceptLoop::~AcceptLoop() {
  stop();
}

bool AcceptLoop::tryTakeSlot() {
  int current = inUse_.load();
  // compare_exchange_weak reloads current on failure, so the bound is checked again on each try;
  // with 64 slots and 63 in use, one caller takes it to 64 and the next sees 64 and gets false.
  while (current < slots_) {
    if (inUse_.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

void AcceptLoop::giveBackSlot() {
  inUse_.fetch_sub(1);
}

void AcceptLoop::run() {
  {
    std::lock_guard lock(mu_);
    inRun_ = true;
  }
  // stop sets stopping_ and shuts the listening socket, which makes accept4 fail; the check after
  // a failure tells that apart from an ordinary error.
  while (!stopping_.load()) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) break;
      if (errno == EINTR) continue;
      logLine(std::string("accept 出错(继续): ") + std::strerror(errno));
      // Out of descriptors or memory: wait a little instead of spinning while no accept can
      // succeed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let connections end
      }
      continue;
    }
    // A connection is kept even without a free slot, so it can be given the busy reply.
    const bool slot = tryTakeSlot();
    {
      std::lock_guard lock(mu_);
      // Counted before the thread starts, so stop cannot see zero while a thread is about to run.
      ++running_;
    }
    auto finished = [this] {
      std::lock_guard lock(mu_);
      --running_;
      idle_.notify_all();
    };
    try {
      // Detached, so running_ and finished are how stop learns the thread is done; the slot goes
      // back only when serving ends.
      std::thread([this, fd, slot, finished] {
        if (slot) {
          helper_.serve(fd);
          giveBackSlot();
        } else {
          helper_.rejectBusy(fd, slots_);
        }
        finished();
      }).detach();
    } catch (const std::exception& e) {
      logLine(std::string("⚠️ 开不了处理连接的线程: ") + e.what());
      close(fd);
      if (slot) giveBackSlot();
      finished();
    }
  }
  // Marks run as ended so stop can return once no connection threads remain.
  std::lock_guard lock(mu_);
  inRun_ = false;
  idle_.notify_all();
}

void AcceptLoop::stop() {
  // Only the first stop does the work; later calls, such as the one from the destructor, return at
  // once.
  if (stopping_.exchange(true)) return;
  shutdown(listenFd_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  // Waits for both run to exit and every connection thread to finish, since they use this object.
  idle_.wait(lock, [this] { return running_ == 0 && !inRun_; });
}

}  // namespace movaro::helper
