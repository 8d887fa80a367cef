#pragma once

#include <QProxyStyle>

namespace movaro::runner {

// The toolkit's style with the menu bar's extension arrows painted. The style reads them from
// image files, and an icon read from a file first asks every image plugin whether it knows the
// format, which maps all of them and their libraries into a process that may only ever show the
// status item: the main menu's bar asks for the arrow as it is made.
class PaintedIconStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace movaro::runner
