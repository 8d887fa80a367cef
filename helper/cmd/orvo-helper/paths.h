#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace movaro::helper {

// A fixed macOS path ("/Library/...", "/dev/console"). Development builds put it under the root
// named by MOVARO_DEV_ROOT; release builds return it unchanged and ignore the environment.
std::string systemPath(std::string_view macPath);

// The absolute path of a system tool ("/usr/sbin/netstat"). Development builds find the tool
// by its name in the simulated tools' folder (MOVARO_TOOLS_DIR or the built-in one).
std::string toolPath(std::string_view macToolPath);

// Every fixed path of the helper, computed once at start.
struct HelperPaths {
  std::string supportDirName;
  std::string coreBinName;
  std::string runDir;
  std::string sockPath;
  std::string controlSock;
  std::string cfgPath;
  std::string logPath;
  std::string providersDir;
  std::string geoDir;
  std::string stateDir;
  std::string fakeIPStateBase;
  std::string tunStatePath;
  std::string proxyBackupPath;
  std::string proxyOwnPath;
  std::string legacyMigratedMarker;
  std::string phaseFilePath;
  // The helper's own note of the engine it launched last (pid and start mark).
  std::string engineRecordPath;
  std::string consolePath;

  static HelperPaths make(std::string_view supportDirName, std::string_view coreBinName);
};

// The running program's absolute path, or empty when the system cannot tell.
std::string executablePath();
std::string dirOf(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

std::string coreBinFor(const std::string& exePath, std::string_view coreBinName);

void printPaths(std::ostream& out, const HelperPaths& paths, const std::string& exePath);

}  // namespace movaro::helper
