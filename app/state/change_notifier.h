#pragma once

#include <QObject>

namespace movaro {

// Something screens can listen to for "this changed, read it again".
class ChangeNotifier : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  void notifyListeners() { emit changed(); }

 signals:
  void changed();
};

}  // namespace movaro
