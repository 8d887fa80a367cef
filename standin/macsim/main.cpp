// macsim: the macOS system tools this machine lacks, over the state under MACSIM_ROOT.
// Called through a link named after a tool (busybox style) or as `macsim <tool> args...`.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "macsim/faults.h"
#include "macsim/state_store.h"
#include "macsim/tool.h"

namespace {

using namespace movaro::macsim;

constexpr int kUsage = 64;         // EX_USAGE
constexpr int kStateFailure = 70;  // EX_SOFTWARE
constexpr int kNoSuchTool = 127;

// Lists every tool the registry knows after the usage lines.
void usage(std::ostream& out) {
  out << "usage: macsim <tool> [arguments...]\n"
         "       macsim --init     write the default state under MACSIM_ROOT unless one exists\n"
         "tools:";
  for (const auto& t : tools()) out << ' ' << t.name;
  out << '\n';
}

// pause returns after each handled signal, so the loop keeps waiting until a signal ends the
// process.
[[noreturn]] void hangUntilKilled(const std::string& tool) {
  std::cerr << "macsim: " << tool << " hangs until killed (simulated fault)" << std::endl;
  for (;;) ::pause();
}

int runTool(const std::string& name, std::vector<std::string> args) {
  const auto* tool = findTool(name);
  if (!tool) {
    std::cerr << "macsim: unknown tool \"" << name << "\"\n";
    usage(std::cerr);
    return kNoSuchTool;
  }
  const char* root = std::getenv("MACSIM_ROOT");
  // The fault is checked before the state store is opened, so a failing or hanging tool leaves the
  // state untouched; the Hang case cannot fall through, as hangUntilKilled never returns.
  switch (faultFor(name, root ? std::filesystem::path(root) : std::filesystem::path())) {
    case Fault::Hang:
      hangUntilKilled(name);
    case Fault::Fail:
      std::cerr << name << ": simulated failure\n";
      return 1;
    case Fault::None:
      break;
  }
  const auto store = StateStore::fromEnvironment();
  return tool->run(Invocation{std::move(args), store, std::cout, std::cerr});
}

int run(int argc, char** argv) {
  // Run through a link, the link's base name is the tool and every argument goes to it; run as
  // macsim, the first argument names the tool. argv[0] is never passed on.
  const std::string self = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "macsim";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (self != "macsim") return runTool(self, std::move(args));

  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    usage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? kUsage : 0;
  }
  if (args[0] == "--init") {
    if (args.size() != 1) {
      usage(std::cerr);
      return kUsage;
    }
    // --init accepts no further argument.
    StateStore::fromEnvironment().seedNetworkIfMissing();
    return 0;
  }
  const auto name = args[0];
  args.erase(args.begin());
  return runTool(name, std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Standard output is flushed before any error message so earlier output comes first; any
    // std::exception, such as a bad fault setting, ends the run with 70.
    const int rc = run(argc, argv);
    std::cout.flush();
    return rc;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "macsim: " << e.what() << '\n';
    return kStateFailure;
  }
}
