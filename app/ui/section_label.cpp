/*
 * Lays out a heading row: a text flagged as a header, whose style is resolved from the theme scope
 * of the widget it sits in, stretched to fill, and the optional trailing widget at its own width.
 * Adding the trailing widget to the layout reparents it to this label.
 */
#include "ui/section_label.h"

#include <QHBoxLayout>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/movaro_text.h"

namespace movaro {

SectionLabel::SectionLabel(QString text, QWidget* trailing, QWidget* parent)
    : QWidget(parent),
      label_(new MovaroText(std::move(text),
                            [](const QWidget* w) { return MovaroThemeScope::of(w).textTheme.bodySmall; })),
      trailing_(trailing) {
  label_->setHeader(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 6, 4, 10);
  layout->setSpacing(0);
  layout->addWidget(label_, 1, Qt::AlignVCenter);
  if (trailing_) layout->addWidget(trailing_, 0, Qt::AlignVCenter);
}

}  // namespace movaro
