/*
 * Holds the screens for adding and editing a subscription: the link editor, the QR image reader
 * and the sheets that chain them. showAddSubscription asks for link or scan. The link path opens
 * SubscriptionEditor through showImportSubscription. The scan path opens QrContent, and the link
 * the user confirms there becomes the editor's initial text. SubscriptionFlowPlatform carries the
 * clipboard reader, the image picker factory and the decoder the widgets call; system() fills the
 * first two. QrContent keeps busy_, error_, link_ and camera state, and refresh() derives every
 * visibility and text from them after each change. Asynchronous work runs detached and rechecks a
 * QPointer after every await.
 */
#include "pages/subscription_flow.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/subscription/import_links.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "models/movaro_models.h"
#include "pages/sheet_form.h"
#include "services/qr_file_dialog_picker.h"
#include "services/qr_texts.h"
#include "state/movaro_controller.h"
#include "theme/movaro_colors.h"
#include "theme/text_style.h"
#include "ui/list_keys.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"
#include "ui/page_parts.h"
#include "ui/thin_scroll_bar.h"

namespace movaro {

namespace {

// A clipboard: a board with a clip at its top edge.
QIcon pasteIcon() {
  // Drawn black on a transparent 36 px square: the board outline, a filled clip across its top
  // edge, and two lines of unequal length for text.
  QPixmap pixmap(QSize(36, 36));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(8, 7, 20, 25), 3.5, 3.5);
  painter.setBrush(Qt::black);
  painter.drawRoundedRect(QRectF(13, 4, 10, 6), 2, 2);
  painter.drawLine(QPointF(13, 18), QPointF(23, 18));
  painter.drawLine(QPointF(13, 24), QPointF(20, 24));
  return QIcon(pixmap);
}

// Resolved per widget, so the colour follows that widget's palette; the weight is always 600.
MovaroText::StyleResolver label(double size) {
  return [size](const QWidget* w) { return styleOf(size, 600, MovaroColors::of(w).text); };
}

QCoro::Task<std::optional<QString>> systemClipboard() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  std::optional<QString> text;
  // Only a null string gives no value; any other clipboard text, even an empty one, is returned.
  if (clipboard && !clipboard->text().isNull()) text = clipboard->text();
  co_return text;
}

// A validation failure says its own sentence; anything else shows `otherwise`.
QString qrFailureText(const std::exception_ptr& error, const QString& otherwise) {
  // Rethrows the stored exception so it can be matched by type.
  try {
    std::rethrow_exception(error);
  } catch (const MovaroValidationException& failure) {
    return failure.message();
  } catch (...) {
    return otherwise;
  }
}

// Only a QrFileException of kind tooLarge gets its own message. Every other failure, of any
// exception type, shows the generic read failure.
QString readFailureText(const std::exception_ptr& error, const l10n::AppLocalizations& texts) {
  try {
    std::rethrow_exception(error);
  } catch (const QrFileException& failure) {
    return failure.kind() == QrFileException::Kind::tooLarge ? texts.qrTooLarge() : texts.qrReadFailed();
  } catch (...) {
    return texts.qrReadFailed();
  }
}

}  // namespace

SubscriptionFlowPlatform SubscriptionFlowPlatform::system() {
  SubscriptionFlowPlatform platform;
  platform.readClipboard = systemClipboard;
  // Each call builds a new file-dialog picker with the given parent.
  platform.imagePicker = [](QWidget* parent) { return std::make_shared<FileDialogImagePicker>(parent); };
  return platform;
}

SubscriptionEditor::SubscriptionEditor(MovaroController& controller, std::shared_ptr<Subscription> editing,
                                       std::optional<QString> initialUrl, SubscriptionFlowPlatform platform,
                                       QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      editing_(std::move(editing)),
      platform_(std::move(platform)),
      form_(this) {
  const auto l10n = l10n::MovaroL10n::l10n(parent ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  column->addWidget(new MovaroText(l10n->fieldUrl(), label(13)));
  url_ = new QPlainTextEdit;
  url_->setAccessibleName(l10n->fieldUrl());
  url_->setTabChangesFocus(true);
  url_->setPlaceholderText(QStringLiteral("https://example.com/subscription"));
  // An edited subscription's link wins over any initial link.
  url_->setPlainText(editing_ ? editing_->url : initialUrl.value_or(QString()));
  const QFontMetrics metrics(url_->font());
  // The height allows two to four lines plus 16 px of padding. For example, a line spacing of 18
  // gives 52 to 88 px; longer links scroll.
  url_->setMinimumHeight(metrics.lineSpacing() * 2 + 16);
  url_->setMaximumHeight(metrics.lineSpacing() * 4 + 16);
  url_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Links rarely contain spaces, so wrapping may break at any character to fit the width.
  url_->setWordWrapMode(QTextOption::WrapAnywhere);
  paste_ = new MovaroButton({}, [this] { paste(); }, pasteIcon());
  paste_->setToolTip(l10n->pasteLink());
  paste_->setAccessibleName(l10n->pasteLink());
  auto* urlRow = new QHBoxLayout;
  urlRow->addWidget(url_, 1);
  urlRow->addWidget(paste_, 0, Qt::AlignTop);
  column->addLayout(urlRow);
  column->addWidget(form_.fieldErrorLine());

  column->addSpacing(6);
  column->addWidget(new MovaroText(l10n->fieldName(), label(13)));
  name_ = new QLineEdit;
  name_->setAccessibleName(l10n->fieldName());
  name_->setPlaceholderText(l10n->fieldNameHint());
  if (editing_) name_->setText(editing_->name);
  // Pressing Enter in the name field saves, just as the button does.
  SheetForm::submitOnEnter(name_, [this] { save(); });
  column->addWidget(name_);

  column->addSpacing(4);
  column->addWidget(new MovaroText(l10n->editorGroupHint(), muted(12)));
  column->addWidget(form_.formErrorLine());
  save_ = new MovaroButton(editing_ ? l10n->commonSave() : l10n->importSubscription(), [this] { save(); }, {}, false,
                           true);
  column->addSpacing(6);
  column->addWidget(save_);
  // With Tab moving focus out of the link field, focus runs link, paste, name, save.
  setTabOrder(url_, paste_);
  setTabOrder(paste_, name_);
  setTabOrder(name_, save_);
}

// A long link scrolls inside the field: with the slim bar of the sheets and pages, not the
// platform's bar with arrow buttons.
void SubscriptionEditor::restyleUrlScrollBar() {
  restyleThinScrollBar(url_->verticalScrollBar(), MovaroColors::of(this));
}

// These events can change the palette or style the thin bar depends on, so it is restyled each
// time.
bool SubscriptionEditor::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ParentChange:
      restyleUrlScrollBar();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void SubscriptionEditor::save() {
  const QString link = url_->toPlainText();
  // The link is validated first; a failure stops here before anything is saved.
  if (!form_.checkField([&] { validateSubscriptionUrl(link); })) return;
  // The controller call runs inside form_.save, which reports whether it succeeded. Only on
  // success does the sheet close, with true.
  const bool saved = form_.save([&] {
    if (editing_) {
      controller_.editSubscription(editing_->id(), name_->text(), link);
    } else {
      controller_.addSubscription(name_->text(), link);
    }
  });
  if (saved) closeMovaroSheet(this, true);
}

void SubscriptionEditor::paste() {
  // Without a clipboard reader the button does nothing.
  if (!platform_.readClipboard) return;
  // The lambda captures nothing, and self and reader are coroutine parameters. Parameters are
  // copied into the coroutine frame, whereas captures would live in the lambda object, which is
  // gone once this function returns.
  auto read = [](QPointer<SubscriptionEditor> self, std::function<QCoro::Task<std::optional<QString>>()> reader)
      -> QCoro::Task<> {
    auto task = reader();
    const std::optional<QString> text = co_await std::move(task);
    // Skips the write if the editor was destroyed during the read or the clipboard gave no text.
    if (!self || !text) co_return;
    self->url_->setPlainText(*text);
  };
  detach(read(QPointer<SubscriptionEditor>(this), platform_.readClipboard));
}

QrDropZone::QrDropZone(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

void QrDropZone::setHovered(bool hovered) {
  // Repaints only on an actual change.
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  update();
}

void QrDropZone::paintEvent(QPaintEvent*) {
  const MovaroColors colors = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = colors.fill;
  // While hovered, the fill is the accent at 10 percent opacity and the dashed border turns
  // accent.
  if (hovered_) {
    fill = colors.accent;
    fill.setAlphaF(0.10);
  }
  painter.setPen(QPen(hovered_ ? colors.accent : colors.border, 1, Qt::DashLine));
  painter.setBrush(fill);
  // The half-pixel inset keeps the 1 px dashed border inside the widget and on pixel centres.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

void QrDropZone::dragEnterEvent(QDragEnterEvent* event) {
  // Drags without URLs are left unaccepted, so the zone never shows the hover state for them.
  if (!event->mimeData()->hasUrls()) return;
  setHovered(true);
  event->acceptProposedAction();
}

void QrDropZone::dragLeaveEvent(QDragLeaveEvent* event) {
  setHovered(false);
  QWidget::dragLeaveEvent(event);
}

void QrDropZone::dropEvent(QDropEvent* event) {
  setHovered(false);
  QStringList paths;
  // Only files on this machine: a dropped web address is never fetched.
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  // The drop is accepted even when no local file remains, so the list emitted may be empty.
  event->acceptProposedAction();
  emit filesDropped(paths);
}

// Two panels share the widget. reading_ offers drop, choose, camera and errors, and recognised_
// shows a found link for confirmation; refresh() shows exactly one of them.
QrContent::QrContent(LayoutProfile profile, SubscriptionFlowPlatform platform, QWidget* parent)
    : QWidget(parent), profile_(profile), platform_(std::move(platform)) {
  const auto l10n = l10n::MovaroL10n::l10n(parent ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  reading_ = new QWidget;
  auto* reading = new QVBoxLayout(reading_);
  reading->setContentsMargins(0, 0, 0, 0);
  reading->setSpacing(10);
  drop_ = new QrDropZone;
  auto* dropLayout = new QVBoxLayout(drop_);
  dropLayout->setContentsMargins(20, 28, 20, 28);
  dropLayout->setSpacing(12);
  dropTitle_ = new MovaroText({}, label(15));
  dropTitle_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Mouse events pass through the title to the zone beneath it.
  dropTitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
  choose_ = new MovaroButton(l10n->qrChooseImage(), [this] { pick(); }, {}, false, true);
  dropLayout->addWidget(dropTitle_);
  dropLayout->addWidget(choose_, 0, Qt::AlignHCenter);
  connect(drop_, &QrDropZone::filesDropped, this, &QrContent::dropFiles);
  reading->addWidget(drop_);

  cameraView_ = new QWidget;
  cameraView_->setMinimumHeight(250);
  auto* cameraLayout = new QVBoxLayout(cameraView_);
  cameraUnavailable_ = new MovaroText(l10n->qrCameraUnavailable(), muted(13));
  cameraUnavailable_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  cameraChoose_ = new MovaroButton(l10n->qrChooseImage(), [this] { pick(); }, {}, false, true);
  cameraLayout->addStretch(1);
  cameraLayout->addWidget(cameraUnavailable_);
  cameraLayout->addWidget(cameraChoose_, 0, Qt::AlignHCenter);
  cameraLayout->addStretch(1);
  cameraView_->hide();
  reading->addWidget(cameraView_);

  // The camera button exists only on non-desktop profiles; on desktop cameraButton_ stays null,
  // which refresh checks.
  if (!profile_.desktop()) {
    cameraButton_ = new MovaroButton(l10n->qrOpenCamera(), [this] { startCamera(); });
    reading->addWidget(cameraButton_);
  }
  errorLine_ = new MovaroText({}, danger(13));
  reading->addWidget(errorLine_);
  reading->addWidget(new MovaroText(l10n->qrLocalOnly(), muted(12)));
  column->addWidget(reading_);

  recognised_ = new QWidget;
  auto* recognised = sheetSection(recognised_, l10n->qrRecognized());
  preview_ = new MovaroText({}, label(14));
  preview_->setSelectable(true);
  recognised->addWidget(new MovaroCard(preview_, QMargins(14, 12, 14, 12)));
  recognised->addWidget(new MovaroText(l10n->qrConfirmHint(), muted(12)));
  confirm_ = new MovaroButton(l10n->qrConfirmImport(), [this] {
    // The confirmed link is the sheet's string result.
    if (link_) closeMovaroSheet(this, *link_);
  }, {}, false, true);
  // Clearing the link makes refresh return to the reading panel before the picker opens.
  change_ = new MovaroButton(l10n->qrChangeImage(), [this] {
    link_.reset();
    refresh();
    pick();
  });
  recognised->addWidget(confirm_);
  recognised->addWidget(change_);
  column->addWidget(recognised_);
  refresh();
}

QrContent::~QrContent() {
  // Only a started camera has a scanner to stop.
  if (scanner_) scanner_->stop();
}

void QrContent::refresh() {
  const auto l10n = l10n::MovaroL10n::l10n(this);
  // Both flags are needed. startCamera sets both, while a detected link clears camera_ but keeps
  // the scanner.
  const bool showCamera = camera_ && scanner_;
  reading_->setVisible(!link_);
  recognised_->setVisible(link_.has_value());
  drop_->setVisible(!showCamera);
  cameraView_->setVisible(showCamera);
  // No scanner is built into this program: the camera view offers the image instead.
  cameraUnavailable_->setVisible(showCamera && !scanner_->available());
  if (cameraButton_) cameraButton_->setVisible(!camera_);
  // While busy, the title reads recognising; otherwise desktop asks for a drop and other profiles
  // show the scan title.
  dropTitle_->setText(busy_ ? l10n->qrRecognizing() : profile_.desktop() ? l10n->qrDropHint() : l10n->qrScanTitle());
  choose_->setEnabled(!busy_);
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(error_ ? l10n::MovaroL10n::coreText(this, *error_) : QString());
  // The whole link, wrapped: the user checks it before importing.
  preview_->setText(link_.value_or(QString()));
}

void QrContent::pick() {
  // While busy, a second pick is ignored.
  if (busy_) return;
  detach(runPick());
}

QCoro::Task<> QrContent::runPick() {
  QPointer<QrContent> self(this);
  // busy_ and the cleared error are shown before the await, so the title and disabled button
  // appear while the picker is open.
  busy_ = true;
  error_.reset();
  refresh();
  // The service gets a fresh picker from the platform factory and the platform decoder.
  const QrService service(platform_.imagePicker(this), platform_.decode);
  auto task = service.pickSubscriptionImage();
  const auto [link, error] = co_await settle(std::move(task));
  if (!self) co_return;
  // Only a present inner value sets link_. An empty one leaves the reading panel as it was, apart
  // from clearing busy_.
  if (link && *link) link_ = *link;
  // A failure keeps any earlier link_ and shows either the validation message or the open-failed
  // text.
  if (error) error_ = qrFailureText(error, l10n::MovaroL10n::l10n(self)->qrOpenFailed());
  busy_ = false;
  refresh();
}

void QrContent::dropFiles(const QStringList& paths) {
  drop_->setHovered(false);
  // Only the first dropped path is used, and a drop while busy is ignored.
  if (paths.isEmpty() || busy_) return;
  detach(runDrop(paths.first()));
}

QCoro::Task<> QrContent::runDrop(QString path) {
  QPointer<QrContent> self(this);
  // Read as a chosen file is: regular files only, in chunks, off the event loop.
  auto task = readImageFile(path);
  const auto [bytes, error] = co_await settle(std::move(task));
  if (!self) co_return;
  // A read failure stops here and is shown without touching busy_.
  if (error) {
    error_ = readFailureText(error, *l10n::MovaroL10n::l10n(self));
    refresh();
    co_return;
  }
  // decode() makes its own busy_ check before starting.
  decode(*bytes);
}

void QrContent::decode(const QByteArray& bytes) {
  if (busy_) return;
  detach(runDecode(bytes));
}

QCoro::Task<> QrContent::runDecode(QByteArray bytes) {
  QPointer<QrContent> self(this);
  busy_ = true;
  error_.reset();
  // Images over kQrMaxImageBytes never reach the decoder; busy_ is cleared at once and the
  // too-large text is shown.
  if (bytes.size() > kQrMaxImageBytes) {
    error_ = l10n::MovaroL10n::l10n(this)->qrTooLarge();
    busy_ = false;
    refresh();
    co_return;
  }
  // The busy state is shown only once the image has passed the size check.
  refresh();
  auto task = platform_.decode(std::move(bytes));
  const auto [link, error] = co_await settle(std::move(task));
  if (!self) co_return;
  // A found link switches refresh to the recognised panel.
  if (link) link_ = *link;
  if (error) error_ = qrFailureText(error, l10n::MovaroL10n::l10n(self)->qrDecodeFailed());
  busy_ = false;
  refresh();
}

namespace {
// Always reports unavailable, so the camera view shows its notice and its own choose button.
class NoCameraScanner final : public QrCameraScanner {
 public:
  bool available() const override { return false; }
  void stop() override {}
};
}  // namespace

void QrContent::startCamera() {
  // The scanner is built once and kept for later starts and for the destructor.
  if (!scanner_) scanner_ = std::make_unique<NoCameraScanner>();
  camera_ = true;
  error_.reset();
  refresh();
}

void QrContent::detected(const QStringList& texts) {
  // Once a link is held, further detections are ignored.
  if (link_) return;
  const DefaultImportLinkRules rules;
  // Texts are tried in order, skipping empty ones. The first subscription link wins and stops the
  // scan; each other text overwrites the error, so with no link the last text's message remains.
  for (const QString& text : texts) {
    if (text.isEmpty()) continue;
    const QrCandidate candidate = rules.classifyQrPayload(text);
    if (const auto* link = std::get_if<QrSubscriptionUrl>(&candidate)) {
      if (scanner_) scanner_->stop();
      link_ = link->url;
      camera_ = false;
      error_.reset();
      refresh();
      return;
    }
    // A single-node payload gets its own message; anything else is reported as not a subscription.
    error_ = std::holds_alternative<QrSingleNode>(candidate) ? qr_texts::singleNode() : qr_texts::notSubscription();
    refresh();
  }
}

QCoro::Task<> showImportSubscription(QWidget* context, MovaroController& controller, LayoutProfile profile,
                                     std::shared_ptr<Subscription> editing, std::optional<QString> initialUrl,
                                     SubscriptionFlowPlatform platform, Scheduler* unprompted) {
  const auto l10n = l10n::MovaroL10n::l10n(context);
  const QString title = editing ? l10n->editSubscription() : l10n->importLink();
  // Built with context as parent for its localization lookup, then detached so the sheet can take
  // it.
  auto* editor = new SubscriptionEditor(controller, editing, initialUrl, std::move(platform), context);
  editor->setParent(nullptr);
  MovaroSheetOptions options;
  // Passed through to the sheet options unchanged.
  options.unprompted = unprompted;
  auto task = showMovaroSheet<bool>(context, editor, profile, title, std::move(options));
  // The bool result is ignored; the task just finishes when the sheet closes.
  co_await std::move(task);
}

QCoro::Task<> showAddSubscription(QWidget* context, MovaroController& controller, LayoutProfile profile,
                                  SubscriptionFlowPlatform platform) {
  // context is rechecked after each await because the later sheets are opened on it.
  QPointer<QWidget> guard(context);
  const auto l10n = l10n::MovaroL10n::l10n(context);
  auto* choice = new QWidget;
  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  auto* body = new QWidget;
  body->setLayout(rows);
  QWidget* bodyPtr = body;
  // Each row closes the choice sheet with its key, "link" or "scan"; a dismissed sheet gives no
  // value and ends the flow.
  rows->addWidget(new MovaroRow(l10n->importLink(), l10n->importLinkHint(), {},
                                [bodyPtr] { closeMovaroSheet(bodyPtr, QStringLiteral("link")); }));
  rows->addWidget(new MovaroRow(l10n->scanAdd(), profile.desktop() ? l10n->scanHintDesktop() : l10n->scanHintMobile(),
                                {}, [bodyPtr] { closeMovaroSheet(bodyPtr, QStringLiteral("scan")); }));
  ListKeys::install(body);
  auto* outer = new QVBoxLayout(choice);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(new MovaroCard(body, QMargins(0, 0, 0, 0)));
  MovaroSheetOptions options;
  options.description = l10n->addSubscriptionHint();
  auto choiceTask = showMovaroSheet<QString>(context, choice, profile, l10n->addSubscription(), options);
  const std::optional<QString> chosen = co_await std::move(choiceTask);
  if (!guard || !chosen) co_return;
  if (*chosen == QStringLiteral("link")) {
    auto task = showImportSubscription(guard, controller, profile, nullptr, std::nullopt, platform);
    co_await std::move(task);
    co_return;
  }
  // Any value other than the two keys ends the flow.
  if (*chosen != QStringLiteral("scan")) co_return;
  // Built on guard for its localization lookup, then detached for the sheet.
  auto* qr = new QrContent(profile, platform, guard);
  qr->setParent(nullptr);
  auto qrTask = showMovaroSheet<QString>(guard, qr, profile, l10n->scanAdd());
  const std::optional<QString> link = co_await std::move(qrTask);
  // A link arrives only through the confirm button. It then prefills a new editor, where the user
  // can name it before importing.
  if (!guard || !link) co_return;
  auto task = showImportSubscription(guard, controller, profile, nullptr, link, platform);
  co_await std::move(task);
}

}  // namespace movaro
