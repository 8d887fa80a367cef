// Code texts as UTF-8 rather than the older wide strings.
#define ZX_USE_UTF8 1

#include "services/qr_service.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <QCoro/QCoroFuture>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include "core/subscription/import_links.h"
#include "models/movaro_models.h"
#include "services/qr_image.h"
#include "services/qr_texts.h"

namespace movaro {

namespace {

// Splits each 0xRRGGBB value into three bytes in red, green, blue order for ZXing's RGB view, and
// asks for QR codes only. A result with no valid code throws a plain runtime_error, which
// decodeSubscriptionQr turns into the not-found text.
QString readCodeText(const QList<quint32>& pixels, int width, int height) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t(pixels.size()) * 3);
  for (const quint32 pixel : pixels) {
    rgb.push_back(uint8_t(pixel >> 16));
    rgb.push_back(uint8_t(pixel >> 8));
    rgb.push_back(uint8_t(pixel));
  }
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setBinarizer(ZXing::Binarizer::LocalAverage);
  const ZXing::ImageView view(rgb.data(), width, height, ZXing::ImageFormat::RGB);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) throw std::runtime_error("no readable code");
  const std::string text = result.text();
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

// A payload classified as a subscription link returns its URL. A single-node payload and every
// other payload throw, each with its own text.
QString subscriptionUrlFromQrText(const QString& text) {
  const QrCandidate candidate = DefaultImportLinkRules().classifyQrPayload(text);
  if (const auto* link = std::get_if<QrSubscriptionUrl>(&candidate)) return link->url;
  if (std::holds_alternative<QrSingleNode>(candidate)) throw MovaroValidationException(qr_texts::singleNode());
  throw MovaroValidationException(qr_texts::notSubscription());
}

QString subscriptionLinkPreview(const QString& link) { return DefaultImportLinkRules().previewOf(link); }

// The size is checked first, so oversized input never reaches the decoder. Validation exceptions
// keep their own text. Any other failure while reading or scaling becomes the unreadable-format
// text, and any other failure while finding the code becomes the not-found text.
QString decodeSubscriptionQr(const QByteArray& bytes) {
  if (bytes.size() > kQrMaxImageBytes) throw MovaroValidationException(qr_texts::imageTooLarge());
  QImage image;
  try {
    image = qr_image::toWorkingSize(qr_image::readImage(bytes));
  } catch (const MovaroValidationException&) {
    throw;
  } catch (...) {
    throw MovaroValidationException(qr_texts::unreadableFormat());
  }
  const QList<quint32> pixels = qr_image::flattenOntoWhite(image);
  try {
    return subscriptionUrlFromQrText(readCodeText(pixels, image.width(), image.height()));
  } catch (const MovaroValidationException&) {
    throw;
  } catch (...) {
    throw MovaroValidationException(qr_texts::notFound());
  }
}

QCoro::Task<QString> decodeSubscriptionQrInBackground(QByteArray bytes) {
  struct Outcome {
    QString link;
    std::exception_ptr error;
  };
  // The bytes move into the worker's lambda. Every exception is caught into Outcome and rethrown
  // on the awaiting side.
  auto work = [bytes = std::move(bytes)]() {
    Outcome outcome;
    try {
      outcome.link = decodeSubscriptionQr(bytes);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  };
  Outcome outcome = co_await QtConcurrent::run(std::move(work));
  if (outcome.error) std::rethrow_exception(outcome.error);
  QString link = outcome.link;
  co_return link;
}

QrService::QrService(std::shared_ptr<ImageFilePicker> picker, QrDecodeRunner decode)
    : picker_(std::move(picker)), decode_(std::move(decode)) {}

// Returns none only when the dialog is cancelled. A size the dialog reports is used first. When it
// reports nothing, the file itself is asked, and a missing file counts as 0 so that the reader
// reports it. This early check avoids reading a file already known to be too big, while the
// reader's own cap still catches a file that grows.
QCoro::Task<std::optional<QString>> QrService::pickSubscriptionImage() const {
  auto pickTask = picker_->pickImage();
  const std::optional<PickedImage> picked = co_await std::move(pickTask);
  if (!picked) co_return std::nullopt;

  qint64 size = picked->reportedSize;
  if (size < 1) {
    const QFileInfo info(picked->path);
    size = info.exists() ? info.size() : 0;
  }
  if (size > kQrMaxImageBytes) throw MovaroValidationException(qr_texts::imageTooLarge());

  QByteArray bytes;
  try {
    auto readTask = readImageFile(picked->path);
    bytes = co_await std::move(readTask);
  } catch (const QrFileException& failure) {
    if (failure.kind() == QrFileException::Kind::tooLarge) {
      throw MovaroValidationException(qr_texts::imageTooLarge());
    }
    throw;
  }
  // The decode runner is injected and defaults to the background decoder.
  auto decodeTask = decode_(std::move(bytes));
  QString link = co_await std::move(decodeTask);
  co_return std::optional<QString>(link);
}

}  // namespace movaro
