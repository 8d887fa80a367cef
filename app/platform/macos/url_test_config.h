#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

namespace movaro::url_test_config {

// The member tags of the proxy group ("proxy_group" names it, else "proxy") of the configuration's
// UTF-8 text, without "DIRECT" and "REJECT"; empty when there is none.
QStringList proxyGroupTags(const QByteArray& utf8Config);

// The configuration cut down to the node `tag` and the chain of outbounds it goes through
// ("detour"), everything else kept as it came; none when the tag or a hop of its chain is missing.
std::optional<QString> singleLineUrlTestConfig(const QString& config, const QString& tag);
// The same, off the event loop for large configurations.
QCoro::Task<std::optional<QString>> singleLineUrlTestConfigAsync(QString config, QString tag);

// The helper's latency table: a JSON object of node tag to milliseconds.
QHash<QString, int> decodeLatencyTable(const std::optional<QString>& text);

}  // namespace movaro::url_test_config
