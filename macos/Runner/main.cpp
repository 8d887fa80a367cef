#include <QApplication>
#include <QTextStream>
#include <cstdio>

#include "Brand.h"
#include "CommandRunner.h"
#include "HelperClient.h"
#include "HelperClock.h"
#include "HelperDigests.h"
#include "InstallPrompt.h"
#include "MainWindow.h"
#include "MovaroDefaults.h"
#include "RunnerLog.h"
#include "SystemInfo.h"
#include "SystemPaths.h"

namespace {

using namespace movaro::runner;

// The sandbox's variables that development builds hand to the installer and the daemon.
QList<QPair<QString, QString>> sandboxVariables(const SystemPaths& paths) {
  if (!paths.isRelocated()) return {};
  QList<QPair<QString, QString>> vars{
      {QStringLiteral("MOVARO_DEV_ROOT"), paths.resolve(u"/")},
      {QStringLiteral("MOVARO_TOOLS_DIR"), paths.tool(u"launchctl").section(u'/', 0, -2)},
  };
  for (const char* name : {"MACSIM_ROOT", "MOVARO_HELPER_TEST_LOCAL_PORT", "MOVARO_CORE_RUN_KNOBS"})
    if (const auto value = qEnvironmentVariable(name); !value.isEmpty()) vars.append({QLatin1String(name), value});
  return vars;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Movaro"));
  QApplication::setOrganizationName(QStringLiteral("Movaro"));

  const auto paths = SystemPaths::fromEnvironment();
  const auto bundle = Brand::bundleOf(QApplication::applicationFilePath());
  SteadyHelperClock clock;
  ProcessCommandRunner runner(paths);
  const MacsimOsVersion osVersion(qEnvironmentVariable("MACSIM_ROOT"));
  HelperClientSetup setup(
      Brand(paths, bundle ? std::optional(Brand::resourceDirOf(*bundle)) : std::nullopt, bundle.value_or(QString())));
  setup.clock = &clock;
  setup.runner = &runner;
  setup.packagedDigests = packagedHelperDigests();
  // The menu-bar labels the status item saved in the last run, in the last language App used.
  setup.installPrompt = [defaults = MovaroDefaults::in(paths)] { return helperInstallPrompt(defaults); };
  setup.log = RunnerLog::lineSink(std::make_shared<StandardErrorRunnerLog>());
  setup.acceptOwnUserPeer = paths.isRelocated();
  setup.installEnvironment = sandboxVariables(paths);
  setup.environmentFacts = [&osVersion] {
    return EnvironmentFacts{osVersion.productVersion(), machineName(), QApplication::applicationVersion(), std::nullopt};
  };
  HelperClient helper(std::move(setup));

  movaro::runner::MainWindow window;
  window.show();
  return QApplication::exec();
}
