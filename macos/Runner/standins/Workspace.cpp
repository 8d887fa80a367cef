/*
 * Records workspace requests in workspace.json under the simulated root by appending each revealed
 * path or opened address to its list. If updating the file throws, append returns false, and
 * revealFile ignores that result.
 */
#include "Workspace.h"

#include <QUrl>

#include "macsim/json_state.h"
#include "macsim/state_store.h"

namespace movaro::runner {

void MacsimWorkspace::revealFile(const QString& path) {
  append("revealed", path);
}

bool MacsimWorkspace::openUrl(const QString& url) {
  // The workspace refuses what is no absolute address, as NSWorkspace has no application for it.
  const QUrl parsed(url, QUrl::StrictMode);
  // StrictMode plus a required scheme: a bare path has no scheme, so it is refused without
  // touching the file.
  if (!parsed.isValid() || parsed.scheme().isEmpty()) return false;
  return append("opened", url);
}

bool MacsimWorkspace::append(const char* list, const QString& value) {
  try {
    macsim::updateJsonState(macsim::StateStore(root_), "workspace.json", [&](nlohmann::ordered_json& state) {
      auto& entries = state[list];
      // A missing or non-array entry is replaced by a fresh array before the value is appended.
      if (!entries.is_array()) entries = nlohmann::ordered_json::array();
      entries.push_back(value.toStdString());
      return true;
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace movaro::runner
