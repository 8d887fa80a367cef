#pragma once

#include <QPointer>
#include <QWidget>

#include "services/qr_service.h"

namespace movaro {

// QFileDialog for one image with the five accepted extensions, shown window-modal over `parent`.
class FileDialogImagePicker final : public ImageFilePicker {
 public:
  explicit FileDialogImagePicker(QWidget* parent) : parent_(parent) {}
  QCoro::Task<std::optional<PickedImage>> pickImage() override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace movaro
