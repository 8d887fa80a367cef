/*
 * Tests the add, import and edit subscription flows and the QR reader content through a
 * ScreenHarness whose fake engine records calls and can fail the next one. The fixture replaces
 * the platform hooks. The clipboard reads the `clipboard` member, and the image picker hands back
 * `nextPick` while counting how often it opens; a few tests use the system file dialog instead.
 * Each test opens a flow that returns a task, drives the sheets through their widgets and waits on
 * the event loop for background reads. It then checks the engine calls and runs the task to
 * completion once its sheets are closed.
 */
#include "pages/subscription_flow.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "../services/qr_test_images.h"
#include "core/async/detach.h"
#include "core/model/failure.h"
#include "models/movaro_models.h"
#include "platform/env_guard.h"
#include "support/run_until_done.h"
#include "theme/movaro_colors.h"
#include "screen_harness.h"
#include "services/qr_file_dialog_picker.h"
#include "services/qr_image.h"
#include "services/qr_texts.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;

// Desktop and narrow desktop profiles; the narrow one is paired with a 360 px window.
const LayoutProfile kMac{MovaroPlatform::macos, 1040, 800};
const LayoutProfile kNarrowMac{MovaroPlatform::macos, 360, 740};
// A valid HTTPS subscription link, used as the expected result throughout.
const QString kLink = QStringLiteral("https://sub.example.com/api/v1/client?token=abc123");

// A picker that opens no dialog. It counts each request in *opened and answers with whatever *next
// holds at that moment, so a reset nextPick stands for a cancelled dialog. Both pointers point at
// fixture members, which outlive every picker.
class ScriptedPicker final : public ImageFilePicker {
 public:
  explicit ScriptedPicker(std::optional<PickedImage>* next, int* opened) : next_(next), opened_(opened) {}
  QCoro::Task<std::optional<PickedImage>> pickImage() override {
    ++*opened_;
    std::optional<PickedImage> picked = *next_;
    co_return picked;
  }

 private:
  std::optional<PickedImage>* next_;
  int* opened_;
};

class FlowTest : public ::testing::Test {
 protected:
  // Each sheet is hosted in a child widget of the shown window. Both hooks capture `this`, so
  // later changes to clipboard and nextPick take effect on the next read.
  FlowTest() {
    auto* layout = new QVBoxLayout(&h.window);
    host = new QWidget;
    layout->addWidget(host);
    h.window.resize(1040, 800);
    h.window.show();
    platform.readClipboard = [this]() -> QCoro::Task<std::optional<QString>> {
      std::optional<QString> text = clipboard;
      co_return text;
    };
    // A fresh scripted picker is made per request; the parent widget passed in is ignored.
    platform.imagePicker = [this](QWidget*) { return std::make_shared<ScriptedPicker>(&nextPick, &dialogs); };
  }

  // Writes into the temporary directory. A failed open is reported, but the path is still
  // returned.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

  // Walks backwards so a sheet stacked over another is found first; returns null when all are
  // closed.
  MovaroSheet* topSheet() {
    const auto sheets = h.window.findChildren<MovaroSheet*>();
    for (auto it = sheets.rbegin(); it != sheets.rend(); ++it) {
      if (!(*it)->isClosed()) return *it;
    }
    return nullptr;
  }

  // Searches the top sheet only, so widgets in sheets underneath are never picked up; null if no
  // sheet is open.
  template <typename T>
  T* inTopSheet() {
    MovaroSheet* sheet = topSheet();
    return sheet ? sheet->findChild<T*>() : nullptr;
  }

  // Runs the event loop (the background readers report through it) until `done` holds; the
  // generous guard only keeps a broken test from hanging.
  void waitFor(const std::function<bool()>& done) {
    // Each round blocks for up to 20 ms when no events are waiting, and h.settle runs after every
    // round as well.
    QDeadlineTimer guard(std::chrono::seconds(60));
    while (!done() && !guard.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
      h.settle();
    }
    ASSERT_TRUE(done());
  }

  // Sends a drag enter and then a drop, in the order a real drag arrives. Both go through
  // sendEvent synchronously with the same mime data.
  void drop(QWidget* target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &dropped);
  }

  ScreenHarness h;
  QWidget* host;
  QTemporaryDir dir;
  SubscriptionFlowPlatform platform;
  std::optional<QString> clipboard;
  std::optional<PickedImage> nextPick;
  int dialogs = 0;
};

TEST_F(FlowTest, EditorValidatesOnSaveAndShowsControllerFailures) {
  auto task = showImportSubscription(host, *h.controller, kMac, nullptr, std::nullopt, platform);
  h.settle();
  auto* editor = inTopSheet<SubscriptionEditor>();
  ASSERT_NE(editor, nullptr);
  // Tab must move focus out of the multi-line link field rather than insert a tab character.
  EXPECT_TRUE(editor->urlField()->tabChangesFocus());
  EXPECT_EQ(editor->fieldError(), nullptr);

  // An empty link fails on save with a field error and never reaches the engine.
  editor->saveButton()->click();
  ASSERT_NE(editor->fieldError(), nullptr);
  EXPECT_EQ(editor->fieldError()->text(), QStringLiteral("Enter a valid HTTP or HTTPS subscription link"));
  EXPECT_EQ(h.engine.callCount(QStringLiteral("addSubscription")), 0);

  // The next add fails with a duplicate code. The link padded with spaces passes validation, so
  // the field error is gone. The failure then shows as an English form error while the sheet stays
  // open.
  h.engine.failNext(QStringLiteral("addSubscription"),
                    MovaroFailure(FailureCode::duplicateSubscription, QStringLiteral("这份订阅已经添加")));
  editor->urlField()->setPlainText(QStringLiteral(" ") + kLink + QStringLiteral(" "));
  editor->saveButton()->click();
  EXPECT_EQ(editor->fieldError(), nullptr);
  ASSERT_NE(editor->formError(), nullptr);
  EXPECT_EQ(editor->formError()->text(), QStringLiteral("This subscription has already been added"));
  EXPECT_FALSE(topSheet()->isClosed());
  // Typing leaves the error until the next save.
  editor->nameField()->setText(QStringLiteral("Mine"));
  EXPECT_NE(editor->formError(), nullptr);

  // Enter in the name field saves; the link goes to the controller as typed.
  QTest::keyClick(editor->nameField(), Qt::Key_Return);
  // The expected call keeps the padding: two spaces after the comma and one before the bracket.
  // The failure applied to one call only, so this save succeeds and the task can finish.
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("addSubscription(Mine,  ") + kLink + QStringLiteral(" )")));
  test_support::runUntilDone(std::move(task));
}

TEST_F(FlowTest, PasteReplacesTheLinkAndEmptyClipboardDoesNothing) {
  auto task = showImportSubscription(host, *h.controller, kMac, nullptr, QStringLiteral("https://old.example/x"),
                                     platform);
  h.settle();
  auto* editor = inTopSheet<SubscriptionEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->urlField()->toPlainText(), QStringLiteral("https://old.example/x"));
  EXPECT_TRUE(editor->nameField()->text().isEmpty());
  // With the clipboard empty, paste leaves the prefilled link untouched.
  editor->pasteButton()->click();
  h.settle();
  EXPECT_EQ(editor->urlField()->toPlainText(), QStringLiteral("https://old.example/x"));
  // The clipboard text replaces the whole field, leading spaces included.
  clipboard = QStringLiteral("  ") + kLink;
  editor->pasteButton()->click();
  h.settle();
  EXPECT_EQ(editor->urlField()->toPlainText(), QStringLiteral("  ") + kLink);
  // Closing without saving adds nothing.
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(task));
  EXPECT_EQ(h.engine.callCount(QStringLiteral("addSubscription")), 0);
}

TEST_F(FlowTest, PasteIsAnIconButtonAtTheEndOfTheLinkField) {
  auto task = showImportSubscription(host, *h.controller, kMac, nullptr, std::nullopt, platform);
  h.settle();
  auto* editor = inTopSheet<SubscriptionEditor>();
  ASSERT_NE(editor, nullptr);
  // An icon-only button still needs a label, so the tooltip and the accessible name carry it.
  MovaroButton* paste = editor->pasteButton();
  EXPECT_FALSE(paste->icon().isNull());
  EXPECT_TRUE(paste->text().isEmpty());
  EXPECT_EQ(paste->toolTip(), QStringLiteral("Paste Link"));
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(paste);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::Button);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Paste Link"));
  // A small square-ish button after the field, on its first line.
  EXPECT_LE(paste->width(), 2 * paste->height());
  // Both positions are mapped into the editor's coordinates. The button must start right of the
  // field, share its top edge and end inside the editor.
  const QRect field(editor->urlField()->mapTo(editor, QPoint(0, 0)), editor->urlField()->size());
  const QPoint at = paste->mapTo(editor, QPoint(0, 0));
  EXPECT_GT(at.x(), field.right());
  EXPECT_EQ(at.y(), field.top());
  EXPECT_LE(at.x() + paste->width(), editor->width());

  clipboard = kLink;
  QTest::mouseClick(paste, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(editor->urlField()->toPlainText(), kLink);
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(task));
}

// Builds the style option the way the scroll bar would for painting, so subControlRect answers for
// this bar's real range and position.
QStyleOptionSlider sliderOptionOf(const QScrollBar* bar) {
  QStyleOptionSlider o;
  o.initFrom(bar);
  o.subControls = QStyle::SC_All;
  o.orientation = bar->orientation();
  o.minimum = bar->minimum();
  o.maximum = bar->maximum();
  o.sliderPosition = bar->sliderPosition();
  o.sliderValue = bar->value();
  o.singleStep = bar->singleStep();
  o.pageStep = bar->pageStep();
  return o;
}

// In a 360 px window a long link scrolls inside its field with the slim bar of the sheets, no
// arrow buttons, in the appearance's colours also after a change.
TEST_F(FlowTest, ALongLinkScrollsWithTheSlimBarInANarrowWindow) {
  h.window.resize(360, 740);
  // The link has over 200 characters, so it must overflow the narrow field and make the vertical
  // bar appear.
  const QString longLink = QStringLiteral("https://127.0.0.1:47443/sub/") + QString(200, u'a');
  auto task = showImportSubscription(host, *h.controller, kNarrowMac, nullptr, longLink, platform);
  h.settle();
  auto* editor = inTopSheet<SubscriptionEditor>();
  ASSERT_NE(editor, nullptr);
  QApplication::processEvents();
  QScrollBar* bar = editor->urlField()->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible()) << "the link fits; make it longer";
  ASSERT_GT(bar->maximum(), 0);
  // Light runs first, so the dark round checks that the bar's style follows a change of
  // appearance.
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    h.setDark(dark);
    h.settle();
    EXPECT_LE(bar->width(), 10);
    const QStyleOptionSlider option = sliderOptionOf(bar);
    QStyle* style = bar->style();
    // Empty add-line and sub-line rects mean there are no arrow buttons, while the slider itself
    // must still have room.
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty());
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, bar).isEmpty());
    EXPECT_FALSE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar).isEmpty());
    // The handle colour is the muted text colour at 45% opacity, written as #AARRGGBB, and the
    // bar's style sheet must contain it.
    const QString handle = withOpacity(MovaroColors::of(editor).textMuted, 0.45).name(QColor::HexArgb);
    EXPECT_TRUE(bar->styleSheet().contains(handle)) << bar->styleSheet().toStdString();
  }
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(task));
}

TEST_F(FlowTest, EditingWithTheNameEmptiedSaves) {
  // An existing subscription puts the editor in edit mode with its name and link filled in.
  auto sub = std::make_shared<Subscription>(QStringLiteral("s0"), QStringLiteral("Old"), kLink, QList<ProxyNode>{});
  auto task = showImportSubscription(host, *h.controller, kMac, sub, std::nullopt, platform);
  h.settle();
  EXPECT_EQ(topSheet()->title(), QStringLiteral("Edit Subscription"));
  auto* editor = inTopSheet<SubscriptionEditor>();
  EXPECT_EQ(editor->nameField()->text(), QStringLiteral("Old"));
  editor->nameField()->clear();
  // An emptied name is not an error; the call carries it as an empty field between the commas.
  editor->saveButton()->click();
  test_support::runUntilDone(std::move(task));
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("editSubscription(s0, , ") + kLink + u')'));

  // The next edit reports the subscription as removed. The editor stays open with a form error
  // until it is dismissed by hand.
  h.engine.failNext(QStringLiteral("editSubscription"),
                    MovaroFailure(FailureCode::subscriptionRemoved, QStringLiteral("这份订阅已被移除")));
  auto again = showImportSubscription(host, *h.controller, kMac, sub, std::nullopt, platform);
  h.settle();
  inTopSheet<SubscriptionEditor>()->saveButton()->click();
  EXPECT_EQ(inTopSheet<SubscriptionEditor>()->formError()->text(), QStringLiteral("This subscription has been removed"));
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(again));
}

TEST_F(FlowTest, ChoiceSheetExits) {
  // Dismissed: nothing follows.
  auto dismissed = showAddSubscription(host, *h.controller, kMac, platform);
  h.settle();
  EXPECT_EQ(topSheet()->title(), QStringLiteral("Add Subscription"));
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(dismissed));
  EXPECT_EQ(topSheet(), nullptr);

  // Link: the import sheet.
  auto linked = showAddSubscription(host, *h.controller, kMac, platform);
  h.settle();
  // Row 0 imports a link and row 1 reads a QR code image.
  auto rows = topSheet()->findChildren<MovaroRow*>();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[1]->value(), std::optional<QString>(QStringLiteral("Read a QR code image")));
  rows[0]->tap();
  // The next sheet opens asynchronously after the tap, so the test waits for it.
  waitFor([&] { return inTopSheet<SubscriptionEditor>() != nullptr; });
  EXPECT_EQ(topSheet()->title(), QStringLiteral("Import Link"));
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(linked));

  // Scan: the QR sheet, then the import sheet with the recognised link and an empty name.
  nextPick = PickedImage{writeFile("code.png", test_support::encoded(test_support::qrCanvas(kLink, 400, 400, 300))), 0};
  auto scanned = showAddSubscription(host, *h.controller, kMac, platform);
  h.settle();
  topSheet()->findChildren<MovaroRow*>()[1]->tap();
  waitFor([&] { return inTopSheet<QrContent>() != nullptr; });
  QrContent* qr = inTopSheet<QrContent>();
  // A macOS layout has no camera button, only choose or drop.
  EXPECT_EQ(qr->cameraButton(), nullptr);
  EXPECT_EQ(qr->dropTitle()->text(), QStringLiteral("Choose or drop a QR code image"));
  qr->chooseButton()->click();
  // Recognition runs in the background. The preview shows the link before Confirm hands it to the
  // import sheet.
  waitFor([&] { return qr->recognisedLink().has_value(); });
  EXPECT_EQ(qr->linkPreview()->text(), kLink);
  qr->confirmButton()->click();
  waitFor([&] { return inTopSheet<SubscriptionEditor>() != nullptr; });
  auto* editor = inTopSheet<SubscriptionEditor>();
  EXPECT_EQ(editor->urlField()->toPlainText(), kLink);
  EXPECT_TRUE(editor->nameField()->text().isEmpty());
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(scanned));
}

TEST_F(FlowTest, TheKeyboardImportsALinkStraightAfterTheChoice) {
  // The window must be active for focus to land where the flow puts it.
  QApplication::setActiveWindow(&h.window);
  auto task = showAddSubscription(host, *h.controller, kMac, platform);
  h.settle();
  auto rows = topSheet()->findChildren<MovaroRow*>();
  ASSERT_EQ(rows.size(), 2);
  // No field in the choice: its first row has the keyboard.
  EXPECT_EQ(QApplication::focusWidget(), rows[0]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  waitFor([&] { return inTopSheet<SubscriptionEditor>() != nullptr; });
  auto* editor = inTopSheet<SubscriptionEditor>();
  // The import sheet gives the link field the keyboard, so typing goes straight into it.
  EXPECT_EQ(QApplication::focusWidget(), editor->urlField());
  QTest::keyClicks(QApplication::focusWidget(), kLink);
  EXPECT_EQ(editor->urlField()->toPlainText(), kLink);
  // Tab goes on through the form (the paste button, then the name), not back to Close.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), editor->nameField());
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Mine"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("addSubscription(Mine, ") + kLink + QStringLiteral(")")))
      << h.engine.calls().join(u';').toStdString();
  test_support::runUntilDone(std::move(task));
}

TEST_F(FlowTest, TheLinkFieldsAreNamedByTheirCaptions) {
  auto task = showImportSubscription(host, *h.controller, kMac, nullptr, std::nullopt, platform);
  h.settle();
  auto* editor = inTopSheet<SubscriptionEditor>();
  ASSERT_NE(editor, nullptr);
  const QList<std::pair<QWidget*, QString>> fields{{editor->urlField(), QStringLiteral("Subscription Link")},
                                                  {editor->nameField(), QStringLiteral("Subscription Name")}};
  // Collects every visible caption text in the editor, so each accessible name can be checked
  // against them.
  const QStringList captions = [&] {
    QStringList out;
    for (const MovaroText* text : editor->findChildren<MovaroText*>()) out << text->text();
    return out;
  }();
  for (const auto& [field, caption] : fields) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), caption);
    EXPECT_TRUE(captions.contains(caption)) << caption.toStdString();
  }
  topSheet()->dismiss();
  test_support::runUntilDone(std::move(task));
}

class QrContentTest : public FlowTest {
 protected:
  // With systemDialog set, the platform's real picker replaces the script. qr is assigned inside
  // the emplace expression, before the sheet is shown.
  explicit QrContentTest(bool systemDialog = false) {
    if (systemDialog) platform.imagePicker = SubscriptionFlowPlatform::system().imagePicker;
    sheetTask.emplace(showMovaroSheet<QString>(host, qr = new QrContent(kMac, platform), kMac, QStringLiteral("QR")));
    h.settle();
  }
  // The sheet is dismissed first so the sheet task can finish before it is run to its end.
  ~QrContentTest() override {
    if (MovaroSheet* sheet = topSheet()) sheet->dismiss();
    test_support::runUntilDone(std::move(*sheetTask));
  }
  // Done when no read is running and the read ended either in a link or in an error.
  void settleReading() {
    waitFor([&] { return !qr->isBusy() && (qr->recognisedLink() || qr->errorText()); });
  }

  QrContent* qr;
  std::optional<QCoro::Task<std::optional<QString>>> sheetTask;
};

TEST_F(QrContentTest, DroppedFilesAreReadLikeChosenOnes) {
  // exact is the code image zero-padded to exactly kQrMaxImageBytes and is still recognised.
  // padded is one byte longer and is refused as too large.
  const QByteArray code = test_support::encoded(test_support::qrCanvas(kLink, 400, 400, 300));
  QByteArray exact = code;
  exact.append(QByteArray(kQrMaxImageBytes - code.size(), '\0'));
  QByteArray padded = exact + QByteArray(1, '\0');
  const QString fifo = dir.filePath("pipe.png");
  // A named pipe stands in for a file that cannot be read like a regular image; the case expects a
  // read error for it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  struct Case {
    const char* name;
    QList<QUrl> urls;
    std::optional<QString> link;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"three images, first read",
       {QUrl::fromLocalFile(writeFile("a.png", code)), QUrl::fromLocalFile(writeFile("b.txt", "x")),
        QUrl::fromLocalFile(writeFile("c.txt", "y"))},
       kLink,
       std::nullopt},
      {"exactly 20 MiB", {QUrl::fromLocalFile(writeFile("exact.png", exact))}, kLink, std::nullopt},
      {"over 20 MiB", {QUrl::fromLocalFile(writeFile("big.png", padded))}, std::nullopt,
       QStringLiteral("Choose an image under 20 MB")},
      {"a FIFO", {QUrl::fromLocalFile(fifo)}, std::nullopt, QStringLiteral("Couldn’t read the image — choose another")},
      {"a text file named .png", {QUrl::fromLocalFile(writeFile("t.png", "words"))}, std::nullopt,
       qr_texts::unreadableFormat()},
      {"a single node", {QUrl::fromLocalFile(writeFile("n.png", test_support::encoded(test_support::qrCanvas(
                                                                     QStringLiteral("ss://YWVz@127.0.0.1:1#n"), 400,
                                                                     400, 300))))},
       std::nullopt, qr_texts::singleNode()},
  };
  for (const Case& c : cases) {
    drop(qr->dropZone(), c.urls);
    // A drop ends any hover state that the drag enter set.
    EXPECT_FALSE(qr->dropZone()->isHovered());
    // The last case's error stays until this drop's outcome replaces it.
    waitFor([&] { return !qr->isBusy() && qr->recognisedLink() == c.link && qr->errorText() == c.error; });
    EXPECT_EQ(qr->recognisedLink(), c.link) << c.name;
    EXPECT_EQ(qr->errorText(), c.error) << c.name;
    if (c.error) {
      EXPECT_TRUE(qr->errorLine()->isVisible()) << c.name;
    }
    if (qr->recognisedLink()) {
      // Without clearing the link here, a later case expecting the same link would pass on this
      // stale one. The reset pick makes the reopened picker answer nothing.
      nextPick.reset();
      qr->changeButton()->click();  // clears the link and opens the dialog, cancelled here
      waitFor([&] { return !qr->isBusy(); });
      EXPECT_FALSE(qr->recognisedLink());
    }
  }
}

TEST_F(QrContentTest, RecognisedLinkPreviewIsSelectable) {
  // The picked file goes through the same reader as a dropped one.
  nextPick = PickedImage{writeFile("code.png", test_support::encoded(test_support::qrCanvas(kLink, 400, 400, 300))), 0};
  qr->chooseButton()->click();
  settleReading();
  ASSERT_TRUE(qr->recognisedLink());
  MovaroText* preview = qr->linkPreview();
  ASSERT_TRUE(preview->isVisible());
  EXPECT_TRUE(preview->isSelectable());
  const QString shown = kLink;
  EXPECT_EQ(preview->text(), shown);
  // A drag across the card's text selects the link.
  const int y = preview->height() / 2;
  QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(0, y));
  QTest::mouseMove(preview, QPoint(preview->width() - 1, y));
  QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(preview->width() - 1, y));
  EXPECT_EQ(preview->selectedText(), shown);
  EXPECT_EQ(qr->recognisedLink(), std::optional<QString>(kLink));  // selecting changes nothing else
  // Clearing the clipboard first proves that the copy shortcut put the text there.
  QGuiApplication::clipboard()->clear();
  preview->setFocus();
  QTest::keySequence(preview, QKeySequence::Copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
}

// In a 360 px window the recognised link shows whole, wrapped over lines inside its card.
TEST_F(FlowTest, TheRecognisedLinkShowsWholeAndWrappedInANarrowWindow) {
  h.window.resize(360, 740);
  const QString longLink = QStringLiteral("https://127.0.0.1:47443/sub/") + QStringLiteral("0123456789abcdef").repeated(3);
  // No file is read: detected() hands the content a list of decoded texts directly.
  auto* qr = new QrContent(kNarrowMac, platform);
  auto task = showMovaroSheet<QString>(host, qr, kNarrowMac, QStringLiteral("QR"));
  h.settle();
  qr->detected({longLink});
  h.settle();
  QApplication::processEvents();
  ASSERT_EQ(qr->recognisedLink(), std::optional<QString>(longLink));
  MovaroText* preview = qr->linkPreview();
  ASSERT_TRUE(preview->isVisible());
  EXPECT_EQ(preview->text(), longLink);
  EXPECT_FALSE(preview->isElided());
  // The height at a very wide width is one line's height, so twice that means the link wrapped.
  const int oneLine = preview->heightForWidth(100000);
  EXPECT_GE(preview->height(), 2 * oneLine) << "not wrapped";
  EXPECT_GE(preview->height(), preview->heightForWidth(preview->width()));
  MovaroSheet* sheet = topSheet();
  ASSERT_NE(sheet, nullptr);
  // Mapped into the sheet's surface, the preview must start and end inside it horizontally.
  const QPoint at = preview->mapTo(sheet->surface(), QPoint(0, 0));
  EXPECT_GE(at.x(), 0);
  EXPECT_LE(at.x() + preview->width(), sheet->surface()->width());
  sheet->dismiss();
  test_support::runUntilDone(std::move(task));
}

TEST_F(QrContentTest, WebAddressesDroppedAreIgnored) {
  // Only local files are read; a web URL starts no read and sets no error.
  drop(qr->dropZone(), {QUrl(QStringLiteral("http://127.0.0.1:9/code.png"))});
  h.settle();
  EXPECT_FALSE(qr->isBusy());
  EXPECT_FALSE(qr->errorText());
  EXPECT_FALSE(qr->recognisedLink());
}

TEST_F(QrContentTest, ChosenImageErrorsAndCancel) {
  QByteArray padded = test_support::encoded(test_support::qrCanvas(kLink, 400, 400, 300));
  // Pads the file to one byte past the limit.
  padded.append(QByteArray(kQrMaxImageBytes + 1 - padded.size(), '\0'));
  nextPick = PickedImage{writeFile("big.png", padded), 0};
  qr->chooseButton()->click();
  settleReading();
  // errorText holds the shared text, and errorLine shows its full wording.
  EXPECT_EQ(qr->errorText(), qr_texts::imageTooLarge());
  EXPECT_EQ(qr->errorLine()->text(), QStringLiteral("The image is too large — choose a QR code image under 20 MB"));

  // /dev/zero is not an image file, and the reader reports it as an image it couldn't open.
  nextPick = PickedImage{QStringLiteral("/dev/zero"), 10};
  qr->chooseButton()->click();
  settleReading();
  EXPECT_EQ(qr->errorText(), std::optional<QString>(QStringLiteral("Couldn’t open the image — choose another")));

  // No pick stands for a cancelled dialog. The picker was still asked once more, and the earlier
  // error is cleared.
  nextPick.reset();
  const int before = dialogs;
  qr->chooseButton()->click();
  waitFor([&] { return !qr->isBusy(); });
  EXPECT_EQ(dialogs, before + 1);
  EXPECT_FALSE(qr->errorText());
  EXPECT_FALSE(qr->recognisedLink());
}

// The platform's own file dialog, found among the windows and answered as a user would.
QFileDialog* shownFileDialog() {
  // Only a visible dialog counts, so one that is being torn down is skipped.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QFileDialog*>(window); dialog && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

class QrSystemDialogTest : public QrContentTest {
 protected:
  // Runs the same content test with the real system image picker in place of the script.
  QrSystemDialogTest() : QrContentTest(true) {}
};

TEST_F(QrSystemDialogTest, TheFileDialogsAnswerEndsTheReading) {
  const QString code = writeFile("code.png", test_support::encoded(test_support::qrCanvas(kLink, 400, 400, 300)));
  // The largest image the reader takes, 16 bits a channel, with the limit the start-up sets.
  qr_image::allowDecodingUpToThePixelLimit();
  const QString wide = writeFile(
      "wide.png", test_support::encoded(test_support::qrCanvas(kLink, 6000, 5000, 3000, Qt::white, QImage::Format_RGBX64),
                                        "PNG", 80));
  struct Case {
    const char* name;
    std::optional<QString> chosen;
    std::optional<QString> link;
  };
  // Cancel runs first, then a small image, then the largest. After a recognised link, Change
  // reopens the dialog instead of Choose.
  const Case cases[] = {
      {"cancelled", std::nullopt, std::nullopt},
      {"a code image chosen", code, kLink},
      {"a 6000 x 5000 16-bit image chosen", wide, kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (qr->recognisedLink()) {
      qr->changeButton()->click();  // clears the link and opens the dialog again
    } else {
      qr->chooseButton()->click();
    }
    waitFor([&] { return shownFileDialog() != nullptr; });
    // QPointer turns null when the dialog is deleted. The final wait relies on this, so the next
    // round cannot find this dialog again.
    QPointer<QFileDialog> dialog = shownFileDialog();
    // While the dialog is open the content counts as busy: Choose is disabled and the title reads
    // Recognizing….
    EXPECT_TRUE(qr->isBusy());
    EXPECT_FALSE(qr->chooseButton()->isEnabled());
    EXPECT_EQ(qr->dropTitle()->text(), QStringLiteral("Recognizing…"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.png *.jpg *.jpeg *.webp *.bmp")});
    if (c.chosen) {
      // Typed into the file name field, as the field has focus while the dialog shows.
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(*c.chosen);
      static_cast<QDialog*>(dialog.data())->accept();
    } else {
      dialog->reject();
    }
    // A cancel leaves neither a link nor an error and restores the idle drop title.
    waitFor([&] { return !qr->isBusy(); });
    EXPECT_EQ(qr->recognisedLink(), c.link);
    EXPECT_FALSE(qr->errorText());
    if (!c.link) {
      EXPECT_TRUE(qr->chooseButton()->isEnabled());
      EXPECT_EQ(qr->dropTitle()->text(), QStringLiteral("Choose or drop a QR code image"));
    }
    // The dialog goes once its answer is read.
    waitFor([&] { return dialog.isNull(); });
  }
}

// The dialog opens in the user's Pictures folder, else at home, never where the program was
// started; over a dark window it is dark.
TEST_F(QrSystemDialogTest, TheFileDialogStartsInPicturesElseHomeInTheWindowsAppearance) {
  // HOME and the config directory point into a fresh temporary directory, which puts the Pictures
  // lookup under the test's control.
  QTemporaryDir home;
  const testing::EnvGuard homeVariable("HOME", home.path().toLocal8Bit());
  const testing::EnvGuard config("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
  const QString pictures = home.path() + QStringLiteral("/Pictures");
  struct Case {
    const char* name;
    bool picturesExist;
    bool dark;
    QString expected;
  };
  // Order matters: Pictures is created in the second case and stays, so the case without it must
  // run first.
  const Case cases[] = {
      {"no Pictures folder, light", false, false, home.path()},
      {"a Pictures folder, dark", true, true, pictures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.picturesExist) {
      ASSERT_TRUE(QDir().mkpath(pictures));
    }
    h.setDark(c.dark);
    h.settle();
    qr->chooseButton()->click();
    waitFor([&] { return shownFileDialog() != nullptr; });
    QPointer<QFileDialog> dialog = shownFileDialog();
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(c.expected).canonicalPath());
    // The start directory must never be the current working directory.
    EXPECT_NE(QDir(dialog->directory()).canonicalPath(), QDir::current().canonicalPath());
    QApplication::processEvents();
    const QImage frame = dialog->grab().toImage();
    // A pixel near the bottom middle stands for the dialog's background; its lightness must be
    // within 40 of the theme background.
    const QColor background = frame.pixelColor(frame.width() / 2, frame.height() - 3);
    const QColor expected = MovaroColors::of(qr).background;
    EXPECT_LT(std::abs(background.lightness() - expected.lightness()), 40)
        << background.name().toStdString() << " against " << expected.name().toStdString();
    // Rejects the dialog, then waits for both the read to end and the dialog to be deleted before
    // the next case.
    dialog->reject();
    waitFor([&] { return !qr->isBusy(); });
    waitFor([&] { return dialog.isNull(); });
  }
}

TEST_F(FlowTest, AFileDialogGoneWithItsParentAnswersNothingChosen) {
  // A parent that is deleted while its dialog is open.
  auto* parent = new QWidget(&h.window);
  parent->show();
  FileDialogImagePicker picker(parent);
  // The outer optional says whether the picker answered at all; the inner one holds what it
  // picked.
  std::optional<std::optional<PickedImage>> answer;
  // detach runs the picking coroutine without awaiting it, so the test keeps control while the
  // dialog is up.
  detach([](FileDialogImagePicker& p, std::optional<std::optional<PickedImage>>& out) -> QCoro::Task<> {
    out = co_await p.pickImage();
  }(picker, answer));
  waitFor([&] { return shownFileDialog() != nullptr; });
  // Deleting the parent closes the dialog. The picker then answers with nothing chosen rather than
  // never answering.
  delete parent;
  waitFor([&] { return answer.has_value(); });
  EXPECT_FALSE(*answer);
}

TEST(QrCamera, DetectionsWalkToTheFirstSubscriptionLink) {
  ScreenHarness h;
  SubscriptionFlowPlatform platform;
  // A phone layout has a camera button. Here the camera does not start, so the unavailable notice
  // shows even though cameraOn is true.
  QrContent qr(LayoutProfile{MovaroPlatform::ios, 390, 844}, platform, &h.window);
  ASSERT_NE(qr.cameraButton(), nullptr);
  qr.cameraButton()->click();
  EXPECT_TRUE(qr.cameraOn());
  EXPECT_FALSE(qr.cameraUnavailable()->isHidden());
  EXPECT_EQ(qr.cameraUnavailable()->text(),
            QStringLiteral("The camera isn’t available — you can read the QR code from an image instead"));

  // Plain text is not a subscription link and gives that error.
  qr.detected({QStringLiteral("hello")});
  EXPECT_EQ(qr.errorText(), qr_texts::notSubscription());
  // The empty string and the non-subscription scheme are skipped. The first HTTPS subscription
  // link wins, clears the error and turns the camera off.
  qr.detected({QString(), QStringLiteral("vmess://abc"), kLink});
  EXPECT_EQ(qr.recognisedLink(), kLink);
  EXPECT_FALSE(qr.errorText());
  EXPECT_FALSE(qr.cameraOn());
  // Once a link is recognised, later detections do not replace it.
  qr.detected({QStringLiteral("https://other.example/sub")});
  EXPECT_EQ(qr.recognisedLink(), kLink);
}

}  // namespace
}  // namespace movaro
