#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace movaro {

// Recognises node names that are lines of plan information ("剩余流量：12.5 GB"), not servers.
class InformationalNameRule {
 public:
  struct Split {
    QString label;
    QString value;
    friend bool operator==(const Split&, const Split&) = default;
  };

  // Labels longer than this many grapheme clusters are not plan lines.
  static constexpr int kMaxLabelGraphemes = 24;

  static const QStringList& planKeywords();
  static std::optional<Split> split(const QString& name);
  static bool matches(const QString& name);
  // The label is short enough and, lower-cased, holds a plan keyword.
  static bool isPlanLabel(const QString& label);
};

}  // namespace movaro
