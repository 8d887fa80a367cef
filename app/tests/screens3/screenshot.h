#pragma once

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace movaro::test {

// Saves `widget` as NAME.png in $MOVARO_SCREENSHOT_DIR; does nothing without it.
inline bool saveScreenshot(QWidget& widget, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return true;
  QDir().mkpath(dir);
  return widget.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

}  // namespace movaro::test
