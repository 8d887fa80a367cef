#pragma once

#include <cstddef>
#include <optional>

#include <QList>
#include <QString>

namespace movaro {

enum class CheckRowState { waiting, running, passed, warning, failed, skipped };
enum class CheckPhase { connected, connecting, disconnected, disconnecting, failed };
// The order of the report's rows.
enum class CheckSlot { localNetwork = 0, subscriptions = 1, currentNode = 2, proxy = 3 };

QString toName(CheckRowState value);
QString toName(CheckPhase value);
QString toName(CheckSlot value);

struct CheckRow {
  CheckRowState state = CheckRowState::running;
  QString detail{};
  std::optional<QString> advice{};
  int priority = 0;  // lower is more important
  QString code{};      // template code; empty in placeholder rows
  std::optional<QString> compactDetail{};

  // "CheckRow(<state>, <detail>[, <code>])"
  QString toString() const;

  friend bool operator==(const CheckRow&, const CheckRow&) = default;
};

std::size_t qHash(const CheckRow& value, std::size_t seed = 0) noexcept;

// The result of a connection check so far. Reports compare by identity: every change makes a
// new report, so readers tell reports apart by address, never by content.
struct ConnectionCheckReport {
  CheckRow localNetwork{};
  CheckRow subscriptions{};
  CheckRow currentNode{};
  CheckRow proxy{};
  CheckPhase phase = CheckPhase::disconnected;
  bool pending = true;

  // In slot order.
  QList<CheckRow> rows() const;
  const CheckRow& row(CheckSlot slot) const;
  // Not pending and no row waiting or running.
  bool finished() const;
  QString summary() const;

  static QString summarize(CheckPhase phase, const QList<CheckRow>& rows);
};

}  // namespace movaro
