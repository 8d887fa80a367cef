#pragma once

#include <QMainWindow>

namespace movaro::runner {

// The one window of the application; App's screens are hosted inside it.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace movaro::runner
