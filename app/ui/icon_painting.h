#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace movaro {

// Paints `icon` as a one-colour glyph: its shape filled with `color`.
void paintTintedIcon(QPainter& painter, const QIcon& icon, const QRectF& rect, const QColor& color);

// The glyphs the components draw themselves, stroked in `color` inside `rect`.
void paintCloseGlyph(QPainter& painter, const QRectF& rect, const QColor& color);
void paintChevronRightGlyph(QPainter& painter, const QRectF& rect, const QColor& color);

}  // namespace movaro
