// A copy of Movaro's single-instance start path in a process of its own, for the tests:
//   movaro_instance_driver <directory> <bundle path> [arguments of the launch...]
// Prints "alone" and keeps serving until killed, or "yield", hands the launch's URL arguments
// over and ends as a yielding copy does. On its way out it prints whether the yield timer fired.
// With MOVARO_INSTANCE_GATE naming a file, it prints "ready" and waits for a shared lock on that
// file before the check, so that a test can let many copies check at the same moment.
#include <QCoreApplication>
#include <QTextStream>
#include <QTimeZone>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "LinkBridge.h"
#include "RunnerLog.h"
#include "SingleInstance.h"
#include "core/async/qt_scheduler.h"

namespace {

using namespace movaro;
using namespace movaro::runner;

// The program's scheduler, noting whether any timer it set has fired.
class NotingScheduler final : public Scheduler {
 public:
  Instant now() const override { return real_.now(); }
  std::int64_t monotonicMicros() const override { return real_.monotonicMicros(); }
  QTimeZone localTimeZone() const override { return real_.localTimeZone(); }
  Timer singleShot(Duration delay, std::function<void()> callback) override {
    return real_.singleShot(delay, [this, callback = std::move(callback)] {
      fired = true;
      callback();
    });
  }
  Timer periodic(Duration period, std::function<void()> callback) override {
    return real_.periodic(period, std::move(callback));
  }
  bool fired = false;

 private:
  QtScheduler real_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 3) {
    std::fputs("usage: movaro_instance_driver <directory> <bundle path> [arguments...]\n", stderr);
    return 64;
  }
  NotingScheduler scheduler;
  QTextStream out(stdout);
  SingleInstance::Setup setup;
  setup.directory = arguments[1];
  setup.bundlePath = arguments[2];
  setup.pid = QCoreApplication::applicationPid();
  setup.scheduler = &scheduler;
  setup.log = std::make_shared<StandardErrorRunnerLog>();
  setup.endProcess = [] { QCoreApplication::exit(0); };
  setup.openUrls = [&out](const QStringList& urls) { out << "opened " << urls.join(u' ') << Qt::endl; };
  setup.showMainWindow = [&out] { out << "shown" << Qt::endl; };
  SingleInstance instance(std::move(setup));

  if (const QByteArray gate = qgetenv("MOVARO_INSTANCE_GATE"); !gate.isEmpty()) {
    out << "ready" << Qt::endl;
    const int fd = ::open(gate.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 70;
    ::close(fd);
  }
  const bool yielding = instance.checkAtLaunch();
  out << (yielding ? "yield" : "alone") << Qt::endl;
  if (yielding) {
    // Where the system would hand the launch's URLs to the application.
    LinkBridge links([] {});
    const QStringList urls = openedUrlArguments(arguments.mid(2));
    if (!urls.isEmpty()) deliverOpenedUrls(instance, links, urls);
  }
  const int status = QCoreApplication::exec();
  out << "timer " << (scheduler.fired ? "fired" : "idle") << Qt::endl;
  return status;
}
