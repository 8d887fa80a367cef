// -parse-subscription: share links one per line, Base64-wrapped, or SIP008. Only a UserError may
// leave the reader; anything else would end the run as an internal fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "subscription_text.h"
#include "user_error.h"

using namespace movaro::standin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SubscriptionText text;
  try {
    text = readSubscriptionText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const UserError&) {
    return 0;
  }
  if (text.outbounds.size() + text.skipped.size() != static_cast<std::size_t>(text.entries)) std::abort();
  for (const auto& outbound : text.outbounds) {
    if (!outbound.is_object() || !outbound.value("type", nlohmann::ordered_json()).is_string()) std::abort();
    const auto port = outbound.find("server_port");
    if (port != outbound.end() && (!port->is_number_integer() || *port < 1 || *port > 65535)) std::abort();
  }
  text.outbounds.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
