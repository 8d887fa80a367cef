/*
 * Prepares the directories the engine uses and seeds bundled geo lists into one of them.
 * prepareControlledDirs creates each directory, tightens its mode without following links, and
 * then judges it with trustedRootDir. Seeding happens only when the geo directory passes that
 * check. It copies only files that are missing and never overwrites, then warns about any required
 * list that is still absent. Errors come back as text or are logged; nothing here throws.
 */
#include "cmd/orvo-helper/dirs.h"

#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/paths.h"
#include "desktop/helpercfg/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace movaro::helper {
namespace {

std::string sysErr(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

}  // namespace

// Uses lstat, so a symlink fails even when it points at a good directory. Any group or other write
// bit also fails the check.
bool trustedRootDir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Builds the parent first, stopping at ".", "/" or when dirOf returns the path unchanged. For
// example, with only "/a" present, "/a/b/c" creates "/a/b" and then "/a/b/c". An EEXIST from a
// concurrent creator is accepted when the path is now a directory.
std::string mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::string() : "mkdir " + path + ": " + std::strerror(ENOTDIR);
  }
  const auto parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = mkdirAll(parent, mode); !err.empty()) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", path, e);
  }
  return {};
}

// O_NOFOLLOW and O_DIRECTORY make a link or a non-directory fail here instead of changing its
// target. fchmod then acts on exactly the directory that was opened. The mask keeps the permission
// and special bits.
std::string chmodDirNoFollow(const std::string& path, mode_t mode) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open(O_DIRECTORY|O_NOFOLLOW) " + path + ": " + std::strerror(errno);
  std::string err;
  if (fchmod(fd, mode & 07777) != 0) err = "fchmod " + path + ": " + std::strerror(errno);
  close(fd);
  return err;
}

std::string chownFile(const std::string& path, uid_t uid) {
  while (true) {
    // lchown changes a link itself rather than its target. Passing a gid of -1 keeps the group,
    // and the call is retried on EINTR.
    if (lchown(path.c_str(), uid, static_cast<gid_t>(-1)) == 0) return {};
    if (errno != EINTR) return sysErr("chown", path, errno);
  }
}

// A symlink is refused before anything is created. A chmod failure is only logged, because
// trustedRootDir makes the final decision. Returns whether the directory ended up trusted.
bool prepareControlledDir(const std::string& path, mode_t mode, const std::string& label) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    logLine("⚠️ " + label + "目录 " + path +
            " 是一个符号链接(有人预置的):不建、不改权限,对应配置字段会被丢弃,请人工检查这个路径");
    return false;
  }
  if (auto err = mkdirAll(path, mode); !err.empty()) {
    logLine("⚠️ 建" + label + "目录 " + path + " 失败: " + err);
    return false;
  }
  if (auto err = chmodDirNoFollow(path, mode); !err.empty()) {
    logLine("⚠️ 收紧" + label + "目录 " + path + " 的权限失败(不跟符号链接): " + err);
  }
  if (trustedRootDir(path)) return true;
  logLine("⚠️ " + label + "目录 " + path +
          " 不可信(不是 root 所有 / 别人可写 / 是符号链接):对应配置字段会被丢弃,请人工检查这个目录");
  return false;
}

SeedResult seedGeoFiles(const std::string& source, const std::string& target) {
  SeedResult result;
  DIR* dir = opendir(source.c_str());
  if (!dir) {
    // A missing source directory is not an error; the result is simply empty.
    if (errno != ENOENT) result.error = sysErr("open", source, errno);
    return result;
  }
  std::vector<std::string> names;
  while (auto* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir order is unspecified, so the names are sorted to make the copy order and the seeded
  // list predictable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto src = joinPath(source, name);
    struct stat st {};
    // Only regular files, judged with lstat, are copied; links and subdirectories are skipped.
    if (lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
      result.error = sysErr("open", src, errno);
      return result;
    }
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        result.error = sysErr("read", src, errno);
        close(in);
        return result;
      }
      content.append(buf, static_cast<size_t>(n));
    }
    close(in);
    const auto dst = joinPath(target, name);
    // O_CREAT with O_EXCL leaves any existing entry untouched and skips that name. Any other
    // failure stops seeding, while earlier copies stay and remain listed in seeded.
    const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      if (errno == EEXIST) continue;
      result.error = sysErr("open", dst, errno);
      return result;
    }
    size_t off = 0;
    while (off < content.size()) {
      const auto w = write(out, content.data() + off, content.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        result.error = sysErr("write", dst, errno);
        close(out);
        return result;
      }
      off += static_cast<size_t>(w);
    }
    if (close(out) != 0) {
      result.error = sysErr("close", dst, errno);
      return result;
    }
    result.seeded.push_back(name);
  }
  return result;
}

SeedResult seedGeoIfTrusted(const std::string& source, const std::string& target) {
  // Refuses before any write, so the returned result has trusted false and nothing seeded.
  if (!trustedRootDir(target)) {
    logLine("⚠️ geo 目录 " + target + " 不可信,跳过名单播种(绝不以 root 往一个不可信的目录里写文件)");
    return {};
  }
  auto result = seedGeoFiles(source, target);
  result.trusted = true;
  if (!result.error.empty()) {
    logLine("⚠️ 播种 geo 名单失败: " + result.error);
  } else if (!result.seeded.empty()) {
    logLine("已把随包的 geo 名单播种进" + target + ":" + helpercfg::Join(result.seeded, "、"));
  }
  std::vector<std::string> missing;
  // Runs whether seeding succeeded or not. stat follows links, so a link to an existing file
  // counts as present.
  for (const auto& name : requiredGeoFiles) {
    struct stat st {};
    if (stat(joinPath(target, name).c_str(), &st) != 0) missing.push_back(name);
  }
  if (!missing.empty()) {
    logLine("⚠️⚠️ geo 目录 " + target + " 里缺 " + helpercfg::Join(missing, "、") +
            ":GEOSITE,cn / GEOIP,cn 规则【不会命中】,国内网站会全部走机场,内核不报错。发布清单:打包时把 "
            "scripts/collect-geo.sh 产出的 geo/ 原样放到 orvo-helper 旁边(" +
            source + "),小助手启动会把它播种进来");
  }
  return result;
}

// prepareControlledDir's verdicts are not kept here. Seeding instead makes its own trust check on
// the geo directory.
void prepareControlledDirs(const HelperPaths& paths, const std::string& exeDir) {
  prepareControlledDir(paths.providersDir, 0700, "provider 缓存");
  prepareControlledDir(paths.stateDir, 0700, "内核状态持久化");
  prepareControlledDir(paths.geoDir, 0755, "geo 名单");
  seedGeoIfTrusted(joinPath(exeDir, "geo"), paths.geoDir);
}

}  // namespace movaro::helper
