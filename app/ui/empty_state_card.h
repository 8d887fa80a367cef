#pragma once

#include <functional>

#include <QMargins>

#include "ui/movaro_card.h"

namespace movaro {

class MovaroButton;
class MovaroText;

// The card a page shows while it has nothing to list: an icon, a title, a hint and a button
// that adds the first item, centred in a column.
class EmptyStateCard : public MovaroCard {
  Q_OBJECT

 public:
  EmptyStateCard(QWidget* icon, int spacing, QMargins padding, std::function<void()> onAdd,
                 QWidget* parent = nullptr);

  void setTexts(const QString& title, const QString& hint, const QString& addLabel);
  MovaroText* titleText() const { return title_; }
  MovaroText* hintText() const { return hint_; }
  MovaroButton* addButton() const { return add_; }

 private:
  MovaroText* title_;
  MovaroText* hint_;
  MovaroButton* add_;
};

}  // namespace movaro
