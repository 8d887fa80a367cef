#pragma once

#include <optional>

#include <QSet>
#include <QString>
#include <QStringList>

namespace movaro {

// The wanted nodes of an outbounds array plus every outbound their "detour" chains reach; the
// j-th catalogue entry of `outboundsJson` belongs to the j-th tag.
struct OutboundSubset {
  QString outboundsJson{};
  QStringList tags{};

  // `tags` are the display tags of all node outbounds in catalogue order. None when the cut
  // cannot be made safely (bad JSON, a tag count that does not match, a detour to nowhere).
  static std::optional<OutboundSubset> select(const QString& outboundsJson, const QStringList& tags,
                                              const QSet<QString>& wanted);

  friend bool operator==(const OutboundSubset&, const OutboundSubset&) = default;
};

// The inputs of `OutboundSubset::select` as one value, for a background worker.
struct OutboundSubsetRequest {
  QString outboundsJson{};
  QStringList tags{};
  QSet<QString> wanted{};
};

std::optional<OutboundSubset> selectOutboundSubset(const OutboundSubsetRequest& request);

}  // namespace movaro
