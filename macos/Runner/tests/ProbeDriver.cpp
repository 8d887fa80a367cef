// Runs one physical probe the way Movaro does and prints {"result": map or null, "ms": wall time}.
// The network tests start it inside their client namespace:
//   movaro_probe_driver '<request map as JSON>' [--unbound]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include <QCoreApplication>

#include "ConnectionCheck.h"
#include "PhysicalProbe.h"
#include "RunnerLog.h"
#include "core/async/qt_scheduler.h"

namespace {

// Opens plain sockets: what a probe would do without its binding, so that the path check has to
// catch it.
class UnboundOpener final : public movaro::runner::BoundSocketOpener {
 public:
  int open(const sockaddr_storage& peer, int type, const QString&) override {
    return ::socket(peer.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: movaro_probe_driver '<request JSON>' [--unbound]\n";
    return 64;
  }
  nlohmann::ordered_json request;
  try {
    request = nlohmann::ordered_json::parse(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "bad request: " << e.what() << "\n";
    return 64;
  }
  auto platform =
      movaro::runner::ProbePlatform::system(std::make_shared<movaro::runner::StandardErrorRunnerLog>());
  for (int i = 2; i < argc; ++i)
    if (std::string(argv[i]) == "--unbound") platform.sockets = std::make_shared<UnboundOpener>();

  movaro::QtScheduler scheduler;
  movaro::runner::ConnectionCheck check(scheduler, movaro::runner::ConnectionCheck::physicalRun(platform));
  // Started from the running loop, so that an answer given at once can still end it.
  QMetaObject::invokeMethod(
      &app,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        check.physicalProbe(request, [start](std::optional<nlohmann::ordered_json> result) {
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          const nlohmann::ordered_json out = {{"result", result ? *result : nlohmann::ordered_json()},
                                              {"ms", ms.count()}};
          std::cout << out.dump() << std::endl;
          QCoreApplication::exit(0);
        });
      },
      Qt::QueuedConnection);
  return QCoreApplication::exec();
}
