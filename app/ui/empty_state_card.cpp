/*
 * Builds the card a page shows when empty: a plain child widget inside a MovaroCard holds a
 * centred column of icon, title, hint and add button. The texts start empty, and setTexts fills
 * all three.
 */
#include "ui/empty_state_card.h"

#include <QVBoxLayout>

#include "theme/movaro_colors.h"
#include "ui/movaro_button.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"

namespace movaro {

EmptyStateCard::EmptyStateCard(QWidget* icon, int spacing, QMargins padding, std::function<void()> onAdd,
                               QWidget* parent)
    : MovaroCard(new QWidget, padding, std::nullopt, false, parent) {
  auto* column = new QVBoxLayout(child());
  column->setSpacing(spacing);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  // The style is computed from the widget, so the title colour follows the theme above it.
  title_ = new MovaroText({}, [](const QWidget* w) { return styleOf(16, 600, MovaroColors::of(w).text); });
  title_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  hint_ = new MovaroText({}, muted(13));
  hint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  add_ = new MovaroButton(
      {},
      [onAdd = std::move(onAdd)] {
        // An empty onAdd leaves the button doing nothing instead of throwing.
        if (onAdd) onAdd();
      },
      plusIcon());
  column->addWidget(title_);
  column->addWidget(hint_);
  column->addWidget(add_, 0, Qt::AlignHCenter);
}

void EmptyStateCard::setTexts(const QString& title, const QString& hint, const QString& addLabel) {
  title_->setText(title);
  hint_->setText(hint);
  add_->setLabel(addLabel);
}

}  // namespace movaro
