// -import-config: a whole configuration, JSON or YAML. Only a UserError may leave the reader, and
// the answer is an object with the outbounds and warnings App reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_import.h"
#include "user_error.h"

using namespace movaro::standin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json answer;
  try {
    answer = importConfig(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const UserError&) {
    return 0;
  }
  const auto config = answer.find("config");
  if (config == answer.end() || !config->is_object()) std::abort();
  const auto outbounds = config->find("outbounds");
  if (outbounds == config->end() || !outbounds->is_array()) std::abort();
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) std::abort();
  }
  if (!answer["warnings"].is_array()) std::abort();
  const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!nlohmann::json::accept(text)) std::abort();
  return 0;
}
