#pragma once

#include <optional>

#include <QColor>
#include <QStringList>

#include "core/model/app_language.h"
#include "theme/color_scheme.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"

namespace movaro {

// The platform a theme is laid out for.
enum class TargetPlatform { android, fuchsia, iOS, linux, macOS, windows };

struct OutlineBorderStyle {
  double width = 1;
  QColor color;
  bool operator==(const OutlineBorderStyle&) const = default;
};

struct InputFieldTheme {
  QColor fillColor;
  bool filled = true;
  double contentPadding = 14;
  bool dense = false;
  bool floatingLabelAuto = true;
  bool floatingLabelAlignStart = true;
  MovaroTextStyle hintStyle;
  double radius = 10;
  OutlineBorderStyle enabledBorder, focusedBorder, errorBorder, focusedErrorBorder;
  bool operator==(const InputFieldTheme&) const = default;
};

struct IconThemeData {
  double size = 20;
  QColor color;
  bool operator==(const IconThemeData&) const = default;
};

struct AppBarThemeData {
  QColor background, foreground;
  double elevation = 0;
  double scrolledUnderElevation = 0;
  MovaroTextStyle titleStyle;
  bool operator==(const AppBarThemeData&) const = default;
};

struct DividerThemeData {
  QColor color;
  double thickness = 1;
  double space = 1;
  bool operator==(const DividerThemeData&) const = default;
};

struct TextSelectionThemeData {
  QColor cursorColor, selectionHandleColor, selectionColor;
  bool operator==(const TextSelectionThemeData&) const = default;
};

struct TooltipThemeData {
  double radius = 7;
  QColor background;
  QColor textColor;
  double fontSize = 12;
  int waitMs = 450;
  bool operator==(const TooltipThemeData&) const = default;
};

struct SnackBarThemeData {
  bool floating = true;
  double radius = 12;
  QColor background;
  QColor textColor;
  double fontSize = 14;
  bool operator==(const SnackBarThemeData&) const = default;
};

enum class TouchFeedback { inkRipple };

// One theme: colour scheme, type scale, component settings and the palette as its extension.
struct MovaroThemeData {
  MovaroColorScheme colorScheme;
  bool useMaterial3 = true;
  bool standardDensity = true;
  TargetPlatform platform = TargetPlatform::linux;
  QStringList fontFamilyFallback;
  QColor scaffoldBackground, canvasColor, dividerColor;
  std::optional<MovaroColors> extension;
  MovaroTextTheme textTheme;
  InputFieldTheme inputField;
  IconThemeData icon;
  AppBarThemeData appBar;
  DividerThemeData divider;
  TextSelectionThemeData textSelection;
  TooltipThemeData tooltip;
  SnackBarThemeData snackBar;
  QColor progressColor;
  TouchFeedback touchFeedback = TouchFeedback::inkRipple;

  bool operator==(const MovaroThemeData&) const = default;

  Brightness brightness() const { return colorScheme.brightness; }
  // The ambient text style of plain text (the medium body style).
  const MovaroTextStyle& defaultTextStyle() const { return textTheme.bodyMedium; }
  // This theme with `fallback` as the font fallback of every text style.
  MovaroThemeData withFontFallback(const QStringList& fallback) const;
};

// The application's two themes.
class MovaroTheme {
 public:
  MovaroTheme() = delete;

  static const MovaroThemeData& light();
  static const MovaroThemeData& dark();
  // Builds one theme from a palette.
  static MovaroThemeData make(const MovaroColors& colors);
  // The toolkit's plain theme: light, no palette extension, the host platform.
  static const MovaroThemeData& fallback();

  // "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC".
  static const QStringList& defaultFontFallback();
  // The fallback list a resolved interface language uses.
  static QStringList fontFallbackFor(AppLanguage language);
  // The theme with the fallback list of `language` on its text styles.
  static MovaroThemeData forLanguage(const MovaroThemeData& theme, AppLanguage language);
};

}  // namespace movaro
