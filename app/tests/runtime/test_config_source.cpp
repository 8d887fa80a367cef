/*
 * Implements the test configuration source declared in its header. Each call to prepare is counted
 * and recorded. It can then wait on a completer until release(), throw the configured failure or
 * an empty-outbounds exception, and finally build a real kernel configuration from the fixture
 * catalogue plus extraTags, using the stored clock offset. The query methods read the same knobs,
 * so `empty` removes the tags, the outbounds and the entries together.
 */
#include "test_config_source.h"

#include "config/config_fixture.h"
#include "core/config/kernel_config_target.h"
#include "core/model/failure.h"
#include "core/storage/key_value_store.h"

namespace movaro::test_support {

TestConfigSource::TestConfigSource(KeyValueStore& store, KernelConfigTarget target)
    : store_(store), target_(target) {}

TestConfigSource::~TestConfigSource() = default;

// The list is swapped out before completing, so a resumed prepare that holds again appends to a
// fresh list rather than the one being iterated.
void TestConfigSource::release() {
  auto held = std::exchange(held_, {});
  for (auto& completer : held) completer.complete();
}

QCoro::Task<PreparedConfig> TestConfigSource::prepare(std::optional<QString> targetTag,
                                                      std::optional<QSet<QString>>) {
  // The count is bumped before onPrepare runs, so the first call reports 1. The count and the
  // target are recorded even for calls that later wait or throw.
  const int number = ++prepareCount;
  preparedTargets.append(targetTag);
  if (onPrepare) onPrepare(number);
  // The future is taken from the new completer before suspending, so release() can resume exactly
  // this call.
  if (hold) {
    held_.emplace_back();
    const SharedFuture<void> released = held_.back().future();
    co_await released;
  }
  // Failure is checked after the hold, so a held call throws on release if `failure` was set while
  // it waited.
  if (failure) std::rethrow_exception(failure);
  if (empty) throw KernelConfigException::emptyOutbounds();

  KernelConfigOptions options;
  // currentOutbounds wins over the catalogue. With `empty` set, this point is never reached
  // because of the throw above.
  options.outboundsJson = currentOutboundsJson().value_or(config_fixture::catalogueOutbounds());
  options.tags = config_fixture::catalogueTags() + extraTags;
  options.selectedTag = targetTag;
  options.clockOffsetMs = store_.getInt(QStringLiteral("movaro.clock.offsetMs"));
  const TargetKernelConfigBuilder builder;
  PreparedConfig config;
  config.configJson = builder.build(options, std::nullopt,
                                    targetTag ? KernelConfigPurpose::connect : KernelConfigPurpose::urlTest, target_);
  config.outboundsJson = options.outboundsJson;
  config.tags = connectableTags();
  config.clockOffsetMs = options.clockOffsetMs;
  config.rulesSignature = rulesSignature;
  config.targetTag = targetTag.value_or(QString());
  config.rulesetsReady = rulesetsReady;
  prepared.append(config);
  co_return config;
}

QSet<QString> TestConfigSource::connectableTags() const {
  if (empty) return {};
  const QStringList tags = config_fixture::catalogueTags() + extraTags;
  return QSet<QString>(tags.begin(), tags.end());
}

std::optional<QString> TestConfigSource::currentOutboundsJson() const {
  if (empty) return std::nullopt;
  if (currentOutbounds) return currentOutbounds;
  return config_fixture::catalogueOutbounds();
}

SubscriptionsSnapshot TestConfigSource::subscriptions() const {
  SubscriptionsSnapshot snapshot;
  snapshot.selectedTag = selectedTag;
  if (empty) return snapshot;
  // Each tag becomes an entry that uses the tag for both of its first two fields.
  for (const QString& tag : config_fixture::catalogueTags() + extraTags) {
    snapshot.merged.entries.append(NodeEntry{tag, tag, QString()});
  }
  snapshot.merged.outboundsJson = currentOutboundsJson();
  return snapshot;
}

}  // namespace movaro::test_support
