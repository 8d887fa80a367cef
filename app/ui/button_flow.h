#pragma once

#include <QList>
#include <QWidget>

namespace movaro {

// Widgets side by side while all of them fit at their width hint; otherwise one under the other,
// each at most the full width, so that no label has to break inside a word. Start-aligned unless
// `alignEnd`.
class ButtonFlow final : public QWidget {
 public:
  explicit ButtonFlow(QList<QWidget*> items, int spacing = 8, bool alignEnd = false, QWidget* parent = nullptr);

  bool fitsInRow(int width) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QList<QWidget*> shown() const;
  static int heightOf(const QWidget* item, int width);
  void place();

  QList<QWidget*> items_;
  int spacing_;
  bool alignEnd_;
};

}  // namespace movaro
