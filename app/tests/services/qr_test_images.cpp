/*
 * Builds QR test images: qrCanvas draws the text's code as black square cells centred on a canvas
 * of the given size, colour and format, and encoded serializes an image into bytes in a chosen
 * format and quality.
 */
#include "qr_test_images.h"

#include <QBuffer>
#include <QPainter>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace movaro::test_support {

QImage qrCanvas(const QString& text, int width, int height, int codeSide, QColor background,
                QImage::Format format) {
  const ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
  const QByteArray utf8 = text.toUtf8();
  // A requested size of 0×0 gives the matrix at its natural size, one unit per module, which is
  // then scaled by cell.
  const ZXing::BitMatrix matrix = writer.encode(std::string(utf8.constData(), size_t(utf8.size())), 0, 0);
  QImage image(width, height, format);
  image.fill(background);
  QPainter painter(&image);
  // cell may be fractional, so cells are drawn as QRectF over the codeSide square.
  const double cell = double(codeSide) / matrix.width();
  const double left = (width - codeSide) / 2.0;
  const double top = (height - codeSide) / 2.0;
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < matrix.width(); ++x) {
      if (matrix.get(x, y)) painter.fillRect(QRectF(left + x * cell, top + y * cell, cell, cell), Qt::black);
    }
  }
  return image;
}

QByteArray encoded(const QImage& image, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return bytes;
}

}  // namespace movaro::test_support
