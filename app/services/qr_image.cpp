#include "services/qr_image.h"

#include <QBuffer>
#include <QImageReader>
#include <cmath>

#include "models/movaro_models.h"
#include "services/qr_texts.h"

namespace movaro::qr_image {

namespace {

// Vector formats draw at any size the file asks for and pull in a whole renderer: never for a photo.
bool isRasterFormat(const QByteArray& format) {
  const QByteArray name = format.toLower();
  return !name.isEmpty() && !name.contains("svg") && name != "pdf";
}

[[noreturn]] void unreadable() { throw MovaroValidationException(qr_texts::unreadableFormat()); }

// 16 bits per channel with alpha, the widest pixel a photo or screenshot decodes into.
constexpr qint64 kWidestDecodedPixelBytes = 8;

}  // namespace

void allowDecodingUpToThePixelLimit() {
  constexpr qint64 mebibyte = 1024 * 1024;
  const int needed = int((kQrMaxImagePixels * kWidestDecodedPixelBytes + mebibyte - 1) / mebibyte) + 1;
  const int current = QImageReader::allocationLimit();
  if (current > 0 && current < needed) QImageReader::setAllocationLimit(needed);
}

QImage readImage(const QByteArray& bytes) {
  QByteArray data = bytes;
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) unreadable();
  const QByteArray format = QImageReader::imageFormat(&buffer);
  if (!isRasterFormat(format)) unreadable();
  buffer.seek(0);

  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(false);
  if (!reader.canRead()) unreadable();
  // A decoder that cannot tell its size before decoding could allocate whatever the pixels claim.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) unreadable();
  if (qint64(size.width()) * qint64(size.height()) > kQrMaxImagePixels) {
    throw MovaroValidationException(qr_texts::imageTooBig());
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) unreadable();
  return image;
}

QImage toWorkingSize(const QImage& image) {
  const int width = image.width();
  const int height = image.height();
  if (width <= kQrWorkingSide && height <= kQrWorkingSide) return image;
  int newWidth = kQrWorkingSide;
  int newHeight = kQrWorkingSide;
  if (width >= height) {
    newHeight = std::max(1, int(std::lround(double(height) * kQrWorkingSide / width)));
  } else {
    newWidth = std::max(1, int(std::lround(double(width) * kQrWorkingSide / height)));
  }
  return image.scaled(newWidth, newHeight, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QList<quint32> flattenOntoWhite(const QImage& image) {
  // Straight (non-premultiplied) channels, as the flattening formula expects.
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  QList<quint32> pixels;
  pixels.reserve(qsizetype(rgba.width()) * rgba.height());
  auto flatten = [](int channel, double alpha) {
    const double c = channel / 255.0;
    return quint32(std::lround((c * alpha + 1.0 - alpha) * 255.0));
  };
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* row = rgba.constScanLine(y);
    for (int x = 0; x < rgba.width(); ++x) {
      const uchar* p = row + 4 * x;
      const double alpha = p[3] / 255.0;
      pixels.append(flatten(p[0], alpha) * 65536u + flatten(p[1], alpha) * 256u + flatten(p[2], alpha));
    }
  }
  return pixels;
}

}  // namespace movaro::qr_image
