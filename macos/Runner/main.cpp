#include <QApplication>

#include "MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Movaro"));
  QApplication::setOrganizationName(QStringLiteral("Movaro"));
  movaro::runner::MainWindow window;
  window.show();
  return QApplication::exec();
}
