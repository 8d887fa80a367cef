#pragma once

#include <optional>

#include <QHash>
#include <QList>
#include <QString>

#include "core/model/subscription.h"

namespace movaro {

// Measured latencies by node tag: above 0 a latency in milliseconds, 0 or less a failed test,
// absent not measured.
using NodeLatencies = QHash<QString, int>;

enum class AutoSelectionReason { preferredFastest, preferredUntested, fallbackFastest, fallbackUntested };

QString toName(AutoSelectionReason value);

// A node chosen automatically and why.
struct AutoSelection {
  QString tag{};
  AutoSelectionReason reason = AutoSelectionReason::preferredFastest;
  std::optional<QString> region{};
  std::optional<int> latencyMs{};

  // "AutoSelection(<tag>, <reason>, <region>, <latency>)", absent values as "null".
  QString toString() const;

  friend bool operator==(const AutoSelection&, const AutoSelection&) = default;
};

// Chooses a node by region preference and measured latency.
class NodeSelector {
 public:
  virtual ~NodeSelector() = default;

  virtual std::optional<AutoSelection> decide(const QList<NodeEntry>& candidates,
                                              const NodeLatencies& latencies) const = 0;
  // The decision only when it rests on a measurement.
  virtual std::optional<QString> launchChoose(const QList<NodeEntry>& candidates,
                                              const NodeLatencies& latencies) const = 0;
};

}  // namespace movaro
