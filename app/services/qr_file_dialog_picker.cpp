#include "services/qr_file_dialog_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QStandardPaths>

#include <QCoro/QCoroFuture>

namespace movaro {

QString imageStartDirectory() {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
  return QDir::homePath();
}

QCoro::Task<std::optional<PickedImage>> FileDialogImagePicker::pickImage() {
  // Not deleted on close: its answer is read in the slot below, and the dialog goes once the
  // answer is in or this task ends. A resumption tied to the dialog would be dropped with it.
  auto* made = new QFileDialog(parent_.data());
  struct Owned {
    QPointer<QFileDialog> dialog;
    ~Owned() {
      if (dialog) dialog->deleteLater();
    }
  } owned{made};
  made->setFileMode(QFileDialog::ExistingFile);
  made->setAcceptMode(QFileDialog::AcceptOpen);
  made->setNameFilter(QStringLiteral("*.png *.jpg *.jpeg *.webp *.bmp"));
  made->setDirectory(imageStartDirectory());
  // Its colours come with the style sheet of the window it opens over; font and locale too.
  made->setAttribute(Qt::WA_WindowPropagation);

  auto promise = std::make_shared<QPromise<std::optional<PickedImage>>>();
  QFuture<std::optional<PickedImage>> answer = promise->future();
  promise->start();
  auto settle = [promise](std::optional<PickedImage> picked) {
    if (promise->future().isFinished()) return;
    promise->addResult(std::move(picked));
    promise->finish();
  };
  QObject::connect(made, &QFileDialog::finished, [settle, made](int result) {
    const QStringList files = result == QDialog::Accepted ? made->selectedFiles() : QStringList();
    settle(files.isEmpty() ? std::nullopt : std::optional<PickedImage>(PickedImage{files.first(), 0}));
  });
  // Gone with its parent before it was answered: nothing was chosen.
  QObject::connect(made, &QObject::destroyed, [settle] { settle(std::nullopt); });
  made->open();
  co_return co_await answer;
}

}  // namespace movaro
