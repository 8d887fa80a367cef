#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>
#include <QCoro/QCoroTask>

#include "core/async/shared_future.h"
#include "state/change_notifier.h"
#include "ui/layout_profile.h"

class QScrollArea;
class QAbstractButton;

namespace movaro {

class MovaroText;
class Scheduler;

struct MovaroSheetOptions {
  // Whether the user may close the sheet (close button, Escape, back, drag, barrier).
  bool dismissible = true;
  // Whether a tap outside closes it; `dismissible` when not given.
  std::optional<bool> barrierDismissible;
  std::optional<QString> description;
  // With both given the title follows `titleOf` whenever the notifier fires.
  ChangeNotifier* titleListenable = nullptr;
  std::function<QString()> titleOf;
  // The control the keyboard starts on (the checked choice of a list) in place of the first one.
  QPointer<QWidget> firstFocus;
  // Given for a sheet that opens without the user asking for it (an offer, a notice, a link
  // handed over by another program), with the clock it measures by: the keyboard starts on the
  // sheet itself rather than on a control, and keys that come while the user is still typing at
  // the window (until the keyboard has rested for a moment) do nothing in it but close it with
  // Escape.
  Scheduler* unprompted = nullptr;
};

// Modal content shown above the window it was opened from: an overlay inside that window with
// a barrier and a surface, as a centred dialog (desktop and tablets) or as a bottom sheet.
class MovaroSheet : public QWidget {
  Q_OBJECT

 public:
  enum class Form { dialog, bottomSheet };

  // Opens a sheet over the window of `context`; the sheet takes ownership of `child`.
  static MovaroSheet* open(QWidget* context, QWidget* child, const LayoutProfile& profile, QString title,
                           MovaroSheetOptions options = {});
  // The sheet that `inside` belongs to, if any.
  static MovaroSheet* enclosing(const QWidget* inside);

  ~MovaroSheet() override;

  // Completes once the sheet has closed: with the value the content closed it with, or empty
  // when it was dismissed (also when its window went away).
  SharedFuture<std::any> result() const { return completer_->future(); }

  // Closes with a value (the content's own way out); always allowed.
  void closeWith(std::any value);
  // Closes without a value, regardless of the dismissal rules.
  void dismiss();
  bool isClosed() const { return closed_; }

  Form form() const { return form_; }
  bool isDismissible() const { return options_.dismissible; }
  bool isBarrierDismissible() const { return options_.barrierDismissible.value_or(options_.dismissible); }
  QWidget* surface() const { return surface_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* content() const { return content_; }
  QAbstractButton* closeButton() const { return closeButton_; }
  QWidget* header() const { return header_; }
  QWidget* dragHandle() const { return handle_; }
  QString title() const;
  QColor barrierColor() const;
  double maxSurfaceWidth() const { return form_ == Form::dialog ? 540 : 680; }
  double cornerRadius() const { return form_ == Form::dialog ? 22 : 26; }
  // The tallest the surface may be in the current window.
  double maxSurfaceHeight() const;
  // Where the keyboard starts: the control the opener named, else the content's first text
  // field, else its first control, else the close button. An unprompted sheet starts on itself
  // and Tab goes on to this one.
  QWidget* firstFocus() const;
  // Whether keys are still taken as meant for the window (an unprompted sheet just opened).
  bool dropsKeys() const;

  // How long the keyboard must rest before an unprompted sheet takes its keys.
  static constexpr std::chrono::milliseconds kKeyRest{1000};

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  MovaroSheet(QWidget* window, QWidget* child, const LayoutProfile& profile, QString title, MovaroSheetOptions options);
  void build(QWidget* child, QString title);
  void place();
  void dropNeedlessBar();
  void restyleScrollBar();
  void finish(std::any value);
  QList<QWidget*> focusables() const;
  void focusFirst();
  void keepFocusInside(QWidget* now);
  bool isTopSheet() const;
  bool dropKey(QObject* watched, QEvent* event);

  Form form_;
  MovaroSheetOptions options_;
  QPointer<ChangeNotifier> titleListenable_;
  std::shared_ptr<Completer<std::any>> completer_;
  QPointer<QWidget> previousFocus_;
  QWidget* surface_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  QWidget* handle_ = nullptr;
  QWidget* header_ = nullptr;
  MovaroText* title_ = nullptr;
  QAbstractButton* closeButton_ = nullptr;
  QWidget* content_ = nullptr;
  bool closed_ = false;
  // Whether the content fits the surface at its full width, as last placed.
  bool contentFits_ = true;
  // Whether the window's width changed while the sheet was open.
  bool resizedWindow_ = false;
  bool barrierPressed_ = false;
  // Until when (monotonic µs) an unprompted sheet drops keys, and the keys whose press it dropped.
  std::int64_t keysFrom_ = 0;
  QList<int> droppedKeys_;
  std::optional<double> dragStartY_;
  double dragOffset_ = 0;
};

// Opens `child` in a sheet and completes when it closes: with the value the content gave
// (closeMovaroSheet), or none when dismissed. Callers check that the opener still exists
// after the await (a QPointer), since the window may have changed meanwhile.
template <typename T>
QCoro::Task<std::optional<T>> showMovaroSheet(QWidget* context, QWidget* child, LayoutProfile profile, QString title,
                                              MovaroSheetOptions options = {}) {
  const SharedFuture<std::any> result =
      MovaroSheet::open(context, child, profile, std::move(title), std::move(options))->result();
  const std::any value = co_await result;
  if (!value.has_value()) co_return std::nullopt;
  co_return std::any_cast<T>(value);
}

// Closes the sheet around `inside` with `value`; false when `inside` is in no open sheet.
template <typename T>
bool closeMovaroSheet(const QWidget* inside, T value) {
  MovaroSheet* sheet = MovaroSheet::enclosing(inside);
  if (!sheet || sheet->isClosed()) return false;
  sheet->closeWith(std::any(std::move(value)));
  return true;
}

}  // namespace movaro
