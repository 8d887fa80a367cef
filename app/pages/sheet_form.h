#pragma once

#include <functional>

class QString;
class QVBoxLayout;
class QWidget;

namespace movaro {

class MovaroText;

// The pattern of the sheets' small forms: Enter in a one-line field submits; one field is checked
// before anything is saved, its message under the field; a save the engine refuses shows its
// message above the buttons. Messages are core texts in the interface language.
class SheetForm {
 public:
  // Makes the two error lines, hidden, for the caller to place in `form`'s layout.
  explicit SheetForm(QWidget* form);

  MovaroText* fieldErrorLine() const { return fieldError_; }
  MovaroText* formErrorLine() const { return formError_; }
  // None while there is no such error.
  MovaroText* fieldError() const { return fieldErrorShown_ ? fieldError_ : nullptr; }
  MovaroText* formError() const { return formErrorShown_ ? formError_ : nullptr; }

  // Return or Enter in `field` calls `submit` instead of reaching the field.
  static void submitOnEnter(QWidget* field, std::function<void()> submit);
  // Starts a save attempt: hides the last attempt's form error, then runs `check`; its
  // validation failure shows under the field, a pass hides the line. False when the check failed.
  bool checkField(const std::function<void()>& check);
  // Runs `save`; its validation failure shows as the form error. False when it failed.
  bool save(const std::function<void()>& save);

 private:
  QWidget* form_;
  MovaroText* fieldError_;
  MovaroText* formError_;
  bool fieldErrorShown_ = false;
  bool formErrorShown_ = false;
};

// Makes `section` a titled part of a sheet: a column flush with the sheet's edges that starts
// with the section's label; the caller adds the rest.
QVBoxLayout* sheetSection(QWidget* section, const QString& title);

}  // namespace movaro
