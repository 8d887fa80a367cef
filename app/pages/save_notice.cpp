#include "pages/save_notice.h"

#include <optional>

#include <QDir>
#include <QEvent>
#include <QStringList>

#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "state/movaro_controller.h"
#include "ui/page_parts.h"

namespace movaro {

SaveNotice::SaveNotice(MovaroController& controller, Covers covers, QWidget* parent)
    : MovaroText({}, danger(13), parent), controller_(controller), covers_(covers) {
  setObjectName(covers == Covers::settings ? QStringLiteral("settings-save-notice") : QStringLiteral("save-notice"));
  connect(&controller_, &ChangeNotifier::changed, this, &SaveNotice::refresh);
  refresh();
}

void SaveNotice::refresh() {
  const bool unsaved = (covers_ != Covers::settings && controller_.unsaved()) ||
                       (covers_ != Covers::state && controller_.settingsUnsaved());
  retext();
  // Shown without a parent it would open as a window of its own; left as it is, the layout that
  // takes it shows it.
  if (parentWidget() || !unsaved) setVisible(unsaved);
}

QString SaveNotice::currentText() const {
  const auto texts = l10n::MovaroL10n::l10n(this);
  QStringList lines;
  if (const auto& state = controller_.unsaved(); state && covers_ != Covers::settings) {
    lines.append(unsavedText(*texts, *state));
    if (controller_.earlierDataWaits()) lines.append(texts->unsavedEarlierKept());
  }
  if (const auto& settings = controller_.settingsUnsaved(); settings && covers_ != Covers::state) {
    lines.append(settingsUnsavedText(*texts, *settings));
  }
  return lines.join(u'\n');
}

void SaveNotice::retext() {
  // Made before it is placed, the notice has no language yet: its text is set once it has one.
  if (!l10n::MovaroL10n::scopeLocale(this)) return;
  const QString text = currentText();
  if (!text.isEmpty()) setText(text);
}

bool SaveNotice::event(QEvent* event) {
  // Texts come from the scope above: read them again when it changes.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::LanguageChange) refresh();
  if (event->type() == QEvent::Show) retext();
  return MovaroText::event(event);
}

namespace {

// Why the disk took no write, in the interface's words; none for failures told otherwise.
std::optional<QString> diskReason(const l10n::AppLocalizations& texts, StorageFailureKind kind) {
  switch (kind) {
    case StorageFailureKind::diskFull:
      return texts.coreDiskFull();
    case StorageFailureKind::readOnly:
      return texts.coreDiskReadOnly();
    case StorageFailureKind::denied:
      return texts.coreDiskNoWritePermission();
    default:
      return std::nullopt;
  }
}

}  // namespace

QString unsavedText(const l10n::AppLocalizations& texts, const StorageFailure& failure) {
  if (const auto reason = diskReason(texts, failure.kind)) return texts.unsavedNotice(*reason);
  switch (failure.kind) {
    case StorageFailureKind::keyLocked:
      return texts.unsavedKeyLocked();
    case StorageFailureKind::keyUnavailable:
      return texts.unsavedKeyUnavailable();
    case StorageFailureKind::writesOff:
      return texts.unsavedUntilRestart();
    default:
      break;
  }
  // The system's own words (or a type name) stay in the log.
  return texts.unsavedNotice(texts.coreDiskWriteFailed());
}

QString settingsUnsavedText(const l10n::AppLocalizations& texts, const StorageFailure& failure) {
  if (const auto reason = diskReason(texts, failure.kind)) return texts.settingsUnsavedNotice(*reason);
  // The system's own words stay in the log.
  return texts.settingsUnsavedOther();
}

QString storedStateText(const l10n::AppLocalizations& texts, const StoredStateNotice& notice) {
  QStringList parts;
  const QString path = QDir::toNativeSeparators(notice.filePath);
  if (notice.status == StateLoadStatus::unavailable) {
    parts.append(notice.keyLocked ? texts.storedStateLocked(path) : texts.storedStateKeyRefused(path));
  } else if (notice.status == StateLoadStatus::unreadable && notice.keyRefused) {
    parts.append(texts.storedStateKeyRefusedAside(path));
  } else if (notice.status == StateLoadStatus::unreadable) {
    parts.append(notice.setAside ? texts.storedStateSetAside(path) : texts.storedStateNotMoved(path));
  }
  if (notice.readBack) parts.append(texts.storedStateReadBack());
  if (notice.earlierFile) parts.append(texts.storedStateEarlierKept(QDir::toNativeSeparators(*notice.earlierFile)));
  if (notice.earlierUnreadable) {
    parts.append(texts.storedStateEarlierUnreadable(QDir::toNativeSeparators(*notice.earlierUnreadable)));
  }
  if (notice.settings) {
    const QString settings = QDir::toNativeSeparators(notice.settings->filePath);
    parts.append(notice.settings->setAside ? texts.storedSettingsSetAside(settings)
                                           : texts.storedSettingsNotMoved(settings));
  }
  return parts.join(QStringLiteral("\n\n"));
}

QString storedStateTitle(const l10n::AppLocalizations& texts, const StoredStateNotice& notice) {
  const bool onlyReadBack = notice.status == StateLoadStatus::ok && notice.readBack && !notice.earlierFile &&
                            !notice.earlierUnreadable && !notice.settings;
  return onlyReadBack ? texts.storedStateReadBackTitle() : texts.storedStateTitle();
}

}  // namespace movaro
