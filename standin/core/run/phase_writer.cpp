/*
 * Implements PhaseWriter::write, which records startup progress in a small JSON file and only
 * moves forward through a fixed list of phases.
 */
#include "run/phase_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace movaro::standin::run {
namespace {

const char* const kOrder[] = {"load-config", "prepare", "create-adapter", "resolve-servers", "install-routes",
                              "ready"};

// Ranks run from 1 to 6 in list order. An unknown phase ranks 0, so it is never written.
int rankOf(const std::string& phase) {
  for (int i = 0; i < 6; ++i)
    if (phase == kOrder[i]) return i + 1;
  return 0;
}

}  // namespace

void PhaseWriter::write(const std::string& phase) {
  const int rank = rankOf(phase);
  if (path_.empty() || rank <= rank_) return;
  // The rank advances before the write, so a phase whose write fails is not tried again.
  rank_ = rank;
  nlohmann::ordered_json j;
  j["phase"] = phase;
  j["pid"] = static_cast<long long>(::getpid());
  const auto bytes = j.dump();
  // The temporary name carries the pid, so two processes writing the same path never share a
  // temporary file. The rename then replaces the target in one step.
  const auto tmp = path_ + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace movaro::standin::run
