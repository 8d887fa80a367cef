// libFuzzer target: the socket request reader and the configuration filter and injection.
#include "cmd/orvo-helper/inject.h"
#include "cmd/orvo-helper/protocol.h"
#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/fold_key.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace movaro::helper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Any byte string goes to the request reader. When it yields a command, echoing that command
  // back must give a non-empty reply ending in a newline, or the run aborts.
  const auto decoded = decodeCommand(bytes);
  if (decoded.command) {
    const auto reply = encodeReply({true, decoded.command->cmd, decoded.command->arg, {}, {}});
    if (reply.empty() || reply.back() != '\n') std::abort();
  }

  (void)helpercfg::FoldKey(bytes);

  const auto parsed = parseBusiness(bytes);
  if (parsed.error.empty()) {
    // The same parsed configuration is filtered with no controlled directories and with a set of
    // them, so both settings are covered.
    for (const auto& dirs : {ControlledDirs{}, ControlledDirs{"/p", "/g", "/s/fakeip"}}) {
      const auto filtered = sanitizeBusiness(parsed.config, dirs);
      // What the filter lets through must be a whitelisted key or one the helper sets itself.
      for (auto it = filtered.config.begin(); it != filtered.config.end(); ++it) {
        const auto& keys = helpercfg::allowedTopLevelKeys();
        const bool known = std::find(keys.begin(), keys.end(), it.key()) != keys.end() ||
                           it.key() == "geo_dir" || it.key() == "proxy_providers" ||
                           it.key() == "rule_providers" || it.key() == "geo_auto_update" ||
                           it.key() == "geo_update_interval" || it.key() == "geox_url";
        if (!known) std::abort();
      }
      // The written form reads back as the same value.
      const auto text = helpercfg::Encode(filtered.config);
      if (nlohmann::json::parse(text) != filtered.config) std::abort();
    }
    InjectEnv env;
    // Injection gets fixed answers for everything it asks of its environment, so what it produces
    // depends only on the input bytes.
    env.controlledDirs = [] { return ControlledDirs{"/p", "/g", "/s/fakeip"}; };
    env.pickTunAddrs = [] { return TunPair{"198.51.100.73/30", "fdd8:5c1e:6b34::1/126"}; };
    env.controlSock = "/r/control.sock";
    // Ports from 1024 to 65535 are granted as asked. Any other wanted port, such as 80 or 0, gets
    // 12450.
    env.pickLocalPort = [](int wanted) { return wanted >= 1024 && wanted <= 65535 ? wanted : 12450; };
    // The fast-mode test picks which injector runs. Whichever one succeeds must produce text that
    // parses as JSON.
    const auto injected = isFastMode(bytes) ? injectFastConfig(bytes, env) : injectDesktopConfig(bytes, env);
    if (injected.error.empty() && !nlohmann::json::accept(injected.bytes)) std::abort();
  }
  return 0;
}
