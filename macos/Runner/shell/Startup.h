#pragma once

#include <QStringList>
#include <functional>
#include <memory>

class QWidget;

namespace movaro {
class Scheduler;
struct AppHost;
}  // namespace movaro

namespace movaro::runner {

class AppDelegate;
class HelperClient;
class MainWindow;
class RunnerLog;

// Movaro's composition: every native service built once, the window loaded, App hosted. The
// program makes one; tests make one in their own process.
class Startup {
 public:
  struct Options {
    QStringList arguments;
    // App's entry, given App's end of the channels and what the bundle states; empty: the program's App.
    std::function<QWidget*(AppHost host)> hostApp{};
    // Ends the process with a status (the program: the event loop's exit).
    std::function<void(int status)> exit{};
    bool withStatusItem = true;
    // In place of the event loop's scheduler and of this process's executable (tests).
    Scheduler* scheduler = nullptr;
    QString executable{};
    // The executable whose bundle App's updates replace, in place of this process's (tests).
    QString updatedExecutable{};
    // In place of standard error (tests).
    std::shared_ptr<RunnerLog> log{};
  };

  explicit Startup(Options options);
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Loads the window; false when this copy yields to another running copy (it then ends on its
  // own once the links are handed over).
  bool start();

  MainWindow& window();
  AppDelegate& delegate();
  HelperClient& helper();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace movaro::runner
