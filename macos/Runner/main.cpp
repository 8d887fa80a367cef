#include <QApplication>

#include "PaintedIconStyle.h"
#include "Startup.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Movaro"));
  QApplication::setOrganizationName(QStringLiteral("Movaro"));
  QApplication::setStyle(new movaro::runner::PaintedIconStyle);
  // Closing the window leaves Movaro in the menu bar unless the user chose otherwise; the
  // delegate decides, and every quit goes through its termination round.
  QApplication::setQuitOnLastWindowClosed(false);

  movaro::runner::Startup startup({QApplication::arguments()});
  startup.start();
  return QApplication::exec();
}
