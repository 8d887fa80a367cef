/*
 * Keeps run services in a function-local static vector, so static registrars in other files can
 * add to it during static initialization whatever their order.
 */
#include "run/run_services.h"

namespace movaro::standin::run {
namespace {
std::vector<RunService>& registry() {
  static std::vector<RunService> services;
  return services;
}
}  // namespace

void registerRunService(RunService service) { registry().push_back(service); }
const std::vector<RunService>& runServices() { return registry(); }

}  // namespace movaro::standin::run
