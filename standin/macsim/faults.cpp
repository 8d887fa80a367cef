/*
 * Picks the simulated fault for one tool: a non-empty MACSIM_FAULT_<tool> variable decides alone,
 * otherwise the tool's string entry in faults.json under the root, otherwise Fault::None.
 */
#include "macsim/faults.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

namespace movaro::macsim {
namespace {

// `where` names the variable or file in the error message, e.g. "MACSIM_FAULT_ifconfig: unknown
// fault ...".
Fault parse(const std::string& value, const std::string& where) {
  if (value.empty() || value == "none") return Fault::None;
  if (value == "fail") return Fault::Fail;
  if (value == "hang") return Fault::Hang;
  throw std::runtime_error(where + ": unknown fault \"" + value + "\" (expected fail, hang or none)");
}

}  // namespace

Fault faultFor(std::string_view tool, const std::filesystem::path& root) {
  const std::string name(tool);
  const std::string var = "MACSIM_FAULT_" + name;
  // A variable set to an empty string is skipped, so the file still applies.
  if (const char* v = std::getenv(var.c_str()); v && *v) return parse(v, var);
  if (root.empty()) return Fault::None;

  const auto file = root / "faults.json";
  std::error_code ec;
  // An error while checking for the file counts as no file.
  if (!std::filesystem::exists(file, ec)) return Fault::None;
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  nlohmann::json faults;
  try {
    faults = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(file.string() + " is not valid JSON: " + e.what());
  }
  if (!faults.is_object()) throw std::runtime_error(file.string() + " must hold a JSON object");
  auto it = faults.find(name);
  // A missing or null entry means no fault; any other non-string value throws.
  if (it == faults.end() || it->is_null()) return Fault::None;
  if (!it->is_string()) throw std::runtime_error(file.string() + ": \"" + name + "\" must be a string");
  return parse(it->get<std::string>(), file.string());
}

}  // namespace movaro::macsim
