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
class SaveNotice : public MovaroText {
  Q_OBJECT

 public:
  explicit SaveNotice(MovaroController& controller, QWidget* parent = nullptr);
  void refresh();

 protected:
  bool event(QEvent* event) override;

 private:
  void retext();

  MovaroController& controller_;
};

QString unsavedText(const l10n::AppLocalizations& texts, const StorageFailure& failure);
QString settingsUnsavedText(const l10n::AppLocalizations& texts, const StorageFailure& failure);
QString storedStateText(const l10n::AppLocalizations& texts, const StoredStateNotice& notice);
QString storedStateTitle(const l10n::AppLocalizations& texts, const StoredStateNotice& notice);

}  // namespace movaro
