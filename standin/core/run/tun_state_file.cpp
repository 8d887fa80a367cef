/*
 * Keeps a JSON snapshot of the routes and DNS settings a TUN run has changed, plus a liveness
 * lock, both tied to one path. lock() takes an exclusive non-blocking flock on the path plus
 * ".lock" and records the start time. adoptLeftovers() merges entries from an earlier snapshot
 * into the public routes and dns lists, save() rewrites the snapshot through a temporary file and
 * a rename, and remove() deletes it. An empty path turns every method into a no-op.
 */
#include "run/tun_state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "run/run_log.h"

namespace movaro::standin::run {

// Closing the descriptor releases the flock, which is how another process can tell that this run
// has ended.
TunStateFile::~TunStateFile() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool TunStateFile::lock(std::string& error) {
  if (path_.empty()) return true;
  const auto lockPath = path_ + ".lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    error = "打开存活锁 " + lockPath + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a held lock fail at once instead of waiting; the descriptor is reset to -1 so
  // the destructor does not close it a second time.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // The error reaches the user's screen; the path is for the log alone.
    runLog("存活锁 " + lockPath + " 已被别的进程拿着");
    error = "残留快照锁被另一个内核持有";
    ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Milliseconds since the epoch, e.g. tv_sec 1000 and tv_usec 250999 give 1000250; save() writes
  // it as started_at.
  startedAt_ = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return true;
}

void TunStateFile::adoptLeftovers() {
  if (path_.empty()) return;
  struct stat st {};
  // Only a regular file (lstat does not follow a symlink) owned by root and not writable by group
  // or others is read; anything else is silently ignored.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }
  std::ifstream in(path_);
  const auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || j.value("kernel", "") != "orvo-darwin-tun" || j.value("version", 0) != 1) return;
  // A field of the wrong type makes the whole leftover unusable; the run starts without it.
  decltype(routes) leftRoutes;
  decltype(dns) leftDns;
  // Entries are gathered in locals first, so a type error partway through leaves routes and dns
  // unchanged.
  try {
    if (j.contains("routes") && j["routes"].is_array()) {
      for (const auto& r : j["routes"]) {
        if (!r.is_object()) continue;
        leftRoutes.push_back({r.value("kind", ""), r.value("dest", ""), r.value("gateway", ""), r.value("iface", ""),
                              r.value("v6", false)});
      }
    }
    if (j.contains("dns") && j["dns"].is_array()) {
      for (const auto& d : j["dns"]) {
        if (!d.is_object()) continue;
        leftDns.push_back({d.value("service", ""), d.value("servers", std::vector<std::string>{})});
      }
    }
  } catch (const nlohmann::json::exception&) {
    runLog("残留快照里有字段类型不对,不沿用");
    return;
  }
  routes.insert(routes.end(), leftRoutes.begin(), leftRoutes.end());
  dns.insert(dns.end(), leftDns.begin(), leftDns.end());
  if (!routes.empty() || !dns.empty()) runLog("沿用上一份残留快照里没撤掉的记录,免得丢");
}

void TunStateFile::save() const {
  if (path_.empty()) return;
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["kernel"] = "orvo-darwin-tun";
  j["pid"] = static_cast<long long>(::getpid());
  j["started_at"] = startedAt_;
  if (!tunName.empty()) j["tun_name"] = tunName;
  if (!dnsAddr.empty()) j["dns_addr"] = dnsAddr;
  if (!routes.empty()) {
    auto& list = j["routes"] = nlohmann::ordered_json::array();
    for (const auto& r : routes) {
      nlohmann::ordered_json o;
      o["kind"] = r.kind;
      o["dest"] = r.dest;
      if (!r.gateway.empty()) o["gateway"] = r.gateway;
      if (!r.iface.empty()) o["iface"] = r.iface;
      if (r.v6) o["v6"] = true;
      list.push_back(std::move(o));
    }
  }
  if (!dns.empty()) {
    auto& list = j["dns"] = nlohmann::ordered_json::array();
    for (const auto& d : dns) {
      nlohmann::ordered_json o;
      o["service"] = d.service;
      if (!d.servers.empty()) o["servers"] = d.servers;
      list.push_back(std::move(o));
    }
  }
  const auto bytes = j.dump(2);
  // The pid suffix keeps two writers off one temporary name; the later rename replaces the
  // snapshot in one step, so readers see the old file or the new one, never a partial one.
  const auto tmp = path_ + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    runLog(std::string("⚠️ 写残留快照失败: ") + std::strerror(errno));
    return;
  }
  // A short write counts as failure, and fsync comes before the rename so the renamed file's
  // contents are already on disk.
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fsync(fd) == 0 && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    runLog(std::string("⚠️ 写残留快照失败: ") + std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void TunStateFile::remove() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace movaro::standin::run
