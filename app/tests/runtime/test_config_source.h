#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QList>
#include <QSet>
#include <QString>

#include "core/async/shared_future.h"
#include "core/config/kernel_config_options.h"
#include "core/contracts/runtime/connection_config_source.h"

namespace movaro {
class KeyValueStore;
}

namespace movaro::test_support {

// A ConnectionConfigSource over a fixed catalogue (the configuration tests' two nodes) that
// builds real configurations with TargetKernelConfigBuilder, reading the stored clock offset as
// the engine does. Knobs make `prepare` fail or wait, change the rules signature and move the
// removal generation.
class TestConfigSource final : public ConnectionConfigSource {
 public:
  explicit TestConfigSource(KeyValueStore& store, KernelConfigTarget target = KernelConfigTarget::macos);
  ~TestConfigSource() override;

  // The selected node; the snapshot's connection target follows it (none: the first node).
  std::optional<QString> selectedTag = QStringLiteral("Tokyo");
  // No catalogue at all: no connection target.
  bool empty = false;
  QString rulesSignature = QStringLiteral("rules-1");
  std::int64_t removal = 0;
  bool rulesetsReady = true;
  // When set, the engine's current outbounds (a subscription changed them), also built into
  // every configuration from then on.
  std::optional<QString> currentOutbounds;
  // Node tags of `currentOutbounds` beyond the catalogue's.
  QStringList extraTags;
  // Raised by the next calls of prepare while set.
  std::exception_ptr failure;
  // While set, prepare waits until release().
  bool hold = false;
  // Called as each prepare begins, with its 1-based number.
  std::function<void(int)> onPrepare;

  int prepareCount = 0;
  QList<std::optional<QString>> preparedTargets;
  QList<PreparedConfig> prepared;

  void release();
  int waiting() const { return static_cast<int>(held_.size()); }

  QCoro::Task<PreparedConfig> prepare(std::optional<QString> targetTag,
                                      std::optional<QSet<QString>> onlyTags) override;
  QSet<QString> connectableTags() const override;
  std::optional<QString> currentOutboundsJson() const override;
  QString currentRulesSignature() const override { return rulesSignature; }
  SubscriptionsSnapshot subscriptions() const override;
  std::int64_t removalGeneration() const override { return removal; }

 private:
  KeyValueStore& store_;
  KernelConfigTarget target_;
  std::vector<Completer<void>> held_;
};

}  // namespace movaro::test_support
