#pragma once

#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

#include "core/model/failure.h"
#include "core/model/kernel_parse_answer.h"
#include "core/model/subscription.h"

namespace movaro {

class DiagnosticLog;
class TunnelPlatform;

// What a subscription body turned into.
struct ParsedSubscription {
  QList<NodeEntry> nodes{};
  QString outboundsJson{};  // JSON array of engine outbounds
  QStringList notices{};    // what was skipped or renumbered
  QStringList warnings{};   // the engine's import warnings (none for share links)

  friend bool operator==(const ParsedSubscription&, const ParsedSubscription&) = default;
};

// Turns a downloaded body into nodes and engine outbounds; fails with MovaroFailure.
class SubscriptionParser {
 public:
  virtual ~SubscriptionParser() = default;
  virtual QCoro::Task<ParsedSubscription> parse(QString body) = 0;
};

// Which engine call failed; its label begins the failure messages.
enum class KernelParseStage { importConfig, subscription };
QString labelOf(KernelParseStage stage);

// Failures for engine output that cannot be used.
struct SubscriptionParseErrors {
  static MovaroFailure malformedJson(const QString& detail);
  static MovaroFailure badJson(const QString& reason);
};

// The JSON work of the parser: pure functions that may run on a background worker.
namespace subscription_parsing {

struct NodesAndOutbounds {
  QList<NodeEntry> nodes;
  QString outboundsJson;  // canonical JSON
  int repeatedNames = 0;
};

struct FullConfigNodes {
  QList<NodeEntry> nodes;
  QString outboundsJson;
  QStringList notices;
  QStringList warnings;
};

struct ShareLinkNodes {
  QList<NodeEntry> nodes;
  QStringList notices;
};

QString configPayload(const QString& body);
FullConfigNodes buildFullConfigNodes(const QString& answer);
// `remarks`: the engine's lines about the links it skipped, named in the recognised-links notice.
ShareLinkNodes buildShareLinkNodes(const QString& body, const QString& answer, const QStringList& remarks = {});

QStringList kernelSkippedProxyNames(const nlohmann::json& warnings);
QStringList decodeKernelWarnings(const nlohmann::json& warnings);
bool configHasProxyProviders(const nlohmann::json& config);
std::optional<NodesAndOutbounds> nodesAndOutbounds(const std::vector<nlohmann::json>& outbounds);
std::optional<QStringList> outboundTags(const QString& answer);
QList<NodeEntry> nodesFromShareLinks(const QStringList& links, const std::optional<QStringList>& engineNames);

}  // namespace subscription_parsing

// Hands the body to the engine through the tunnel platform and reads its answer.
class DefaultSubscriptionParser final : public SubscriptionParser {
 public:
  DefaultSubscriptionParser(TunnelPlatform& platform, DiagnosticLog& log);
  QCoro::Task<ParsedSubscription> parse(QString body) override;

 private:
  template <typename Answer>
  QCoro::Task<Answer> invoke(KernelParseStage stage, QCoro::Task<Answer> call);
  QCoro::Task<ParsedSubscription> parseFullConfig(QString body);
  QCoro::Task<ParsedSubscription> parseShareLinks(QString body);

  TunnelPlatform& platform_;
  DiagnosticLog& log_;
};

}  // namespace movaro
