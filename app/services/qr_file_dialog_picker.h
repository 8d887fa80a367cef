#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "services/qr_service.h"

namespace movaro {

// Where the file dialog for an image opens: the user's Pictures folder, else the home folder.
QString imageStartDirectory();

// QFileDialog for one image with the five accepted extensions, shown window-modal over `parent`,
// starting in imageStartDirectory().
class FileDialogImagePicker final : public ImageFilePicker {
 public:
  explicit FileDialogImagePicker(QWidget* parent) : parent_(parent) {}
  QCoro::Task<std::optional<PickedImage>> pickImage() override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace movaro
