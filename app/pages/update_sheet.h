#pragma once

#include <functional>

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app_version.h"
#include "core/async/registration.h"
#include "core/async/timer.h"
#include "core/model/app_language.h"
#include "core/update/update_state.h"
#include "state/change_notifier.h"
#include "ui/layout_profile.h"

class QVBoxLayout;

namespace movaro {

class MovaroButton;
class MovaroCard;
class MovaroController;
class MovaroText;
class SaveNotice;
class SectionLabel;

namespace l10n {
class AppLocalizations;
}

// received × 100 / size, clamped to 0..100; 0 for a release without a size.
int updatePercent(const UpdateState& state);
QString updateSheetTitle(const l10n::AppLocalizations& l10n, const UpdateState& state);
// The running version ("0.2.0"), or "0.2.0 · <status>".
QString aboutVersionLine(const l10n::AppLocalizations& l10n, const UpdateState& state, bool manual,
                         const QString& version);

// The content of the update sheet: one of four views, rebuilt in place with every state.
class UpdateSheetBody : public QWidget {
  Q_OBJECT

 public:
  enum class View { noOffer, permission, metered, offer, underWay, installed };

  explicit UpdateSheetBody(MovaroController& controller, QWidget* parent = nullptr);
  ~UpdateSheetBody() override;

  View view() const { return view_; }
  int rebuildCount() const { return rebuilds_; }
  // The body's texts and buttons as shown now, top to bottom.
  QList<MovaroText*> texts() const;
  QList<MovaroButton*> buttons() const;
  // The card holding the release notes, or none.
  MovaroCard* notesCard() const { return notesCard_; }
  MovaroText* errorText() const { return error_; }
  // Says that the settings (the skipped version among them) are not saved.
  SaveNotice* saveNotice() const { return saveNotice_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void rebuild();
  void truncate();
  template <typename W>
  W* reuse(int kind);
  void addGap(int height);
  MovaroText* addText(const QString& text, bool small, bool danger);
  MovaroButton* addButton(const QString& label, std::function<void()> action, bool primary);
  void addNotes(const QString& heading, const QString& notes);
  void addErrorBlock(const l10n::AppLocalizations& l10n, const UpdateState& state);
  void closeSheet();

  MovaroController& controller_;
  Registration hold_;
  QVBoxLayout* column_;
  View view_ = View::offer;
  AppLanguage builtLanguage_ = AppLanguage::system;
  int rebuilds_ = 0;
  int cursor_ = 0;
  MovaroCard* notesCard_ = nullptr;
  MovaroText* error_ = nullptr;
  SaveNotice* saveNotice_ = nullptr;
};

// Opens the update sheet; completes once it has closed and its closing step ran. `unprompted`
// when an offer that came opens it rather than the user's tap: the keyboard then starts on no
// button and keys still on their way to the window do nothing in it.
QCoro::Task<> showUpdateSheet(QWidget* context, MovaroController& controller, LayoutProfile profile,
                              bool unprompted = false);

// The about sheet's version line: the version with the update status. A tap checks for updates,
// or opens the update sheet when there is an offer; a long press of 800 ms runs `onLongPress`.
class AboutVersionLine : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kLongPressMs = 800;

  AboutVersionLine(MovaroController& controller, LayoutProfile profile, std::function<void()> onLongPress,
                   QWidget* parent = nullptr);
  ~AboutVersionLine() override;

  MovaroText* label() const { return label_; }
  bool manual() const { return manual_; }
  bool sheetOpen() const { return sheetOpen_; }
  bool actionable() const;
  void tap();
  void longPress();

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void onUpdate(const UpdateState& state);
  void refresh();
  void open(bool unprompted);
  void cancelHold();

  MovaroController& controller_;
  LayoutProfile profile_;
  std::function<void()> onLongPress_;
  MovaroText* label_;
  Registration hold_;
  Timer pressTimer_;
  bool longPressed_ = false;
  bool manual_ = false;
  bool sheetOpen_ = false;
};

}  // namespace movaro
