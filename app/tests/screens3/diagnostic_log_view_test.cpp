/*
 * Drives DiagnosticLogView through a ScreenHarness whose fake engine holds each diagnostic-text
 * read and each export pending until a test completes or fails it, so every state of the view can
 * be checked between steps. The fixture builds one view in the harness window and shows it, which
 * leaves one read pending. loaded() answers that read and settles. Further views are opened in a
 * MovaroSheet to check wrapping, layout passes, caret paging and scroll position. Two tests delete
 * the view before the engine answers, to check that late results are dropped.
 */
#include "app/diagnostic_log_view.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <cmath>
#include <QApplication>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include "core/contracts/file_handoff.h"
#include "l10n/l10n.h"
#include "screen_harness.h"
#include "screenshot.h"
#include "theme/movaro_colors.h"
#include "ui/focus_ring.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;

// Two section headers, a timestamped line carrying an anchor and an image tag, and an
// empty-section marker. The markup lets tests check that tags show as literal text. The string is
// compared exactly against the view's text and the clipboard.
const QString kLog = QStringLiteral(
    "==== 应用日志 ====\n12:00:01 连接已建立 <a href=\"http://127.0.0.1/x\">link</a> <img src=\"http://127.0.0.1/i.png\">\n"
    "==== 内核日志 ====\n(空)");

// Each test gets a fresh harness and one view with 24 px margins in a 540×700 window. The stretch
// below the view keeps it at its own height instead of filling the window.
class DiagnosticLogViewTest : public ::testing::Test {
 protected:
  DiagnosticLogViewTest() {
    AppInfo info;
    // Set before the view exists so the kernel line has a version to show. UnknownKernelVersion
    // clears it again.
    info.kernel = QStringLiteral("sing-core 1.9.3 (go1.22.5, linux/amd64)");
    h.engine.setAppInfo(info);
    auto* layout = new QVBoxLayout(&h.window);
    layout->setContentsMargins(24, 24, 24, 24);
    // Once added to the layout the view is a child of the window, so deleting it takes it out of
    // the layout and the window.
    view = new DiagnosticLogView(*h.controller);
    layout->addWidget(view);
    layout->addStretch();
    h.window.resize(540, 700);
    h.window.show();
    // Settling runs queued events, so the view's read request has reached the engine before any
    // test checks the pending count.
    h.settle();
  }
  // Answers the pending read with text, kLog by default, then settles so the view applies it
  // before assertions run.
  void loaded(const QString& text = kLog) {
    h.engine.completeDiagnosticText(text);
    h.settle();
  }
  // Settling after the click lets queued slots and engine calls run before the test looks at the
  // result.
  void click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    h.settle();
  }
  // Opens a log view in a sheet of the test's window, as the menu does.
  MovaroSheet* openInSheet(DiagnosticLogView* logView) {
    // The profile's 540×700 matches the fixture window, so the sheet is laid out for the size it
    // actually gets.
    MovaroSheet* sheet = MovaroSheet::open(&h.window, logView, LayoutProfile{MovaroPlatform::macos, 540, 700},
                                           QStringLiteral("Diagnostic log"));
    h.settle();
    return sheet;
  }

  ScreenHarness h;
  DiagnosticLogView* view;
};

TEST_F(DiagnosticLogViewTest, LoadingThenLoadedAsPlainSelectableText) {
  // Only the constructor and the show have run, and they left exactly one read unanswered.
  EXPECT_EQ(h.engine.pendingDiagnosticTexts(), 1);
  EXPECT_EQ(view->load(), DiagnosticLogView::Load::loading);
  EXPECT_EQ(view->text()->toPlainText(), QStringLiteral("Loading…"));
  // Both buttons stay off while there is no text to copy or export.
  EXPECT_FALSE(view->copyButton()->isEnabled());
  EXPECT_FALSE(view->exportButton()->isEnabled());
  test::saveScreenshot(h.window, QStringLiteral("diag-loading"));

  loaded();
  EXPECT_EQ(view->text()->toPlainText(), kLog);
  EXPECT_TRUE(view->text()->isReadOnly());
  EXPECT_TRUE(view->text()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(view->text()->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  // Markup in the log stays text: no anchor and no image in the document.
  EXPECT_TRUE(view->text()->document()->toHtml().contains(QStringLiteral("&lt;img")));
  // The escaped form is present and the raw tag is absent, which shows the log went in as plain
  // text.
  EXPECT_FALSE(view->text()->document()->toHtml().contains(QStringLiteral("<img")));
  EXPECT_TRUE(view->copyButton()->isEnabled());
  EXPECT_TRUE(view->exportButton()->isEnabled());
  EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copy Log"));
  EXPECT_EQ(view->exportButton()->text(), QStringLiteral("Export Full Log"));
  EXPECT_EQ(view->text()->accessibleName(), QStringLiteral("Diagnostic log"));
  // Raw core version, not shortened.
  EXPECT_EQ(view->kernelLine()->text(), QStringLiteral("Core: sing-core 1.9.3 (go1.22.5, linux/amd64)"));
  // With plain-text format, a version string holding angle brackets shows literally.
  EXPECT_EQ(view->kernelLine()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(view->kernelLine()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Read once per opening.
  view->hide();
  // Hiding and showing again must not start a second read: nothing is pending and the engine saw
  // one call in total.
  view->show();
  h.settle();
  EXPECT_EQ(h.engine.pendingDiagnosticTexts(), 0);
  EXPECT_EQ(h.engine.callCount(QStringLiteral("diagnosticScreenText")), 1);
  test::saveScreenshot(h.window, QStringLiteral("diag-loaded"));
}

// Node names carry regional-indicator flags: the font fallback must reach a colour emoji font,
// or the flag draws as two empty boxes (fonts-noto-color-emoji, installed by ./dev).
TEST_F(DiagnosticLogViewTest, FlagsInNodeNamesDrawInColour) {
  // Stops at the first pixel whose red is above 180 while green and blue are both below 90. For
  // example, (200, 40, 40) counts and (200, 120, 40) does not.
  const auto hasRed = [](const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 180 && c.green() < 90 && c.blue() < 90) return true;
      }
    }
    return false;
  };
  struct Case {
    QString line;
    bool red;
  };
  // The same line without and with a regional-indicator pair. The first case must find no red, so
  // any red in the second case comes from the flag glyph.
  const Case cases[] = {
      {QStringLiteral("12:00:01 已选择节点 日本 Tokyo 01"), false},
      {QStringLiteral("12:00:01 已选择节点 \U0001F1EF\U0001F1F5 日本 Tokyo 01"), true},
  };
  loaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    // setLogText replaces the document directly, so both cases reuse the one loaded view without
    // another engine read.
    view->text()->setLogText(QStringLiteral("==== 应用日志 ====\n") + c.line + QStringLiteral("\n==== 内核日志 ====\n(空)"));
    h.settle();
    // Only the text's viewport is grabbed, so the card and buttons around it cannot affect the
    // scan.
    EXPECT_EQ(hasRed(view->text()->viewport()->grab().toImage()), c.red);
    if (c.red) test::saveScreenshot(h.window, QStringLiteral("diag-flag"));
  }
}

TEST_F(DiagnosticLogViewTest, SectionTitlesAndEmptyMarkersOnlyCountAsEmpty) {
  // Headers, empty markers and blank lines alone make an empty log. The card hides, the empty line
  // shows, and both buttons stay off as if no text had come.
  loaded(QStringLiteral("==== 应用日志 ====\n(空)\n\n==== 内核日志 ====\n(空)\n"));
  EXPECT_TRUE(view->isEmptyLog());
  EXPECT_TRUE(view->emptyLine()->isVisible());
  EXPECT_EQ(view->emptyLine()->text(), QStringLiteral("No log yet"));
  EXPECT_FALSE(view->card()->isVisible());
  EXPECT_FALSE(view->copyButton()->isEnabled());
  EXPECT_FALSE(view->exportButton()->isEnabled());
  test::saveScreenshot(h.window, QStringLiteral("diag-empty"));
}

TEST_F(DiagnosticLogViewTest, ReadFailureKeepsBothButtonsOff) {
  // A failed read switches the view to failed and shows a fixed sentence, not the exception's
  // text.
  h.engine.failDiagnosticText(std::make_exception_ptr(std::runtime_error("disk")));
  h.settle();
  EXPECT_EQ(view->load(), DiagnosticLogView::Load::failed);
  EXPECT_EQ(view->text()->toPlainText(), QStringLiteral("Couldn’t read the diagnostic log"));
  EXPECT_FALSE(view->copyButton()->isEnabled());
  EXPECT_FALSE(view->exportButton()->isEnabled());
}

TEST_F(DiagnosticLogViewTest, CopyPutsTheTextOnTheClipboardAndStaysCopied) {
  loaded();
  // The clipboard is cleared first, so a match can only come from this copy.
  QGuiApplication::clipboard()->clear();
  view->copyButton()->setFocus();
  // Return on the focused button covers the keyboard path to copying.
  QTest::keyClick(view->copyButton(), Qt::Key_Return);
  h.settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kLog);
  EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copied"));
  // Five minutes on the fake scheduler: the Copied label does not revert in that time, and the
  // button stays enabled so the user can copy again.
  h.scheduler.advance(std::chrono::minutes(5));
  h.settle();
  EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copied"));
  EXPECT_TRUE(view->copyButton()->isEnabled());
}

TEST_F(DiagnosticLogViewTest, ExportingTwiceClearsTheFirstResult) {
  loaded();
  // While an export is pending the button is relabelled and disabled, so a second export cannot
  // start.
  click(view->exportButton());
  EXPECT_EQ(view->exportButton()->text(), QStringLiteral("Exporting…"));
  EXPECT_FALSE(view->exportButton()->isEnabled());
  test::saveScreenshot(h.window, QStringLiteral("diag-exporting"));
  h.engine.completeExport(FileHandoffResult::saved(QStringLiteral("/home/u/Downloads/movaro-diag.txt"), true));
  h.settle();
  ASSERT_TRUE(view->exportMessage().has_value());
  // exportMessage holds the engine's raw Chinese sentence. The visible line goes through coreText,
  // so it keeps the file name but loses the Chinese wording.
  EXPECT_EQ(*view->exportMessage(), QStringLiteral("已存到「下载」文件夹：movaro-diag.txt"));
  EXPECT_TRUE(view->messageLine()->isVisible());
  EXPECT_EQ(view->messageLine()->text(), l10n::MovaroL10n::coreText(view, *view->exportMessage()));
  EXPECT_TRUE(view->messageLine()->text().contains(QStringLiteral("movaro-diag.txt")));
  EXPECT_FALSE(view->messageLine()->text().contains(QStringLiteral("已存到")));
  test::saveScreenshot(h.window, QStringLiteral("diag-result"));

  // A new export clears the previous message at once, before its own result arrives.
  click(view->exportButton());
  EXPECT_FALSE(view->exportMessage().has_value());
  EXPECT_FALSE(view->messageLine()->isVisible());
  // A share sheet took it: no sentence.
  h.engine.completeExport(FileHandoffResult::shared());
  h.settle();
  EXPECT_FALSE(view->exportMessage().has_value());
  EXPECT_FALSE(view->exportError().has_value());
  EXPECT_FALSE(view->messageLine()->isVisible());
  EXPECT_TRUE(view->exportButton()->isEnabled());
}

TEST_F(DiagnosticLogViewTest, ExportFailureSentencesTranslatedInTheErrorColour) {
  // Each failure stores the raw sentence in exportError and shows its coreText translation in the
  // theme's danger colour. Export is re-enabled afterwards so the user can retry.
  const QString sentences[] = {
      QStringLiteral("没能生成诊断日志文件，请稍后再试；也可以用「复制日志」。"),
      QStringLiteral("没能导出诊断日志，请稍后再试；也可以用「复制日志」。"),
      QStringLiteral("没能打开分享面板"),
  };
  loaded();
  for (const QString& sentence : sentences) {
    SCOPED_TRACE(sentence.toStdString());
    // Each round clicks Export first so there is a pending export for failExport to fail.
    click(view->exportButton());
    h.engine.failExport(std::make_exception_ptr(FileHandoffException(sentence)));
    h.settle();
    ASSERT_TRUE(view->exportError().has_value());
    EXPECT_EQ(*view->exportError(), sentence);
    EXPECT_TRUE(view->errorLine()->isVisible());
    EXPECT_EQ(view->errorLine()->text(), l10n::MovaroL10n::coreText(view, sentence));
    EXPECT_EQ(view->errorLine()->resolvedStyle().color, MovaroColors::of(view).danger);
    EXPECT_TRUE(view->exportButton()->isEnabled());
  }
  // The engine's two own sentences are in the core text table.
  click(view->exportButton());
  // The first sentence is repeated to check that its translation replaced it: the Chinese opening
  // characters must not appear in the visible line.
  h.engine.failExport(std::make_exception_ptr(FileHandoffException(sentences[0])));
  h.settle();
  EXPECT_FALSE(view->errorLine()->text().contains(QStringLiteral("没能")));
  test::saveScreenshot(h.window, QStringLiteral("diag-error"));
}

TEST_F(DiagnosticLogViewTest, LateResultsAfterCloseChangeNothing) {
  loaded();
  click(view->exportButton());
  // The view is deleted while its export is still pending in the engine. Completing the export
  // afterwards must not touch the view, must leave nothing queued, and must not cause a second
  // engine call.
  delete view;
  h.engine.completeExport(FileHandoffResult::saved(QStringLiteral("/tmp/a.txt"), false));
  h.settle();
  // Under the sanitizer a write into the deleted view would fail here.
  EXPECT_EQ(h.engine.pendingExports(), 0);
  EXPECT_EQ(h.engine.callCount(QStringLiteral("exportDiagnostics")), 1);
}

TEST_F(DiagnosticLogViewTest, LateReadAfterCloseChangesNothing) {
  // The same as above for the read: the view is deleted before its initial read is answered.
  delete view;
  h.engine.completeDiagnosticText(kLog);
  h.settle();
  EXPECT_EQ(h.engine.pendingDiagnosticTexts(), 0);
}

TEST_F(DiagnosticLogViewTest, ManyLongLinesWrapInsideTheView) {
  QStringList lines;
  // 400 lines, each a timestamp followed by 300 x's, which gives long unbroken words that must
  // wrap.
  for (int i = 0; i < 400; ++i) lines << QStringLiteral("12:00:%1 ").arg(i) + QString(300, QLatin1Char('x'));
  // Answering the main view's read first leaves the sheet's view as the only read left for the
  // next completion.
  loaded(lines.join(QLatin1Char('\n')));
  // In a sheet the text is as tall as its wrapped lines and the sheet scrolls.
  auto* inSheet = new DiagnosticLogView(*h.controller);
  MovaroSheet* sheet = openInSheet(inSheet);
  h.engine.completeDiagnosticText(lines.join(QLatin1Char('\n')));
  h.settle();
  DiagnosticLogText* text = inSheet->text();
  EXPECT_EQ(text->document()->blockCount(), 400);
  EXPECT_LE(text->width(), sheet->surface()->width());
  // Each 300-character line wraps to several lines at this width.
  EXPECT_GE(text->height(), 400 * 3 * text->fontMetrics().lineSpacing());
  // A positive maximum shows that the sheet scrolls, rather than the text widget scrolling inside
  // itself.
  EXPECT_GT(sheet->scrollArea()->verticalScrollBar()->maximum(), 0);
}

// Laying out a long log is what froze the sheet: it happens once for the width the text gets,
// not again for each width a layout asks about, and not at all when Copy relabels its button.
TEST_F(DiagnosticLogViewTest, ALongLogIsLaidOutOnceInASheet) {
  QStringList lines;
  // 120 lines of 600 x's make each layout pass costly enough to matter.
  for (int i = 0; i < 120; ++i) lines << QStringLiteral("12:00:%1 ").arg(i) + QString(600, QLatin1Char('x'));
  const QString log = lines.join(QLatin1Char('\n'));
  loaded();
  auto* inSheet = new DiagnosticLogView(*h.controller);
  MovaroSheet* sheet = openInSheet(inSheet);
  h.engine.completeDiagnosticText(log);
  int layouts = 0;
  QTextDocument* doc = inSheet->text()->document();
  // The counter is connected before settling, so every layout pass made while settling is counted.
  QObject::connect(doc->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, [&] { ++layouts; });
  h.settle();
  DiagnosticLogText* text = inSheet->text();
  // The document is laid out for the width the text's viewport really has.
  EXPECT_EQ(doc->textWidth(), text->viewport()->width());
  // The widget's height is the document height rounded up, for example 5123.4 → 5124.
  EXPECT_EQ(text->height(), static_cast<int>(std::ceil(doc->size().height())));
  EXPECT_GT(sheet->scrollArea()->verticalScrollBar()->maximum(), 0);
  EXPECT_LE(layouts, 2);

  layouts = 0;
  // Copying only relabels the button. It must cause no layout pass and no change of height.
  inSheet->copy();
  h.settle();
  EXPECT_EQ(inSheet->copyButton()->text(), QStringLiteral("Copied"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), log);
  EXPECT_EQ(layouts, 0);
  EXPECT_EQ(text->height(), static_cast<int>(std::ceil(doc->size().height())));
}

// In a log longer than the sheet, the caret the keyboard moves stays in the sheet's view: the page
// keys move it by about that view, not by the whole log, and the sheet follows it.
TEST_F(DiagnosticLogViewTest, ThePageKeysMoveTheCaretByTheSheetsViewAndKeepItInSight) {
  focus_ring::ensureWatching();
  loaded();
  QStringList lines;
  for (int i = 0; i < 200; ++i) lines << QStringLiteral("12:00:%1 line").arg(i);
  auto* inSheet = new DiagnosticLogView(*h.controller);
  MovaroSheet* sheet = openInSheet(inSheet);
  h.engine.completeDiagnosticText(lines.join(QLatin1Char('\n')));
  h.settle();
  DiagnosticLogText* text = inSheet->text();
  QWidget* viewport = sheet->scrollArea()->viewport();
  // The text must be more than three sheet views tall, so three Page Downs never reach the end.
  ASSERT_GT(text->height(), 3 * viewport->height());
  text->setFocus(Qt::TabFocusReason);
  h.settle();
  // Maps the caret rectangle from the text's viewport into the sheet's scroll viewport and
  // requires it to fit there entirely.
  const auto caretInView = [&] {
    const QRect caret = text->cursorRect().translated(text->viewport()->mapTo(viewport, QPoint(0, 0)));
    return viewport->rect().contains(caret);
  };
  const auto press = [&](Qt::Key key) {
    QTest::keyClick(text, key);
    h.settle();
  };
  int was = text->textCursor().position();
  for (int i = 0; i < 3; ++i) {
    press(Qt::Key_PageDown);
    const int now = text->textCursor().position();
    EXPECT_GT(now, was);
    // The caret's distance from the document top stays under (i + 1) sheet heights, so each page
    // moved by about one sheet view, not by the text widget's full height.
    EXPECT_LT(text->cursorRect().top() - text->cursorRect(QTextCursor(text->document())).top(),
              (i + 1) * viewport->height())
        << "a page is the sheet's view";
    EXPECT_TRUE(caretInView()) << "after Page Down " << i + 1;
    was = now;
  }
  // A line step and a page back must also leave the caret visible.
  press(Qt::Key_Down);
  EXPECT_TRUE(caretInView());
  press(Qt::Key_PageUp);
  EXPECT_LT(text->textCursor().position(), was);
  EXPECT_TRUE(caretInView());
  sheet->dismiss();
  h.settle();
}

// Export pressed at the bottom of a long log, with the mouse or the keyboard: the sheet stays
// where the user is, and the confirmation shows there when it comes.
TEST_F(DiagnosticLogViewTest, ExportKeepsTheScrollPositionAndShowsItsConfirmationInSight) {
  focus_ring::ensureWatching();
  loaded();
  QStringList lines;
  for (int i = 0; i < 80; ++i) lines << QStringLiteral("12:00:%1 line").arg(i);
  // Each pass builds a fresh view and sheet, so the mouse run and the keyboard run start from the
  // same state.
  for (const bool keyboard : {false, true}) {
    SCOPED_TRACE(keyboard ? "keyboard" : "mouse");
    auto* inSheet = new DiagnosticLogView(*h.controller);
    MovaroSheet* sheet = openInSheet(inSheet);
    h.engine.completeDiagnosticText(lines.join(QLatin1Char('\n')));
    h.settle();
    QScrollBar* bar = sheet->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // The sheet is scrolled to the bottom first, so any jump caused by pressing Export would show
    // up as a change of value.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    h.settle();
    const int bottom = bar->value();
    ASSERT_EQ(bottom, bar->maximum());

    if (keyboard) {
      inSheet->exportButton()->setFocus(Qt::TabFocusReason);
      h.settle();
      // Tab focus alone must not scroll the sheet.
      ASSERT_EQ(bar->value(), bottom);
      QTest::keyClick(inSheet->exportButton(), Qt::Key_Space);
    } else {
      QTest::mouseClick(inSheet->exportButton(), Qt::LeftButton);
    }
    h.settle();
    ASSERT_TRUE(inSheet->exporting());
    // Pressing Export, which disables the button, must keep the scroll position.
    EXPECT_EQ(bar->value(), bottom);

    h.engine.completeExport(FileHandoffResult::saved(QStringLiteral("/home/u/Downloads/movaro-diag.txt"), true));
    h.settle();
    ASSERT_TRUE(inSheet->messageLine()->isVisible());
    QWidget* viewport = sheet->scrollArea()->viewport();
    // After the result, the message line and the export button both lie fully inside the scroll
    // viewport.
    for (QWidget* w : {static_cast<QWidget*>(inSheet->messageLine()), static_cast<QWidget*>(inSheet->exportButton())}) {
      const QRect inView(w->mapTo(viewport, QPoint(0, 0)), w->size());
      EXPECT_TRUE(viewport->rect().contains(inView)) << w->metaObject()->className() << " at " << inView.top();
    }
    if (keyboard) {
      // Keyboard focus returns to the export button once it is re-enabled.
      EXPECT_EQ(QApplication::focusWidget(), inSheet->exportButton());
    }
    sheet->dismiss();
    h.settle();
  }
}

// Heights asked for other widths are estimates; once the text has a width, it has its exact height.
TEST_F(DiagnosticLogViewTest, TheTextTakesItsExactHeightAtEachNewWidth) {
  QStringList lines;
  // Line lengths are i × 23 mod 160, for example 0, 23, 46 and, for i = 7, 161 mod 160 = 1. Lines
  // of varied length wrap differently at each width.
  for (int i = 0; i < 12; ++i) lines << QStringLiteral("line %1 ").arg(i) + QString(i * 23 % 160, QLatin1Char('y'));
  loaded(lines.join(QLatin1Char('\n')));
  DiagnosticLogText* text = view->text();
  // Returning to 540 at the end checks that a width seen before still gets its exact height.
  for (const int width : {540, 380, 700, 300, 540}) {
    SCOPED_TRACE(width);
    h.window.resize(width, 1400);
    h.settle();
    // A separate document with the same font, margin, options, text and width gives the reference
    // height.
    QTextDocument copy;
    copy.setDefaultFont(text->document()->defaultFont());
    copy.setDocumentMargin(text->document()->documentMargin());
    copy.setDefaultTextOption(text->document()->defaultTextOption());
    copy.setPlainText(text->toPlainText());
    copy.setTextWidth(text->viewport()->width());
    EXPECT_EQ(text->height(), static_cast<int>(std::ceil(copy.size().height())));
    // At the text's current width, heightForWidth must give the same exact height as the widget
    // has.
    EXPECT_EQ(text->heightForWidth(text->width()), text->height());
  }
}

TEST_F(DiagnosticLogViewTest, KeyboardReachesTheTextAndBothButtons) {
  loaded();
  view->text()->setFocus();
  // Tab order runs from the text to Copy, then to Export.
  QTest::keyClick(view->text(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view->copyButton());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view->exportButton());
}

TEST_F(DiagnosticLogViewTest, DarkAndChineseLoaded) {
  loaded();
  h.setDark(true);
  h.settle();
  test::saveScreenshot(h.window, QStringLiteral("diag-loaded-dark"));
  h.setDark(false);
  // The shell builds the sheet afresh in the new language.
  h.setLanguage(AppLanguage::simplifiedChinese);
  delete view;
  view = new DiagnosticLogView(*h.controller);
  // Inserted at index 0 so the new view sits above the stretch, as the fixture's view did.
  static_cast<QVBoxLayout*>(h.window.layout())->insertWidget(0, view);
  h.settle();
  loaded();
  EXPECT_EQ(view->copyButton()->text(), QStringLiteral("复制日志"));
  test::saveScreenshot(h.window, QStringLiteral("diag-loaded-zh"));
}

TEST_F(DiagnosticLogViewTest, UnknownKernelVersion) {
  // The fixture's view was built with a known version. After the info is cleared, the view is
  // hidden and shown again, and the kernel line must then read Unknown.
  h.engine.setAppInfo(AppInfo{});
  loaded();
  view->hide();
  view->show();
  h.settle();
  EXPECT_EQ(view->kernelLine()->text(), QStringLiteral("Core: Unknown"));
}

}  // namespace
}  // namespace movaro
