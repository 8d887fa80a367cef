#pragma once

#include <QPixmap>
#include <QWidget>

namespace movaro {

// The brand image scaled into a square of `size`, announced as an image named after the app.
class MovaroLogo : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kAssetKey[] = "assets/brand/movaro-logo.png";

  explicit MovaroLogo(double size, QWidget* parent = nullptr);

  double logoSize() const { return size_; }
  QSize sizeHint() const override;
  // What assistive technology reads: the catalogue's application name in the current language.
  QString label() const;
  // The pixels kept for drawing: the image at the size it is drawn, none before the first paint.
  QSize keptPixels() const { return image_.size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
  QPixmap image_;
  bool missing_ = false;
};

}  // namespace movaro
