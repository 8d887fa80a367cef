/*
 * Implements SheetForm's error handling by catching validation exceptions thrown by a field check
 * or a save and showing their message, translated into the interface language, on one of two error
 * lines that start hidden. A pair of shown flags backs the fieldError and formError accessors.
 * checkField clears the form error before anything else, so a sheet runs it before save on each
 * attempt. A private event filter turns Return or Enter into the submit callback.
 */
#include "pages/sheet_form.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "l10n/l10n.h"
#include "models/movaro_models.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/section_label.h"

namespace movaro {

namespace {

class SubmitOnEnter final : public QObject {
 public:
  SubmitOnEnter(QObject* parent, std::function<void()> submit)
      : QObject(parent), submit_(std::move(submit)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        submit_();
        // Returning true consumes the key, so the field never receives it.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> submit_;
};

}  // namespace

SheetForm::SheetForm(QWidget* form) : form_(form) {
  fieldError_ = new MovaroText({}, danger(12));
  fieldError_->hide();
  formError_ = new MovaroText({}, danger(13));
  formError_->hide();
}

void SheetForm::submitOnEnter(QWidget* field, std::function<void()> submit) {
  // The filter is parented to the field, so Qt deletes it together with the field.
  field->installEventFilter(new SubmitOnEnter(field, std::move(submit)));
}

bool SheetForm::checkField(const std::function<void()>& check) {
  // A new attempt: what the last one was told does not stand beside this one's outcome.
  formErrorShown_ = false;
  formError_->hide();
  // Only validation failures are caught; any other exception leaves this method with the field
  // line unchanged.
  try {
    check();
    fieldErrorShown_ = false;
  } catch (const MovaroValidationException& failure) {
    fieldErrorShown_ = true;
    fieldError_->setText(l10n::MovaroL10n::coreText(form_, failure.message()));
  }
  // Visibility follows the flag, so a passing check also hides a message left from an earlier
  // failure.
  fieldError_->setVisible(fieldErrorShown_);
  return !fieldErrorShown_;
}

bool SheetForm::save(const std::function<void()>& save) {
  try {
    save();
  } catch (const MovaroValidationException& failure) {
    formErrorShown_ = true;
    formError_->setText(l10n::MovaroL10n::coreText(form_, failure.message()));
    formError_->show();
    return false;
  }
  // A successful save clears any form error from an earlier refused attempt.
  formErrorShown_ = false;
  formError_->hide();
  return true;
}

QVBoxLayout* sheetSection(QWidget* section, const QString& title) {
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new SectionLabel(title));
  return column;
}

}  // namespace movaro
