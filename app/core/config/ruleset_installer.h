#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/async/shared_future.h"
#include "core/config/config_contracts.h"

namespace movaro {

class AssetSource;
class DiagnosticLog;

// Copies the bundled rule-set lists into one directory, once per content version. The version
// file is written last and removed after a failed copy, so its presence stands for a complete
// copy. Concurrent calls share one run.
class FileRulesetInstaller final : public RulesetInstaller {
 public:
  static constexpr char16_t kAssetDirectory[] = u"assets/rulesets";
  static constexpr char16_t kVersionFileName[] = u".ruleset-version";
  static constexpr char16_t kTempPrefix[] = u".movaro-tmp-";
  // In the order they are always handled.
  static QStringList fileNames();

  // What a complete installation of the given lists looks like.
  struct Expected {
    QString text{};
    std::map<QString, std::int64_t> sizes{};
  };
  // "v1" then "|<name>:<size>:<sha-256 hex>" per file, in order.
  static Expected expectedFor(const QList<QByteArray>& contents);

  FileRulesetInstaller(AssetSource& assets, QString directory, DiagnosticLog& log);

  QCoro::Task<std::optional<QString>> ensureInstalled() override;

 private:
  QCoro::Task<std::optional<QString>> ensure();
  std::optional<QString> prepareDirectory();
  // The files from the assets; raises when one is missing.
  QCoro::Task<QList<QByteArray>> loadContents();
  std::optional<QString> install(const QString& directory, const QList<QByteArray>& contents);
  void writeAtomically(const QString& directory, const QString& name, const QByteArray& bytes);

  AssetSource& assets_;
  QString directory_;
  DiagnosticLog& log_;
  std::optional<Expected> expected_;
  std::uint64_t tempCounter_ = 0;
  InFlight<std::optional<QString>> running_;
};

}  // namespace movaro
