/*
 * Gives the main window its title and a starting size of 960 by 640.
 */
#include "MainWindow.h"

namespace movaro::runner {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Movaro 沐岚"));
  resize(960, 640);
}

}  // namespace movaro::runner
