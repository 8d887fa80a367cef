/*
 * Builds the main window, checks its title, shows it and grabs a non-empty snapshot, then saves it
 * as main-window.png when the screenshot directory environment variable is set.
 */
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <gtest/gtest.h>

#include "MainWindow.h"

namespace {

TEST(MainWindow, CarriesTheApplicationTitleAndRenders) {
  movaro::runner::MainWindow window;
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Movaro 沐岚"));

  window.show();
  QApplication::processEvents();
  const QPixmap shot = window.grab();
  EXPECT_FALSE(shot.isNull());
  EXPECT_GT(shot.width(), 0);

  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(shot.save(QDir(dir).filePath(QStringLiteral("main-window.png"))));
  }
}

}  // namespace
