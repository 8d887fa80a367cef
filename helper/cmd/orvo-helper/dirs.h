#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace movaro::helper {

struct HelperPaths;

inline const std::vector<std::string> requiredGeoFiles = {"geoip-cn.txt", "geosite-cn.txt"};

// Exists, is a directory and no link, owned by root, writable by nobody else. Decided afresh each time.
bool trustedRootDir(const std::string& path);

// Each returns an error text, empty on success.
std::string mkdirAll(const std::string& path, mode_t mode);
std::string chmodDirNoFollow(const std::string& path, mode_t mode);
std::string chownFile(const std::string& path, uid_t uid);

bool prepareControlledDir(const std::string& path, mode_t mode, const std::string& label);
void prepareControlledDirs(const HelperPaths& paths, const std::string& exeDir);

struct SeedResult {
  std::vector<std::string> seeded;
  std::string error;
  bool trusted = false;
};

// Copies regular files of `source` into `target` that are not there yet; never overwrites.
SeedResult seedGeoFiles(const std::string& source, const std::string& target);
SeedResult seedGeoIfTrusted(const std::string& source, const std::string& target);

}  // namespace movaro::helper
