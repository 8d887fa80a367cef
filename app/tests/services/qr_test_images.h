#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

namespace movaro::test_support {

// A canvas of `width` × `height` filled with `background`, with a QR code of `text` drawn in black
// in its middle over `codeSide` pixels.
QImage qrCanvas(const QString& text, int width, int height, int codeSide,
                QColor background = Qt::white, QImage::Format format = QImage::Format_ARGB32);

QByteArray encoded(const QImage& image, const char* format = "PNG", int quality = -1);

}  // namespace movaro::test_support
