/*
 * Builds every fixed file path of the helper from a support-folder name and an engine name. It
 * also finds the running executable and the engine beside it. Release builds
 * (MOVARO_HELPER_RELEASE_PATHS) use the macOS paths unchanged. Other builds move system paths
 * under MOVARO_DEV_ROOT and look for tools in MOVARO_TOOLS_DIR. printPaths prints a subset of the
 * paths as key=value lines.
 */
#include "cmd/orvo-helper/paths.h"

#include "cmd/orvo-helper/brand.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace movaro::helper {
namespace {

#if !defined(MOVARO_HELPER_RELEASE_PATHS)
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the fallback.
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string stripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
#endif

}  // namespace

std::string systemPath(std::string_view macPath) {
#if defined(MOVARO_HELPER_RELEASE_PATHS)
  return std::string(macPath);
#else
  // A development build never touches the real system paths, even when no root is given.
  auto root = stripTrailingSlash(envOr("MOVARO_DEV_ROOT", ""));
  // "/" would map onto the real system paths, so it is treated like an empty root.
  // MOVARO_DEV_ROOT="/x/" gives "/x/Library/...".
  if (root.empty() || root == "/") root = "/tmp/mvr";
  return root + std::string(macPath);
#endif
}

std::string toolPath(std::string_view macToolPath) {
#if defined(MOVARO_HELPER_RELEASE_PATHS)
  return std::string(macToolPath);
#else
#ifndef MOVARO_HELPER_DEFAULT_TOOLS_DIR
#define MOVARO_HELPER_DEFAULT_TOOLS_DIR ""
#endif
  const auto dir = envOr("MOVARO_TOOLS_DIR", MOVARO_HELPER_DEFAULT_TOOLS_DIR);
  // Only the final name survives: "/usr/sbin/netstat" becomes "netstat", which is joined to the
  // tools folder, or returned bare when no folder is set.
  const auto slash = macToolPath.rfind('/');
  const auto name =
      std::string(slash == std::string_view::npos ? macToolPath : macToolPath.substr(slash + 1));
  return dir.empty() ? name : joinPath(dir, name);
#endif
}

std::string dirOf(const std::string& path) {
  const auto p = std::filesystem::path(path).parent_path().string();
  // A bare name such as "helper" has no parent and gives ".".
  return p.empty() ? "." : p;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // An absolute name replaces dir entirely under operator/. lexically_normal folds "." and ".."
  // segments.
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

HelperPaths HelperPaths::make(std::string_view dirName, std::string_view coreName) {
  HelperPaths p;
  p.supportDirName = std::string(dirName);
  p.coreBinName = std::string(coreName);
  // systemPath is applied once to the base, so every path derived from it inherits the development
  // root.
  const auto base = systemPath("/Library/Application Support/" + p.supportDirName);
  p.runDir = base + "/run";
  p.sockPath = p.runDir + "/helper.sock";
  p.controlSock = p.runDir + "/control.sock";
  p.cfgPath = p.runDir + "/orvo-config.json";
  p.logPath = p.runDir + "/orvo-core.log";
  p.providersDir = p.runDir + "/providers";
  p.geoDir = base + "/geo";
  p.stateDir = p.runDir + "/state";
  p.fakeIPStateBase = p.stateDir + "/fakeip";
  p.tunStatePath = p.stateDir + "/tun-routes-darwin.json";
  p.proxyBackupPath = p.runDir + "/proxy-backup.json";
  p.proxyOwnPath = p.runDir + "/proxy-ours.json";
  p.legacyMigratedMarker = p.runDir + "/proxy-legacy-migrated";
  p.phaseFilePath = p.runDir + "/core-phase.json";
  p.engineRecordPath = p.runDir + "/core-launched.json";
  p.consolePath = systemPath("/dev/console");
  return p;
}

std::string executablePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // Fails when the path does not fit the buffer, and then yields empty.
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  char real[PATH_MAX];
  // realpath resolves links; if it fails, the unresolved path is returned.
  return realpath(buf, real) ? std::string(real) : std::string(buf);
#else
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, so the string is built from the returned length.
  const auto n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
#endif
}

std::string coreBinFor(const std::string& exePath, std::string_view coreName) {
  // Without an executable path the engine is named bare, with no folder.
  if (exePath.empty()) return std::string(coreName);
  return joinPath(dirOf(exePath), std::string(coreName));
}

void printPaths(std::ostream& out, const HelperPaths& p, const std::string& exePath) {
  // Only the paths up to proxyBackupPath are printed; the later fields of HelperPaths are left
  // out.
  const std::pair<const char*, std::string> lines[] = {
      {"helperVersion", std::string(helperVersion)},
      {"supportDirName", p.supportDirName},
      {"coreBinName", p.coreBinName},
      {"coreBin", coreBinFor(exePath, p.coreBinName)},
      {"runDir", p.runDir},
      {"sockPath", p.sockPath},
      {"controlSock", p.controlSock},
      {"cfgPath", p.cfgPath},
      {"logPath", p.logPath},
      {"providersDir", p.providersDir},
      {"geoDir", p.geoDir},
      {"stateDir", p.stateDir},
      {"fakeIPStateBase", p.fakeIPStateBase},
      {"tunStatePath", p.tunStatePath},
      {"proxyBackupPath", p.proxyBackupPath},
  };
  for (const auto& [key, value] : lines) out << key << '=' << value << '\n';
}

}  // namespace movaro::helper
