/*
 * Builds a vertical scroll bar stylesheet from the muted text colour at 45% opacity, with endInset
 * as the top and bottom margins. It is applied only when it differs from the current one, because
 * setting a stylesheet makes Qt polish the widget again.
 */
#include "ui/thin_scroll_bar.h"

#include <QScrollBar>

#include "theme/movaro_colors.h"

namespace movaro {

void restyleThinScrollBar(QScrollBar* bar, const MovaroColors& colors, int endInset) {
  const QString style = QStringLiteral(
                            "QScrollBar:vertical{background:transparent;width:10px;margin:%2px 2px %2px 0;}"
                            "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:32px;}"
                            "QScrollBar::add-line,QScrollBar::sub-line{height:0;}"
                            "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}")
                            .arg(withOpacity(colors.textMuted, 0.45).name(QColor::HexArgb))
                            .arg(endInset);
  if (bar->styleSheet() != style) bar->setStyleSheet(style);
}

}  // namespace movaro
