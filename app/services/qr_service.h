#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "services/qr_file_reader.h"

namespace movaro {

// The subscription link held by a QR code image; pure, so it can run on a background worker.
// Throws MovaroValidationException with a Chinese core text.
QString decodeSubscriptionQr(const QByteArray& bytes);

// A code's text to its subscription link; throws MovaroValidationException otherwise.
QString subscriptionUrlFromQrText(const QString& text);

// The short form of a link shown before it is imported.
QString subscriptionLinkPreview(const QString& link);

// decodeSubscriptionQr on a background worker that receives its own copy of the bytes.
QCoro::Task<QString> decodeSubscriptionQrInBackground(QByteArray bytes);
using QrDecodeRunner = std::function<QCoro::Task<QString>(QByteArray)>;

struct PickedImage {
  QString path;
  // What the dialog reports; zero when it reports nothing.
  qint64 reportedSize = 0;
};

// The platform's dialog for choosing one image file.
class ImageFilePicker {
 public:
  virtual ~ImageFilePicker() = default;
  // None when the user cancels.
  virtual QCoro::Task<std::optional<PickedImage>> pickImage() = 0;
};

class QrService {
 public:
  explicit QrService(std::shared_ptr<ImageFilePicker> picker,
                     QrDecodeRunner decode = decodeSubscriptionQrInBackground);

  // The link read from a chosen image, none when the dialog is cancelled. Throws
  // MovaroValidationException for the reader's own outcomes and QrFileException when the file
  // cannot be opened as a regular file.
  QCoro::Task<std::optional<QString>> pickSubscriptionImage() const;

 private:
  std::shared_ptr<ImageFilePicker> picker_;
  QrDecodeRunner decode_;
};

}  // namespace movaro
