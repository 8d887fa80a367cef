/*
 * Gives each test its own temporary directory as MACSIM_ROOT and runs the macsim binary against it
 * as a real child process. SetUp creates the directory and TearDown deletes it with everything
 * inside. env builds the child's environment from that root, and the macsim and networksetup
 * helpers pass it to every run. writeFile and readFile reach files under the same root, so a test
 * can seed state before a run and inspect it afterwards.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace movaro::macsim::testing {

// A fresh MACSIM_ROOT per test; tools run as real processes against it.
class MacsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "macsim-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, which is why it gets the string's own
    // buffer and why root_ is taken from tmpl afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  EnvChanges env(EnvChanges extra = {}) const {
    // The fault variable is removed so that a value set in the runner's own environment cannot
    // leak into a test. Entries in extra are applied last and override both defaults.
    EnvChanges e{{"MACSIM_ROOT", root_.string()}, {"MACSIM_FAULT_networksetup", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  Result macsim(const std::vector<std::string>& args, EnvChanges extra = {}) const {
    return run(MACSIM_BIN, args, env(std::move(extra)));
  }

  Result networksetup(std::vector<std::string> args, EnvChanges extra = {}) const {
    args.insert(args.begin(), "networksetup");
    return macsim(args, std::move(extra));
  }

  void init() const { ASSERT_EQ(macsim({"--init"}).exitCode, 0); }

  void writeFile(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / name) << text;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(root_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
};

}  // namespace movaro::macsim::testing
