#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "bundle_id.h"

namespace movaro::testing {

struct Ran {
  int exitCode = -1;
  QString output;  // standard output and error together
};

// A sandbox whose path holds a blank and Chinese characters: MACSIM_ROOT with two signing
// identities ("Dev", "Other"), an installed bundle and the staged swap script as development builds
// write it. Every application the tests open is ended and reaped afterwards.
class MacUpdateSandbox : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A bundle "Movaro.app" in `dir`: build and version, the fake executable's behaviour, signed by
  // `identity` ("-" ad-hoc, empty: unsigned).
  QString makeBundle(const QString& dir, int build, const QString& behaviour = QStringLiteral("stay"),
                     const QString& identity = QStringLiteral("Dev"),
                     const QString& bundleId = QStringLiteral(MOVARO_BUNDLE_ID),
                     const QString& buildText = QString());
  // Zips the folder's bundle with ditto (--keepParent) and marks the zip as downloaded.
  QString zipBundle(const QString& bundle, const QString& zipName = QStringLiteral("pkg.zip"));

  // Runs a tool of macsim or any program with MACSIM_ROOT set; waits for its end.
  Ran runProgram(const QString& program, const QStringList& arguments) const;
  Ran tool(const QString& name, const QStringList& arguments) const;
  Ran script(const QStringList& arguments) const;
  // Starts the script detached from the test (its own session); its pid.
  qint64 startScript(const QStringList& arguments) const;
  // Waits for a process the test started and gives its exit code.
  int waitFor(qint64 pid) const;

  // Opens a bundle with macsim's open and gives the pid of the process it started.
  qint64 openApp(const QString& bundle);
  // Processes whose argv[0] is `exe` (zombies excluded).
  std::vector<qint64> runningExec(const QString& exe) const;
  bool alive(qint64 pid) const;

  QString readText(const QString& path) const;
  void writeText(const QString& path, const QString& text) const;
  bool exists(const QString& path) const;
  bool hasQuarantine(const QString& bundle) const;

  QStringList commonArgs() const;

  QString root;       // the sandbox
  QString macsimRoot;
  QString apps;       // folder of the installed bundle
  QString target;     // the installed bundle
  QString stage;
  QString logPath;
  QString resultPath;
  QString scriptPath;
  QString exe;        // the installed bundle's executable
  // Where bundles made from here on give their word once started (empty: they give none), as a new
  // version does after an upgrade.
  QString speaksTo;
};

}  // namespace movaro::testing
