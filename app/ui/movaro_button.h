#pragma once

#include <functional>

#include <QAbstractButton>
#include <QIcon>

namespace movaro {

class MovaroText;

// The application's button: accent or danger tone, filled or on the neutral fill; disabled
// when it has no action.
class MovaroButton : public QAbstractButton {
  Q_OBJECT

 public:
  MovaroButton(QString label, std::function<void()> onPressed = {}, QIcon icon = {}, bool destructive = false,
               bool filled = false, QWidget* parent = nullptr);

  void setOnPressed(std::function<void()> onPressed);
  void setLabel(const QString& label);

  // The colours in use: background and foreground, as painted now.
  QColor backgroundColor() const;
  QColor foregroundColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QColor contentColor() const;
  void placeLabel();
  double contentWidth(double available) const;

  std::function<void()> onPressed_;
  bool destructive_;
  bool filled_;
  MovaroText* label_;
};

}  // namespace movaro
