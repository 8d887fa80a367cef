#include "app/diagnostic_log_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "models/movaro_models.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/button_flow.h"
#include "ui/focus_follower.h"
#include "ui/list_keys.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_text.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

MovaroTextStyle styleOf(double size, std::optional<QColor> color = std::nullopt) {
  MovaroTextStyle style;
  style.fontSize = size;
  style.color = color;
  return style;
}

// Laying a long text out frees each paragraph's glyphs just before the next paragraph takes as
// much again. While glibc's trim threshold is at its start (128 KiB) every such free gives the top
// of the heap back to the system and the next paragraph faults it in again, which costs more than
// the layout itself. glibc raises the threshold itself, to twice the size of a mapped block once
// that is freed: one such block of 1 MiB, freed, lets the heap keep up to 2 MiB at its top.
void keepHeapTopForLayouts() {
#if defined(__GLIBC__)
  static const bool done = [] {
    void* volatile block = std::malloc(1 << 20);
    std::free(block);
    return true;
  }();
  (void)done;
#endif
}

}  // namespace

DiagnosticLogText::DiagnosticLogText(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  setUndoRedoEnabled(false);
  setTabChangesFocus(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFrameShape(QFrame::NoFrame);
  // The card around it draws the box; the application's style sheet would add a field's border.
  setStyleSheet(QStringLiteral("QTextEdit { border: none; background: transparent; padding: 0; margin: 0; }"));
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  document()->setDocumentMargin(0);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  connect(document(), &QTextDocument::contentsChanged, this, [this] { forgetHeights(); });
  // The text is as tall as the log and scrolls with the sheet: the sheet follows the caret.
  connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
    if (hasFocus()) FocusFollower::focusedPartMoved(this);
  });
  restyle();
}

// The page keys move the caret by the view the log is read in, not by the whole log.
void DiagnosticLogText::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if ((key != Qt::Key_PageDown && key != Qt::Key_PageUp) || (mods != Qt::NoModifier && mods != Qt::ShiftModifier)) {
    QTextEdit::keyPressEvent(event);
    return;
  }
  const int page = std::max(1, ListKeys::pageHeightFor(this) - 2 * fontMetrics().height());
  const QRect caret = cursorRect();
  const QPoint to(caret.left(), key == Qt::Key_PageDown ? caret.center().y() + page : caret.center().y() - page);
  QTextCursor cursor = textCursor();
  const QTextCursor target = cursorForPosition(to);
  cursor.setPosition(target.position(), mods == Qt::ShiftModifier ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
  setTextCursor(cursor);
  event->accept();
}

void DiagnosticLogText::setLogText(const QString& text) {
  // Plain text: nothing in a log line is ever taken for markup.
  if (shown_ == text) return;
  shown_ = text;
  setPlainText(text);
  updateGeometry();
}

void DiagnosticLogText::forgetHeights() {
  heights_.clear();
  paragraphs_.clear();
}

int DiagnosticLogText::measure(int inner) const {
  QTextDocument* doc = document();
  keepHeapTopForLayouts();
  if (doc->textWidth() != inner) doc->setTextWidth(inner);
  const int height = static_cast<int>(std::ceil(doc->size().height()));
  heights_.append({inner, height});
  paragraphs_.clear();
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    const int lines = layout ? layout->lineCount() : 0;
    if (lines == 0) continue;
    double natural = 0;
    for (int i = 0; i < lines; ++i) natural += layout->lineAt(i).naturalTextWidth();
    paragraphs_.append({layout->boundingRect().height() / lines, natural});
  }
  return height;
}

int DiagnosticLogText::estimate(int inner) const {
  double height = 0;
  for (const Paragraph& p : paragraphs_) height += p.lineHeight * std::max(1.0, std::ceil(p.naturalWidth / inner));
  return static_cast<int>(std::ceil(height));
}

int DiagnosticLogText::heightForWidth(int width) const {
  const QMargins frame = contentsMargins() + viewportMargins();
  const int inner = std::max(1, width - frame.left() - frame.right());
  int height = -1;
  for (const auto& [w, h] : heights_) {
    if (w == inner) height = h;
  }
  if (height < 0) {
    const int laidOut = static_cast<int>(document()->textWidth());
    if (inner == laidOut || inner == viewport()->width() || paragraphs_.isEmpty()) {
      height = measure(paragraphs_.isEmpty() && laidOut > 0 ? laidOut : inner);
      if (heights_.last().first != inner) height = estimate(inner);
    } else {
      height = estimate(inner);
    }
  }
  return height + frame.top() + frame.bottom();
}

QSize DiagnosticLogText::sizeHint() const { return {200, heightForWidth(std::max(width(), 200))}; }
QSize DiagnosticLogText::minimumSizeHint() const { return {80, 20}; }

void DiagnosticLogText::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  // The width is settled: measure there, and ask again if the estimate was off.
  const int wanted = heightForWidth(width());
  if (wanted != height()) updateGeometry();
}

bool DiagnosticLogText::event(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::ParentChange || event->type() == UiEnvironment::changeEventType()) {
    const bool result = QTextEdit::event(event);
    restyle();
    return result;
  }
  return QTextEdit::event(event);
}

void DiagnosticLogText::restyle() {
  const MovaroColors& colors = MovaroColors::of(this);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Text, colors.text);
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Highlight, colors.accentSoft);
  palette.setColor(QPalette::HighlightedText, colors.text);
  if (palette != this->palette()) setPalette(palette);
  QFont font = styleOf(12).font(UiEnvironment::textScaleOf(this));
  if (font != this->font()) {
    setFont(font);
    forgetHeights();
    updateGeometry();
  }
}

SelectableLine::SelectableLine(double size, bool muted, QWidget* parent)
    : QLabel(parent), size_(size), muted_(muted) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  restyle();
}

bool SelectableLine::event(QEvent* event) {
  const bool result = QLabel::event(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange ||
      event->type() == UiEnvironment::changeEventType()) {
    restyle();
  }
  return result;
}

void SelectableLine::restyle() {
  const MovaroColors& colors = MovaroColors::of(this);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, muted_ ? colors.textMuted : colors.text);
  palette.setColor(QPalette::Highlight, colors.accentSoft);
  palette.setColor(QPalette::HighlightedText, colors.text);
  if (palette != this->palette()) setPalette(palette);
  const QFont font = styleOf(size_).font(UiEnvironment::textScaleOf(this));
  if (font != this->font()) setFont(font);
}

DiagnosticLogView::DiagnosticLogView(MovaroController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto muted = [](const QWidget* w) { return styleOf(14, MovaroColors::of(w).textMuted); };
  empty_ = new MovaroText({}, muted);
  column->addWidget(empty_);

  text_ = new DiagnosticLogText;
  card_ = new MovaroCard(text_, QMargins(16, 16, 16, 16), std::nullopt, true);
  column->addWidget(card_);

  kernel_ = new SelectableLine(12, true);
  column->addWidget(kernel_);

  copy_ = new MovaroButton({});
  export_ = new MovaroButton({}, {}, {}, false, true);
  column->addWidget(new ButtonFlow({copy_, export_}, 10));

  message_ = new SelectableLine(13, false);
  error_ = new MovaroText({}, [](const QWidget* w) { return styleOf(13, MovaroColors::of(w).danger); });
  column->addWidget(message_);
  column->addWidget(error_);
  message_->installEventFilter(this);
  error_->installEventFilter(this);
  refresh();
}

// The export's outcome shows where the user is: in sight of the scroll area around the view,
// once the layouts have placed it.
bool DiagnosticLogView::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (revealResult_ && (type == QEvent::Move || type == QEvent::Resize)) revealResult();
  return QWidget::eventFilter(watched, event);
}

void DiagnosticLogView::revealResult() {
  QWidget* line = message_->isVisible() ? static_cast<QWidget*>(message_) : error_;
  if (!line->isVisible()) return;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    auto* scroll = qobject_cast<QScrollArea*>(w);
    if (!scroll) continue;
    if (!revealWatched_) {
      // The scroll area learns the taller content a turn after the line is placed.
      revealWatched_ = true;
      connect(scroll->verticalScrollBar(), &QAbstractSlider::rangeChanged, this, [this] {
        if (revealResult_) revealResult();
      });
      connect(scroll->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { revealResult_ = false; });
    }
    scroll->ensureWidgetVisible(line, 0, 8);
    return;
  }
}

DiagnosticLogView::~DiagnosticLogView() = default;

bool DiagnosticLogView::isEmptyLog() const { return load_ == Load::loaded && loadedEmpty_; }

bool DiagnosticLogView::isShownLog() const { return load_ == Load::loaded && !isEmptyLog(); }

void DiagnosticLogView::readText() {
  if (started_) return;
  started_ = true;
  QPointer<DiagnosticLogView> self(this);
  auto read = [](QPointer<DiagnosticLogView> self, MovaroController* controller) -> QCoro::Task<> {
    auto task = controller->diagnosticText();
    const auto [text, error] = co_await settle(std::move(task));
    if (!self) co_return;
    const bool failed = error != nullptr;
    self->load_ = failed ? Load::failed : Load::loaded;
    self->loaded_ = text.value_or(QString());
    // The text never changes while the view is open: judge it once.
    self->loadedEmpty_ = !failed && controller->isDiagnosticTextEmpty(*text);
    self->refresh();
  };
  detach(read(self, &controller_));
}

void DiagnosticLogView::copy() {
  if (!isShownLog()) return;
  QGuiApplication::clipboard()->setText(loaded_);
  copied_ = true;
  refresh();
}

void DiagnosticLogView::exportLog() {
  if (!isShownLog() || exporting_) return;
  exporting_ = true;
  revealResult_ = false;
  exportMessage_.reset();
  exportError_.reset();
  // The button is off while it works: the focus it had waits on the button beside it, rather
  // than moving on to the next control and taking the scroll with it.
  const bool hadFocus = export_->hasFocus();
  if (hadFocus) copy_->setFocus(Qt::OtherFocusReason);
  refresh();
  auto run = [](QPointer<DiagnosticLogView> self, MovaroController* controller, bool hadFocus) -> QCoro::Task<> {
    auto task = controller->exportDiagnostics();
    const auto [message, failure] = co_await settle(std::move(task));
    std::optional<QString> error;
    if (failure) {
      // Only a refusal the user can read is shown; anything else goes on to the log.
      try {
        std::rethrow_exception(failure);
      } catch (const MovaroValidationException& refusal) {
        error = refusal.message();
      }
    }
    if (!self) co_return;
    self->exporting_ = false;
    self->exportMessage_ = message ? *message : std::nullopt;
    self->exportError_ = error;
    self->revealResult_ = true;
    self->refresh();
    if (hadFocus && self->copy_->hasFocus()) self->export_->setFocus(Qt::OtherFocusReason);
  };
  detach(run(QPointer<DiagnosticLogView>(this), &controller_, hadFocus));
}

void DiagnosticLogView::refresh() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  const bool empty = isEmptyLog();
  empty_->setText(l10n->diagEmpty());
  empty_->setVisible(empty);
  card_->setVisible(!empty);
  switch (load_) {
    case Load::loading:
      text_->setLogText(l10n->diagReading());
      break;
    case Load::failed:
      text_->setLogText(l10n->diagReadFailed());
      break;
    case Load::loaded:
      text_->setLogText(empty ? QString() : loaded_);
      break;
  }
  text_->setAccessibleName(l10n->diagTitle());

  const QString kernel = controller_.kernelVersion();
  kernel_->setText(l10n->diagKernel(kernel.isEmpty() ? l10n->commonUnknown() : kernel));

  const bool shown = isShownLog();
  copy_->setLabel(copied_ ? l10n->diagCopied() : l10n->diagCopy());
  copy_->setOnPressed(shown ? std::function<void()>([this] { copy(); }) : std::function<void()>());
  export_->setLabel(exporting_ ? l10n->diagExporting() : l10n->diagExport());
  export_->setOnPressed(shown && !exporting_ ? std::function<void()>([this] { exportLog(); })
                                             : std::function<void()>());

  message_->setText(exportMessage_ ? l10n::MovaroL10n::coreText(this, *exportMessage_) : QString());
  message_->setVisible(exportMessage_.has_value());
  error_->setText(exportError_ ? l10n::MovaroL10n::coreText(this, *exportError_) : QString());
  error_->setVisible(exportError_.has_value());
}

bool DiagnosticLogView::event(QEvent* event) {
  const bool result = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
      // Read once per opening: the view is made afresh for each.
      readText();
      refresh();
      break;
    case QEvent::ParentChange:
    case QEvent::PaletteChange:  // a language change comes with a new theme
    case QEvent::FontChange:
    case QEvent::LanguageChange:
    case QEvent::LocaleChange:
      refresh();
      break;
    default:
      break;
  }
  return result;
}

}  // namespace movaro
