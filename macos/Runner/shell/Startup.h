#pragma once

#include <QStringList>
#include <functional>
#include <memory>

class QWidget;

namespace movaro {
class Scheduler;
namespace channels {
class BinaryMessenger;
}
}  // namespace movaro

namespace movaro::runner {

class AppDelegate;
class HelperClient;
class MainWindow;

// Movaro's composition: every native service built once, the window loaded, App hosted. The
// program makes one; tests make one in their own process.
class Startup {
 public:
  struct Options {
    QStringList arguments;
    // App's entry on its end of the channels; empty: the program's App.
    std::function<QWidget*(channels::BinaryMessenger& app)> hostApp{};
    // Ends the process with a status (the program: the event loop's exit).
    std::function<void(int status)> exit{};
    bool withStatusItem = true;
    // In place of the event loop's scheduler and of this process's executable (tests).
    Scheduler* scheduler = nullptr;
    QString executable{};
    // The executable whose bundle App's updates replace, in place of this process's (tests).
    QString updatedExecutable{};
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
