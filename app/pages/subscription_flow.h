#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "services/qr_service.h"
#include "pages/sheet_form.h"
#include "ui/layout_profile.h"

class QLineEdit;
class QPlainTextEdit;

namespace movaro {

class MovaroButton;
class MovaroController;
class Scheduler;
class MovaroText;
class Subscription;

// The platform facilities the add flow uses; tests replace each.
struct SubscriptionFlowPlatform {
  // The clipboard's plain text, none when it holds none.
  std::function<QCoro::Task<std::optional<QString>>()> readClipboard;
  // The file dialog for one image; given the widget it opens over.
  std::function<std::shared_ptr<ImageFilePicker>(QWidget*)> imagePicker;
  QrDecodeRunner decode = decodeSubscriptionQrInBackground;

  // QGuiApplication's clipboard, QFileDialog, QtConcurrent.
  static SubscriptionFlowPlatform system();
};

// The form of the import sheet: link, name, note, error line, save.
class SubscriptionEditor : public QWidget {
  Q_OBJECT

 public:
  SubscriptionEditor(MovaroController& controller, std::shared_ptr<Subscription> editing,
                     std::optional<QString> initialUrl, SubscriptionFlowPlatform platform, QWidget* parent = nullptr);

  void save();
  // Reads the clipboard; a result that arrives after the form is gone is dropped.
  void paste();

  QPlainTextEdit* urlField() const { return url_; }
  QLineEdit* nameField() const { return name_; }
  MovaroButton* pasteButton() const { return paste_; }
  MovaroButton* saveButton() const { return save_; }
  // None while there is no such error.
  MovaroText* fieldError() const { return form_.fieldError(); }
  MovaroText* formError() const { return form_.formError(); }

 protected:
  bool event(QEvent* event) override;

 private:
  void restyleUrlScrollBar();

  MovaroController& controller_;
  std::shared_ptr<Subscription> editing_;
  SubscriptionFlowPlatform platform_;
  QPlainTextEdit* url_;
  QLineEdit* name_;
  MovaroButton* paste_;
  MovaroButton* save_;
  SheetForm form_;
};

// Where dropped files land: reports local files only.
class QrDropZone : public QWidget {
  Q_OBJECT

 public:
  explicit QrDropZone(QWidget* parent = nullptr);
  bool isHovered() const { return hovered_; }
  void setHovered(bool hovered);

 signals:
  void filesDropped(QStringList paths);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool hovered_ = false;
};

// The live camera of phones and tablets; none is built into this program.
class QrCameraScanner {
 public:
  virtual ~QrCameraScanner() = default;
  virtual bool available() const = 0;
  virtual void stop() = 0;
};

// The QR sheet's body: a drop zone with a choose button, the error line and the local-only note;
// once a link is recognised, its preview with confirm and change buttons.
class QrContent : public QWidget {
  Q_OBJECT

 public:
  QrContent(LayoutProfile profile, SubscriptionFlowPlatform platform, QWidget* parent = nullptr);
  ~QrContent() override;

  void pick();
  void dropFiles(const QStringList& paths);
  void decode(const QByteArray& bytes);
  void startCamera();
  // One camera capture: the texts of its codes in order (empty ones are skipped).
  void detected(const QStringList& texts);

  bool isBusy() const { return busy_; }
  bool cameraOn() const { return camera_; }
  std::optional<QString> recognisedLink() const { return link_; }
  // The stored error: a Chinese core text or an already translated text.
  std::optional<QString> errorText() const { return error_; }

  QrDropZone* dropZone() const { return drop_; }
  MovaroText* dropTitle() const { return dropTitle_; }
  MovaroButton* chooseButton() const { return choose_; }
  // None on desktops.
  MovaroButton* cameraButton() const { return cameraButton_; }
  MovaroText* cameraUnavailable() const { return cameraUnavailable_; }
  MovaroText* errorLine() const { return errorLine_; }
  MovaroText* linkPreview() const { return preview_; }
  MovaroButton* confirmButton() const { return confirm_; }
  MovaroButton* changeButton() const { return change_; }

 private:
  QCoro::Task<> runPick();
  QCoro::Task<> runDrop(QString path);
  QCoro::Task<> runDecode(QByteArray bytes);
  void refresh();

  LayoutProfile profile_;
  SubscriptionFlowPlatform platform_;
  bool busy_ = false;
  bool camera_ = false;
  std::optional<QString> link_;
  std::optional<QString> error_;
  std::unique_ptr<QrCameraScanner> scanner_;

  QWidget* reading_;
  QrDropZone* drop_;
  MovaroText* dropTitle_;
  MovaroButton* choose_;
  QWidget* cameraView_;
  MovaroText* cameraUnavailable_;
  MovaroButton* cameraChoose_;
  MovaroButton* cameraButton_ = nullptr;
  MovaroText* errorLine_;
  QWidget* recognised_;
  MovaroText* preview_;
  MovaroButton* confirm_;
  MovaroButton* change_;
};

// The import sheet: adds a subscription, or edits `editing`. Returns when it closes. With
// `unprompted` (a link from another program opens it) the sheet measures the keyboard's rest by
// that clock (MovaroSheetOptions::unprompted).
QCoro::Task<> showImportSubscription(QWidget* context, MovaroController& controller, LayoutProfile profile,
                                     std::shared_ptr<Subscription> editing = nullptr,
                                     std::optional<QString> initialUrl = std::nullopt,
                                     SubscriptionFlowPlatform platform = SubscriptionFlowPlatform::system(),
                                     Scheduler* unprompted = nullptr);

// The whole add flow: the choice, then the import sheet or the QR sheet and the import sheet.
QCoro::Task<> showAddSubscription(QWidget* context, MovaroController& controller, LayoutProfile profile,
                                  SubscriptionFlowPlatform platform = SubscriptionFlowPlatform::system());

}  // namespace movaro
