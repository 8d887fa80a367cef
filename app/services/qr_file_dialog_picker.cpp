#include "services/qr_file_dialog_picker.h"

#include <QFileDialog>

#include <QCoro/QCoroSignal>

namespace movaro {

QCoro::Task<std::optional<PickedImage>> FileDialogImagePicker::pickImage() {
  QPointer<QFileDialog> dialog = new QFileDialog(parent_.data());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilter(QStringLiteral("*.png *.jpg *.jpeg *.webp *.bmp"));
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
  if (!dialog || result != QDialog::Accepted) co_return std::nullopt;
  const QStringList files = dialog->selectedFiles();
  if (files.isEmpty()) co_return std::nullopt;
  PickedImage picked;
  picked.path = files.first();
  co_return std::optional<PickedImage>(picked);
}

}  // namespace movaro
