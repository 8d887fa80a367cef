/*
 * Reads and checks the engine's phase file, and ranks phase words by their place in a fixed start
 * order. ReadFile opens the path without following a link and without blocking, refuses anything
 * but a regular file, reads up to a little past the size cap, then parses JSON. It accepts only an
 * object whose "phase" word ranks above zero, with an optional integer "pid". Each failure comes
 * back as text in the result's error, with phase left empty.
 */
#include "desktop/phase/phase.h"

#include "desktop/helpercfg/encode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace movaro::helper::phase {

const std::vector<std::string> phaseOrder = {"load-config",     "prepare",        "create-adapter",
                                             "resolve-servers", "install-routes", "ready"};

// Rank is the word's position plus one, so "prepare" gives 2 and "ready" gives 6. The empty text's
// 0 and an unknown word's -1 both fail ReadFile's check for a rank above zero.
int Rank(std::string_view p) {
  if (p.empty()) return 0;
  const auto it = std::find(phaseOrder.begin(), phaseOrder.end(), p);
  return it == phaseOrder.end() ? -1 : static_cast<int>(it - phaseOrder.begin()) + 1;
}

FileResult ReadFile(const std::string& path) {
  FileResult r;
  // Never through a link, and never blocked by something that is not a plain file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.error = "open " + path + ": " + std::strerror(errno);
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = "phase: " + path + " 不是普通文件";
    close(fd);
    return r;
  }
  std::string text;
  char buf[1024];
  while (true) {
    const auto n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = "read " + path + ": " + std::strerror(errno);
      close(fd);
      return r;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Stopping at the first read past the cap keeps a huge file from being read in full. The check
    // below then refuses anything over 4096 bytes.
    if (text.size() > kMaxPhaseFileBytes) break;
  }
  close(fd);
  if (text.size() > kMaxPhaseFileBytes) {
    r.error = "phase: 阶段文件太大";
    return r;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    r.error = helpercfg::ReaderErrorText(e);
    return r;
  }
  if (!j.is_object()) {
    r.error = "phase: 阶段文件不是 JSON 对象";
    return r;
  }
  const auto ph = j.find("phase");
  if (ph == j.end() || !ph->is_string() || Rank(ph->get<std::string>()) <= 0) {
    r.error = "phase: 阶段文件里的取值不认识";
    return r;
  }
  // An absent or null pid leaves 0, but a pid that is present and not an integer fails the whole
  // read.
  if (const auto pid = j.find("pid"); pid != j.end() && !pid->is_null()) {
    if (!pid->is_number_integer()) {
      r.error = "phase: 阶段文件里的 pid 不是整数";
      return r;
    }
    r.pid = pid->get<int64_t>();
  }
  r.phase = ph->get<std::string>();
  return r;
}

}  // namespace movaro::helper::phase
