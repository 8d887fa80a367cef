#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace movaro::standin::run {

// What a service started alongside the run gets: the configuration as the helper wrote it.
struct RunContext {
  const nlohmann::json& config;
  std::string controllerSocket;  // "external_controller_unix", empty when absent
};

// A service that lives as long as the run (the HTTP controller registers itself here). `start`
// returns an error text, empty on success; `stop` is called before the run ends.
struct RunService {
  std::string_view name;
  std::string (*start)(const RunContext& context);
  void (*stop)();
};

void registerRunService(RunService service);
const std::vector<RunService>& runServices();

struct RunServiceRegistrar {
  explicit RunServiceRegistrar(RunService service) { registerRunService(service); }
};

}  // namespace movaro::standin::run

#define MOVARO_CORE_RUN_SERVICE_CONCAT2(a, b) a##b
#define MOVARO_CORE_RUN_SERVICE_CONCAT(a, b) MOVARO_CORE_RUN_SERVICE_CONCAT2(a, b)
#define MOVARO_CORE_RUN_SERVICE(name, start, stop)                                                          \
  static const ::movaro::standin::run::RunServiceRegistrar MOVARO_CORE_RUN_SERVICE_CONCAT(runService_, \
                                                                                         __LINE__) {   \
    ::movaro::standin::run::RunService { name, start, stop }                                           \
  }
