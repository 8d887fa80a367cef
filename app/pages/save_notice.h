#pragma once

#include <QString>

#include "core/model/storage_failure.h"
#include "ui/movaro_text.h"

namespace movaro {

namespace l10n {
class AppLocalizations;
}

class MovaroController;
struct StoredStateNotice;

// The line that says why what the screen shows is not saved; hidden while everything is saved.
// Each screen names what it shows: the saved state (rules, subscriptions, the selection), the
// settings, or both where its controls change both.
class SaveNotice : public MovaroText {
  Q_OBJECT

 public:
  enum class Covers { state, settings, both };

  explicit SaveNotice(MovaroController& controller, Covers covers = Covers::state, QWidget* parent = nullptr);
  void refresh();

 protected:
  bool event(QEvent* event) override;

 private:
  void retext();
  // The text for what the controller holds now; empty while all of it is saved.
  QString currentText() const;

  MovaroController& controller_;
  Covers covers_;
};

QString unsavedText(const l10n::AppLocalizations& texts, const StorageFailure& failure);
QString settingsUnsavedText(const l10n::AppLocalizations& texts, const StorageFailure& failure);
QString storedStateText(const l10n::AppLocalizations& texts, const StoredStateNotice& notice);

}  // namespace movaro
