#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QtGlobal>

namespace movaro {

inline constexpr qint64 kQrMaxImagePixels = 30000000;
inline constexpr int kQrWorkingSide = 1800;

// The steps of reading a code image, apart so that each can be checked on its own.
namespace qr_image {

// Qt's image reader refuses images above a process-wide allocation limit, smaller than a 16-bit
// image of kQrMaxImagePixels needs: raises it to that size, and no further. Called once on the
// main thread at start-up, before any decoding worker reads the limit.
void allowDecodingUpToThePixelLimit();

// The first frame of a raster image, its decoder chosen from the content alone; throws
// MovaroValidationException (unreadable format, or too many pixels by the header).
QImage readImage(const QByteArray& bytes);

// Scaled by nearest neighbour so that the longer side is at most kQrWorkingSide.
QImage toWorkingSize(const QImage& image);

// Every pixel flattened onto white, as 0xRRGGBB in row order.
QList<quint32> flattenOntoWhite(const QImage& image);

}  // namespace qr_image
}  // namespace movaro
