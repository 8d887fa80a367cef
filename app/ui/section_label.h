#pragma once

#include <QWidget>

namespace movaro {

class MovaroText;

// A section heading in the small body style, a header for assistive technology, with an
// optional widget at the end of its line.
class SectionLabel : public QWidget {
  Q_OBJECT

 public:
  explicit SectionLabel(QString text, QWidget* trailing = nullptr, QWidget* parent = nullptr);

  MovaroText* label() const { return label_; }
  QWidget* trailing() const { return trailing_; }

 private:
  MovaroText* label_;
  QWidget* trailing_;
};

}  // namespace movaro
