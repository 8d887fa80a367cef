/*
 * Names the check enums and works out what a connection check report shows: access to its four
 * rows by slot, whether the check has finished, and one summary sentence. The summary comes from
 * summarize. That method returns the advice of the most important flagged row, or, when no row is
 * flagged, a sentence chosen by the check phase.
 */
#include "core/model/connection_check.h"

#include <algorithm>
#include <array>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 6> kRowStates = {"waiting", "running", "passed", "warning", "failed", "skipped"};
constexpr std::array<const char*, 5> kPhases = {"connected", "connecting", "disconnected", "disconnecting",
                                                "failed"};
constexpr std::array<const char*, 4> kSlots = {"localNetwork", "subscriptions", "currentNode", "proxy"};
}  // namespace

QString toName(CheckRowState value) { return enum_names::nameOf(kRowStates, value); }
QString toName(CheckPhase value) { return enum_names::nameOf(kPhases, value); }
QString toName(CheckSlot value) { return enum_names::nameOf(kSlots, value); }

QString CheckRow::toString() const {
  QString text = QStringLiteral("CheckRow(") + toName(state) + QStringLiteral(", ") + detail;
  if (!code.isEmpty()) text += QStringLiteral(", ") + code;
  return text + u')';
}

// Hashes the same six fields that operator== compares, so equal rows hash equally.
std::size_t qHash(const CheckRow& v, std::size_t seed) noexcept {
  return hashing::combine(seed, v.state, v.detail, v.advice, v.priority, v.code, v.compactDetail);
}

QList<CheckRow> ConnectionCheckReport::rows() const { return {localNetwork, subscriptions, currentNode, proxy}; }

const CheckRow& ConnectionCheckReport::row(CheckSlot slot) const {
  switch (slot) {
    case CheckSlot::localNetwork: return localNetwork;
    case CheckSlot::subscriptions: return subscriptions;
    case CheckSlot::currentNode: return currentNode;
    // The proxy slot, and any value outside the four named slots, fall through to the proxy row.
    case CheckSlot::proxy: break;
  }
  return proxy;
}

bool ConnectionCheckReport::finished() const {
  if (pending) return false;
  for (const CheckRow* r : {&localNetwork, &subscriptions, &currentNode, &proxy}) {
    if (r->state == CheckRowState::waiting || r->state == CheckRowState::running) return false;
  }
  return true;
}

QString ConnectionCheckReport::summary() const { return summarize(phase, rows()); }

QString ConnectionCheckReport::summarize(CheckPhase phase, const QList<CheckRow>& rows) {
  // Each Flagged entry keeps a pointer into rows, so it is valid only for this call.
  struct Flagged {
    qsizetype position;
    const CheckRow* row;
  };
  std::vector<Flagged> flagged;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (rows[i].state == CheckRowState::failed || rows[i].state == CheckRowState::warning) {
      flagged.push_back({i, &rows[i]});
    }
  }
  if (!flagged.empty()) {
    // Rows whose advice is absent or empty drop out. Lower priority wins, and equal priorities
    // keep slot order. For example, a failed row with priority 2 and a warning row with priority
    // 1, both with advice, yield the warning row's advice.
    std::erase_if(flagged, [](const Flagged& f) { return f.row->advice.value_or(QString()).isEmpty(); });
    std::stable_sort(flagged.begin(), flagged.end(), [](const Flagged& a, const Flagged& b) {
      if (a.row->priority != b.row->priority) return a.row->priority < b.row->priority;
      return a.position < b.position;
    });
    // If every flagged row lacked advice, control falls through to the general sentence at the
    // end.
    if (!flagged.empty()) return *flagged.front().row->advice;
  } else {
    // This branch runs only when no row is flagged. all_of is also true for an empty list. The
    // connecting phase gets its own sentence even when some rows have not passed.
    const bool allPassed = std::all_of(rows.begin(), rows.end(),
                                       [](const CheckRow& r) { return r.state == CheckRowState::passed; });
    if (allPassed && phase == CheckPhase::connected) return QStringLiteral("当前连接状态正常");
    if (allPassed && (phase == CheckPhase::disconnected || phase == CheckPhase::failed)) {
      return QStringLiteral("没发现问题，可以连接");
    }
    if (phase == CheckPhase::connecting) return QStringLiteral("正在连接，连上后可以再检查一次");
  }
  return QStringLiteral("可以先检查这些地方");
}

}  // namespace movaro
