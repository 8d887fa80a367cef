/*
 * Chooses the administrator prompt's text from saved labels, falling back to a built-in sentence.
 */
#include "InstallPrompt.h"

#include <QVariantMap>

#include "MovaroDefaults.h"

namespace movaro::runner {

QString helperInstallPrompt(const QVariant& savedLabels) {
  const auto fallback = QStringLiteral("Movaro 沐岚 需要安装连接服务（只需一次）。");
  if (savedLabels.typeId() != QMetaType::QVariantMap) return fallback;
  const auto labels = savedLabels.toMap();
  // A single non-text value anywhere in the map rejects the whole map, not just that label.
  for (auto it = labels.cbegin(); it != labels.cend(); ++it)
    if (it.value().typeId() != QMetaType::QString) return fallback;
  const auto prompt = labels.value(QStringLiteral("helperInstallPrompt")).toString();
  // A missing label reads as an empty string and so also gets the fallback.
  return prompt.isEmpty() ? fallback : prompt;
}

QString helperInstallPrompt(const MovaroDefaults& defaults) {
  return helperInstallPrompt(defaults.trayLabelsValue());
}

}  // namespace movaro::runner
