/*
 * Checks how launchCore writes the engine's configuration and log files and how phase::ReadFile
 * treats the phase file, each inside a fresh directory. The fixture points every helper path into
 * that directory and removes it before and after each test. reap waits for a launched child and
 * closes its log descriptor, so no process or descriptor outlives a test. Launching /bin/true
 * keeps each run short while still creating the files.
 */
#include "cmd/orvo-helper/engine.h"
#include "cmd/orvo-helper/paths.h"
#include "desktop/phase/phase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace movaro::helper {
namespace {

namespace fs = std::filesystem;

class EngineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so separate runs of this binary never share it.
    // remove_all first clears whatever a killed earlier run left behind.
    dir_ = fs::temp_directory_path() / ("engine-files-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_.runDir = dir_.string();
    paths_.cfgPath = (dir_ / "orvo-config.json").string();
    paths_.logPath = (dir_ / "orvo-core.log").string();
    paths_.phaseFilePath = (dir_ / "core-phase.json").string();
    paths_.stateDir = (dir_ / "state").string();
    paths_.tunStatePath = (dir_ / "state" / "tun-routes-darwin.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void reap(const Launch& l) {
    if (l.pid > 0) {
      int status = 0;
      waitpid(l.pid, &status, 0);
    }
    if (l.logFd >= 0) close(l.logFd);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  HelperPaths paths_;
};

TEST_F(EngineFiles, ConfigIsPrivateEvenWhenAnEarlierFileWasNot) {
  { std::ofstream(paths_.cfgPath) << "old"; }
  // A world-readable file already at the path must end up 0600 holding only the new content, so
  // neither the old mode nor the old text survives.
  chmod(paths_.cfgPath.c_str(), 0644);
  const auto l = launchCore(paths_, "/bin/true", R"({"password":"secret"})");
  reap(l);
  ASSERT_EQ(l.error, "");
  struct stat st {};
  ASSERT_EQ(stat(paths_.cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(paths_.cfgPath), R"({"password":"secret"})");
}

TEST_F(EngineFiles, LinksAtTheConfigOrLogPathAreNeverFollowed) {
  const auto victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }

  fs::create_symlink(victim, paths_.cfgPath);
  const auto cfgLinked = launchCore(paths_, "/bin/true", "{}");
  reap(cfgLinked);
  EXPECT_NE(cfgLinked.error, "");
  // A link at the config path fails the launch before any process starts, so pid is -1 and the
  // linked file keeps its text.
  EXPECT_EQ(cfgLinked.pid, -1);
  EXPECT_EQ(read(victim), "keep");

  fs::remove(paths_.cfgPath);
  fs::create_symlink(victim, paths_.logPath);
  const auto logLinked = launchCore(paths_, "/bin/true", "{}");
  reap(logLinked);
  EXPECT_EQ(logLinked.error, "");  // the engine runs with its output discarded
  // A link at the log path still leaves the linked file's text untouched.
  EXPECT_EQ(logLinked.logFd, -1);
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(EngineFiles, PhaseFileThatIsNotAPlainFileIsRefusedAtOnce) {
  const auto target = dir_ / "elsewhere.json";
  { std::ofstream(target) << R"({"phase":"ready","pid":1})"; }
  fs::create_symlink(target, paths_.phaseFilePath);
  EXPECT_NE(phase::ReadFile(paths_.phaseFilePath).error, "");

  // A pipe with no writer would block an ordinary open for ever.
  fs::remove(paths_.phaseFilePath);
  ASSERT_EQ(mkfifo(paths_.phaseFilePath.c_str(), 0600), 0);
  const auto fifo = phase::ReadFile(paths_.phaseFilePath);
  EXPECT_NE(fifo.error, "");
  EXPECT_EQ(fifo.phase, "");

  fs::remove(paths_.phaseFilePath);
  { std::ofstream(paths_.phaseFilePath) << R"({"phase":"prepare","pid":42})"; }
  const auto plain = phase::ReadFile(paths_.phaseFilePath);
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.phase, "prepare");
  EXPECT_EQ(plain.pid, 42);
}

}  // namespace
}  // namespace movaro::helper
