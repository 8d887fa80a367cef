/*
 * Turns a theme into a Qt style sheet and a Qt palette for the standard controls. themeStyleSheet
 * writes rules for the text editors in four states, tooltips, progress bars, the menu bar and
 * menus, and the file dialog. The menu and file dialog rules take their colours from themePalette,
 * so they stay in step with the palette set on the scope.
 */
#include "theme/theme_style_sheet.h"

#include <cmath>

#include "theme/movaro_theme.h"

namespace movaro {

namespace {

// Channels are QColor's 0..255 integers, alpha included, e.g. opaque red gives
// "rgba(255,0,0,255)".
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Style sheet borders take whole pixels; a 1.5 px border is drawn 2 px wide, with the
// padding reduced so the text stays put.
int px(double width) { return static_cast<int>(std::ceil(width)); }

}  // namespace

QString themeStyleSheet(const MovaroThemeData& t) {
  const InputFieldTheme& f = t.inputField;
  // Truncated to whole pixels, e.g. 11.7 gives 11.
  const int pad = static_cast<int>(f.contentPadding);
  // Each state gets one rule. The border width is rounded up and the padding is reduced by it,
  // plus one, so a wider border leaves the text in place. For example, pad 12 with a 1.5 px border
  // gives a 2 px border and padding 12 - 2 + 1 = 11.
  const auto field = [&](const QString& selector, const OutlineBorderStyle& border) {
    return QStringLiteral("%1 { background: %2; color: %3; border: %4px solid %5; border-radius: %6px; "
                          "padding: %7px; selection-background-color: %8; selection-color: %3; }\n")
        .arg(selector, css(f.fillColor), css(t.colorScheme.onSurface))
        .arg(px(border.width))
        .arg(css(border.color))
        .arg(static_cast<int>(f.radius))
        .arg(pad - px(border.width) + 1)
        .arg(css(t.textSelection.selectionColor));
  };
  QString s;
  // %1 is appended to all three editor types, e.g. ":focus" gives "QLineEdit:focus,
  // QPlainTextEdit:focus, QTextEdit:focus".
  const QString editors = QStringLiteral("QLineEdit%1, QPlainTextEdit%1, QTextEdit%1");
  s += field(editors.arg(QString()), f.enabledBorder);
  s += field(editors.arg(QStringLiteral(":focus")), f.focusedBorder);
  s += field(editors.arg(QStringLiteral("[error=\"true\"]")), f.errorBorder);
  // An editor that is both focused and in error matches all four rules. This last one carries both
  // conditions, so it is the most specific and its border shows.
  s += field(editors.arg(QStringLiteral("[error=\"true\"]:focus")), f.focusedErrorBorder);
  s += QStringLiteral("QToolTip { background: %1; color: %2; border: none; border-radius: %3px; "
                      "font-size: %4px; padding: 4px 8px; }\n")
           .arg(css(t.tooltip.background), css(t.tooltip.textColor))
           .arg(static_cast<int>(t.tooltip.radius))
           .arg(static_cast<int>(t.tooltip.fontSize));
  // The text colour is transparent, so the bar shows only its track in the divider colour and its
  // chunk in the progress colour.
  s += QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; color: transparent; }\n"
                      "QProgressBar::chunk { background: %2; border-radius: 2px; }\n")
           .arg(css(t.dividerColor), css(t.progressColor));
  // The window's menu bar and its menus: below a window with a style sheet they would keep the
  // application's palette and font whatever the appearance.
  const QPalette p = themePalette(t);
  const QFont font = t.defaultTextStyle().font();
  // pixelSize() is -1 for a font sized in points, so the size is written either as "13px" or as
  // "10.5pt".
  const QString size = font.pixelSize() > 0 ? QStringLiteral("%1px").arg(font.pixelSize())
                                            : QStringLiteral("%1pt").arg(font.pointSizeF());
  s += QStringLiteral("QMenuBar, QMenu { background: %1; color: %2; font-size: %3; }\n"
                      "QMenuBar::item { background: transparent; }\n"
                      "QMenuBar::item:selected, QMenu::item:selected { background: %4; color: %5; }\n"
                      "QMenuBar::item:disabled, QMenu::item:disabled { color: %6; }\n")
           .arg(css(p.color(QPalette::Window)), css(p.color(QPalette::WindowText)), size,
                css(p.color(QPalette::Highlight)), css(p.color(QPalette::HighlightedText)),
                css(p.color(QPalette::Disabled, QPalette::WindowText)));
  // Qt's own file dialog, a window of its own over App's: the same holds for it and its parts.
  const QString text = css(p.color(QPalette::WindowText));
  // Muted text is the disabled window text, lines use Mid (the border colour) and fills use
  // Button.
  const QString muted = css(p.color(QPalette::Disabled, QPalette::WindowText));
  const QString line = css(p.color(QPalette::Mid));
  const QString fill = css(p.color(QPalette::Button));
  s += QStringLiteral("QFileDialog { background: %1; color: %2; font-size: %3; }\n"
                      "QFileDialog QLabel, QFileDialog QCheckBox { background: transparent; color: %2; }\n"
                      "QFileDialog QListView, QFileDialog QTreeView { background: %4; color: %2; border: 1px solid %5; "
                      "selection-background-color: %6; selection-color: %2; }\n"
                      "QFileDialog QHeaderView::section { background: %1; color: %7; border: none; "
                      "border-bottom: 1px solid %5; padding: 3px 6px; }\n"
                      "QFileDialog QComboBox { background: %8; color: %2; border: 1px solid %5; border-radius: 6px; "
                      "padding: 3px 8px; }\n"
                      "QFileDialog QComboBox QAbstractItemView { background: %1; color: %2; selection-background-color: %6; }\n"
                      "QFileDialog QPushButton { background: %8; color: %2; border: 1px solid %5; border-radius: 6px; "
                      "padding: 4px 14px; }\n"
                      "QFileDialog QPushButton:disabled { color: %7; }\n"
                      "QFileDialog QToolButton { background: transparent; border: none; border-radius: 4px; padding: 2px; }\n"
                      "QFileDialog QToolButton:hover { background: %8; }\n")
           .arg(css(p.color(QPalette::Window)), text, size, css(p.color(QPalette::Base)), line,
                css(p.color(QPalette::Highlight)), muted, fill);
  return s;
}

// Most roles come from the MovaroColors derived from the theme. Window, base, highlight and
// tooltip colours come straight from theme fields. Setting a role without a group sets it for
// every group, so only the three disabled text roles differ, taking the muted colour.
QPalette themePalette(const MovaroThemeData& t) {
  const MovaroColors c = MovaroColors::ofTheme(t);
  QPalette p;
  p.setColor(QPalette::Window, t.scaffoldBackground);
  p.setColor(QPalette::WindowText, c.text);
  p.setColor(QPalette::Base, t.inputField.fillColor);
  p.setColor(QPalette::AlternateBase, c.fill);
  p.setColor(QPalette::Text, c.text);
  p.setColor(QPalette::PlaceholderText, c.textMuted);
  p.setColor(QPalette::Button, c.fill);
  p.setColor(QPalette::ButtonText, c.text);
  p.setColor(QPalette::Highlight, t.textSelection.selectionColor);
  // Selected text keeps the ordinary text colour, matching the editors' selection-color rule.
  p.setColor(QPalette::HighlightedText, c.text);
  p.setColor(QPalette::Link, c.accent);
  p.setColor(QPalette::ToolTipBase, t.tooltip.background);
  p.setColor(QPalette::ToolTipText, t.tooltip.textColor);
  p.setColor(QPalette::Mid, c.border);
  p.setColor(QPalette::Disabled, QPalette::WindowText, c.textMuted);
  p.setColor(QPalette::Disabled, QPalette::Text, c.textMuted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, c.textMuted);
  return p;
}

}  // namespace movaro
