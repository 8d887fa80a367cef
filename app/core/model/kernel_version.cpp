/*
 * Extracts a short display version from the engine's version output, either as "<version> (<first
 * 8 revision characters>)" or as the bare version.
 */
#include "core/model/kernel_version.h"

#include <QRegularExpression>

namespace movaro {

std::optional<QString> kernelDisplayVersion(const QString& text) {
  static const QRegularExpression versionPattern(QStringLiteral(R"((?<![\w.])v?(\d+\.\d+\.\d+)(?![\w.]))"));
  static const QRegularExpression describedRevision(QStringLiteral(R"(-g([0-9a-f]{7,40})(?![0-9A-Za-z]))"));
  static const QRegularExpression bareRevision(
      QStringLiteral(R"((?<![0-9A-Za-z])([0-9a-f]{7,40})(?![0-9A-Za-z]))"));

  std::optional<QString> version;
  if (auto m = versionPattern.match(text); m.hasMatch()) version = m.captured(1);
  std::optional<QString> revision;
  // A describe-style "-g" revision is preferred over a free-standing hex run.
  if (auto m = describedRevision.match(text); m.hasMatch()) {
    revision = m.captured(1);
  } else if (auto bare = bareRevision.match(text); bare.hasMatch()) {
    revision = bare.captured(1);
  }
  if (!version && !revision) return std::nullopt;
  if (!revision) return version;
  // For example, "v1.2.3-5-gabcdef123" gives "1.2.3 (abcdef12)". A revision found without a
  // version gets the fixed default version in front of it.
  return version.value_or(QStringLiteral("0.1.0")) + QStringLiteral(" (") + revision->left(8) + u')';
}

}  // namespace movaro
