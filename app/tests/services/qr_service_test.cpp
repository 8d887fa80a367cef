/*
 * Tests importing a subscription link from a QR image. decodeSubscriptionQr is run over encoded
 * images and code texts. The qr_image helpers for allocation limits, transparency, working size
 * and reading are tested directly. QrService's pickSubscriptionImage reads files from a temporary
 * directory through a scripted picker. decodeMessage and QrServicePick::run fold every result into
 * one string ("link:" plus the link, the validation message, or "file:" plus the file failure's
 * kind number), so each case compares a single value.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "models/movaro_models.h"
#include "qr_test_images.h"
#include "services/qr_image.h"
#include "services/qr_service.h"
#include "services/qr_texts.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::encoded;
using test_support::qrCanvas;
using test_support::runUntilDone;

const QString kLink = QStringLiteral("https://sub.example.com/api/v1/client?token=abc123");

// The prefix keeps a decoded link apart from any validation message.
QString decodeMessage(const QByteArray& bytes) {
  try {
    return QStringLiteral("link:") + decodeSubscriptionQr(bytes);
  } catch (const MovaroValidationException& failure) {
    return failure.message();
  }
}

// A 400×400 canvas with a 300-pixel code in the middle, encoded with the default format and
// quality of encoded.
QByteArray codePng(const QString& text = kLink) { return encoded(qrCanvas(text, 400, 400, 300)); }

// PNG readers stop at the end chunk, so trailing bytes make a valid image of any length.
QByteArray paddedTo(QByteArray bytes, qsizetype size) {
  // size must be at least bytes.size(); the padding is zero bytes.
  bytes.append(QByteArray(size - bytes.size(), '\0'));
  return bytes;
}

// First in this file: the decoder's allocation limit is the process's, and no decode before this
// one may have moved it.
TEST(DecodeSubscriptionQr, DecodingLeavesTheProcessWideAllocationLimitAlone) {
  // The limit is dropped to 128 and the decode must still succeed and leave it at 128; the old
  // value is restored so later tests see the process default.
  const int before = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(128);
  EXPECT_EQ(decodeMessage(codePng()), QStringLiteral("link:") + kLink);
  EXPECT_EQ(QImageReader::allocationLimit(), 128);
  QImageReader::setAllocationLimit(before);
}

TEST(DecodeSubscriptionQr, StartUpRaisesTheAllocationLimitToThePixelLimitOnly) {
  const int before = QImageReader::allocationLimit();
  // 30,000,000 pixels of 8 bytes need 229 MiB; a larger limit or none stays as it is.
  const struct {
    int limit;
    int expected;
  } cases[] = {{128, 230}, {229, 230}, {230, 230}, {1024, 1024}, {0, 0}};
  for (const auto& c : cases) {
    QImageReader::setAllocationLimit(c.limit);
    qr_image::allowDecodingUpToThePixelLimit();
    EXPECT_EQ(QImageReader::allocationLimit(), c.expected) << c.limit;
  }
  QImageReader::setAllocationLimit(before);
}

// Surrounding whitespace is trimmed; vmess and trojan single-node links get their own message,
// while plain text and non-HTTP links are not subscriptions.
TEST(DecodeSubscriptionQr, CodeTextsTurnIntoLinkOrTheirMessage) {
  struct Case {
    QString text;
    QString expected;
  };
  const Case cases[] = {
      {kLink, QStringLiteral("link:") + kLink},
      {QStringLiteral("  ") + kLink + QStringLiteral(" \n"), QStringLiteral("link:") + kLink},
      {QStringLiteral("vmess://eyJhZGQiOiIxMjcuMC4wLjEifQ=="), qr_texts::singleNode()},
      {QStringLiteral("trojan://secret@127.0.0.1:443#node"), qr_texts::singleNode()},
      {QStringLiteral("hello"), qr_texts::notSubscription()},
      {QStringLiteral("ftp://files.example.com/sub"), qr_texts::notSubscription()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeMessage(codePng(c.text)), c.expected) << c.text.toStdString();
  }
}

TEST(DecodeSubscriptionQr, ByteLimitIsInclusive) {
  // Exactly kQrMaxImageBytes is accepted, one byte more gives imageTooLarge.
  EXPECT_EQ(decodeMessage(paddedTo(codePng(), kQrMaxImageBytes)), QStringLiteral("link:") + kLink);
  EXPECT_EQ(decodeMessage(paddedTo(codePng(), kQrMaxImageBytes + 1)), qr_texts::imageTooLarge());
}

TEST(DecodeSubscriptionQr, PixelLimitIsReadFromTheHeader) {
  // 6000×5000 is 30,000,000 pixels and passes; one more column exceeds the pixel limit. Grayscale
  // keeps the file small enough for the byte limit.
  const QByteArray largest = encoded(qrCanvas(kLink, 6000, 5000, 3000, Qt::white, QImage::Format_Grayscale8));
  EXPECT_EQ(decodeMessage(largest), QStringLiteral("link:") + kLink);
  const QByteArray tooBig = encoded(qrCanvas(kLink, 6001, 5000, 3000, Qt::white, QImage::Format_Grayscale8));
  EXPECT_EQ(decodeMessage(tooBig), qr_texts::imageTooBig());
}

TEST(DecodeSubscriptionQr, SixteenBitImagesUpToThePixelLimitAreRead) {
  // 16 bits per channel decode to 8 bytes a pixel: 240 MB at the pixel limit, which start-up allows.
  qr_image::allowDecodingUpToThePixelLimit();
  const QByteArray largest = encoded(qrCanvas(kLink, 6000, 5000, 3000, Qt::white, QImage::Format_RGBX64), "PNG", 80);
  // Guards the premise that the file fits the byte limit, so a failure below concerns the 64-bit
  // format, not the size.
  ASSERT_LE(largest.size(), kQrMaxImageBytes);
  // QBuffer needs a non-const pointer; it is opened read-only, so largest is not modified.
  QBuffer buffer(const_cast<QByteArray*>(&largest));
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  // Confirms the file really decodes as 64-bit before relying on the pixel limit allowance.
  ASSERT_EQ(QImageReader(&buffer).imageFormat(), QImage::Format_RGBX64);
  EXPECT_EQ(decodeMessage(largest), QStringLiteral("link:") + kLink);
}

TEST(DecodeSubscriptionQr, NonImagesAndVectorImagesAreUnreadable) {
  const QByteArray svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">"
      "<rect width=\"100\" height=\"100\" fill=\"white\"/></svg>";
  // SVG counts as unreadable even though it is an image; an empty input and a header cut at 60
  // bytes do as well.
  const QByteArray cases[] = {
      QByteArray("this is a text file, whatever its name says\n"),
      QByteArray(),
      svg,
      codePng().left(60),  // a header cut short
  };
  for (const QByteArray& bytes : cases) {
    EXPECT_EQ(decodeMessage(bytes), qr_texts::unreadableFormat()) << bytes.left(30).toStdString();
  }
}

TEST(DecodeSubscriptionQr, ImageWithoutCodeIsNotFound) {
  QImage blank(300, 200, QImage::Format_RGB32);
  blank.fill(Qt::gray);
  // A readable image without any code is a different failure from an unreadable one.
  EXPECT_EQ(decodeMessage(encoded(blank)), qr_texts::notFound());
}

TEST(DecodeSubscriptionQr, TransparentPixelsReadAsWhite) {
  const QImage onTransparent = qrCanvas(kLink, 400, 400, 300, Qt::transparent);
  EXPECT_EQ(decodeMessage(encoded(onTransparent)), QStringLiteral("link:") + kLink);

  QImage pixels(3, 1, QImage::Format_ARGB32);
  pixels.setPixelColor(0, 0, QColor(0, 0, 0, 0));
  pixels.setPixelColor(1, 0, QColor(255, 0, 0, 128));
  pixels.setPixelColor(2, 0, QColor(10, 20, 30, 255));
  const QList<quint32> flat = qr_image::flattenOntoWhite(pixels);
  // Colours are 0xRRGGBB after blending onto white: alpha 0 gives white, red at alpha 128 gives
  // 255 and about 127 for the other channels (0xFF7F7F), and an opaque pixel is unchanged.
  EXPECT_EQ(flat, (QList<quint32>{0xFFFFFFu, 0xFF7F7Fu, 0x0A141Eu}));
}

TEST(DecodeSubscriptionQr, LargeImagesAreReadAtTheWorkingSize) {
  struct Case {
    QSize source;
    QSize working;
  };
  // The longer side is cut to 1800 keeping the aspect ratio: 4000×3000 becomes 1800×1350 and
  // 1000×3000 becomes 600×1800; 1800×1800 stays.
  const Case cases[] = {
      {{4000, 3000}, {1800, 1350}},
      {{1800, 1800}, {1800, 1800}},
      {{1000, 3000}, {600, 1800}},
  };
  for (const Case& c : cases) {
    const QByteArray bytes =
        encoded(qrCanvas(kLink, c.source.width(), c.source.height(), 900, Qt::white, QImage::Format_Grayscale8));
    const QImage working = qr_image::toWorkingSize(qr_image::readImage(bytes));
    EXPECT_EQ(working.size(), c.working);
    EXPECT_EQ(decodeMessage(bytes), QStringLiteral("link:") + kLink);
  }
}

TEST(DecodeSubscriptionQr, JpegIsRead) {
  EXPECT_EQ(decodeMessage(encoded(qrCanvas(kLink, 500, 400, 300), "JPEG", 85)), QStringLiteral("link:") + kLink);
}

// User info, path and query are dropped; an ellipsis marks a dropped path, and a bare "/" is left
// out.
TEST(SubscriptionLinkPreview, ShowsSchemeHostAndPortOnly) {
  EXPECT_EQ(subscriptionLinkPreview(QStringLiteral("https://user:pw@sub.example.com:8443/path?token=1")),
            QStringLiteral("https://sub.example.com:8443/…"));
  EXPECT_EQ(subscriptionLinkPreview(QStringLiteral("https://sub.example.com/")),
            QStringLiteral("https://sub.example.com"));
}

// Each pickImage returns the current next, where nullopt stands for a cancelled dialog, and counts
// how often the dialog was opened.
class ScriptedPicker final : public ImageFilePicker {
 public:
  std::optional<PickedImage> next;
  int opened = 0;
  QCoro::Task<std::optional<PickedImage>> pickImage() override {
    ++opened;
    std::optional<PickedImage> picked = next;
    co_return picked;
  }
};

class QrServicePick : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because the helper returns a value.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

  // The link or the message of the failure: a validation text, or the file failure's kind.
  QString pick(const QString& path, qint64 reportedSize = 0) {
    // reportedSize stands for the size the dialog reports for the chosen file.
    picker_->next = PickedImage{path, reportedSize};
    return run();
  }

  QString run() {
    try {
      const std::optional<QString> link = runUntilDone(service_.pickSubscriptionImage());
      return link ? QStringLiteral("link:") + *link : QStringLiteral("cancelled");
    } catch (const MovaroValidationException& failure) {
      return failure.message();
    } catch (const QrFileException& failure) {
      // File failures are reported by kind number, so cases compare them as text with the other
      // results.
      return QStringLiteral("file:") + QString::number(int(failure.kind()));
    }
  }

  QTemporaryDir dir_;
  // Declared before service_, so the picker exists when the service is built with it.
  std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
  QrService service_{picker_};
};

const QString kNotRegular = QStringLiteral("file:") + QString::number(int(QrFileException::Kind::notRegularFile));

TEST_F(QrServicePick, ChosenImageGivesItsLinkAndTheByteLimitIsInclusive) {
  EXPECT_EQ(pick(write("code.png", codePng())), QStringLiteral("link:") + kLink);
  // The file byte limit is inclusive here too, as in the decoder test above.
  EXPECT_EQ(pick(write("exact.png", paddedTo(codePng(), kQrMaxImageBytes))), QStringLiteral("link:") + kLink);
  EXPECT_EQ(pick(write("over.png", paddedTo(codePng(), kQrMaxImageBytes + 1))), qr_texts::imageTooLarge());
  // The dialog's reported size decides first when it has one.
  EXPECT_EQ(pick(write("small.png", codePng()), kQrMaxImageBytes + 1), qr_texts::imageTooLarge());
}

TEST_F(QrServicePick, FileLargerThanReportedStopsAtTheLimit) {
  // As a file that grew after its size was taken: the read itself stops past the limit.
  EXPECT_EQ(pick(write("grew.png", paddedTo(codePng(), kQrMaxImageBytes + 1)), 1000), qr_texts::imageTooLarge());
}

TEST_F(QrServicePick, CancelledDialogGivesNone) {
  picker_->next.reset();
  EXPECT_EQ(run(), QStringLiteral("cancelled"));
  // A cancel must open the dialog once and not retry.
  EXPECT_EQ(picker_->opened, 1);
}

TEST_F(QrServicePick, TextFileNamedPngIsUnreadable) {
  EXPECT_EQ(pick(write("notes.png", "just some words\n")), qr_texts::unreadableFormat());
}

// A FIFO named like a PNG, a device with a small reported size and a directory are all refused as
// not regular files instead of being read.
TEST_F(QrServicePick, FifoAndDevicesAreRefusedWithoutBlocking) {
  const QString fifo = dir_.filePath("code.png");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  EXPECT_EQ(pick(fifo), kNotRegular);
  EXPECT_EQ(pick(QStringLiteral("/dev/zero"), 10), kNotRegular);
  EXPECT_EQ(pick(dir_.path()), kNotRegular);
}

TEST(ReadImageFile, ReadsRegularFilesUpToTheLimit) {
  QTemporaryDir dir;
  const QString path = dir.filePath("image.bin");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const QByteArray bytes(200000, 'x');
  file.write(bytes);
  file.close();

  // A file of exactly the limit is read whole, one byte over the limit gives tooLarge, and a
  // missing file gives unreadable with the default limit.
  EXPECT_EQ(runUntilDone(readImageFile(path, 200000)), bytes);
  try {
    runUntilDone(readImageFile(path, 199999));
    ADD_FAILURE() << "read past the limit";
  } catch (const QrFileException& failure) {
    EXPECT_EQ(failure.kind(), QrFileException::Kind::tooLarge);
  }
  try {
    runUntilDone(readImageFile(dir.filePath("missing.png")));
    ADD_FAILURE() << "read a missing file";
  } catch (const QrFileException& failure) {
    EXPECT_EQ(failure.kind(), QrFileException::Kind::unreadable);
  }
}

}  // namespace
}  // namespace movaro
