/*
 * Exercises the update sheet and the About version line through a screen harness whose `updates`
 * object takes state via `setFields` and records each controller call as a string. Sheet tests
 * share one fixture. `open` sets the fields, starts `showUpdateSheet` in a detached coroutine and
 * settles the event loop. It then looks up the sheet and its body, and the coroutine raises
 * `closed` once the sheet's task completes. Checks cover the title, the view, texts, button labels
 * with their enabled state, colours and the recorded calls. `VersionLineTest` reuses the fixture
 * to place an `AboutVersionLine` in the window and checks its text, manual checks, long press and
 * accessibility.
 */
#include "pages/update_sheet.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <QAccessible>
#include <QTest>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "screen_harness.h"
#include "screenshot.h"
#include "theme/movaro_colors.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;
using Fields = UpdateState::Fields;
using View = UpdateSheetBody::View;

// Bytes in a MiB. Sizes below are whole multiples of it so that progress comes out exact: 10 MiB
// received of 20 MiB reads as 50%.
constexpr qint64 kMiB = 1048576;

// Builds an offer for version 0.3.0, build 30, of 20 MiB by default, not forced and without notes;
// cases vary only size, forced and notes.
UpdateOffer offerOf(qint64 size = 20 * kMiB, bool forced = false, UpdateNotes notes = {}) {
  UpdateOffer offer;
  offer.release.version = QStringLiteral("0.3.0");
  offer.release.build = 30;
  offer.release.size = size;
  offer.release.notes = std::move(notes);
  offer.forced = forced;
  return offer;
}

// Fields in the available phase carrying the given offer, with every other field at its default,
// so cases change phase, error or flags on top of it.
Fields available(UpdateOffer offer = offerOf()) {
  Fields f;
  f.phase = UpdatePhase::available;
  f.offer = std::move(offer);
  return f;
}

class UpdateSheetTest : public ::testing::Test {
 protected:
  // The window gets the same 1040×800 size that `open` passes in its `LayoutProfile`, and is shown
  // and settled before any test body runs.
  UpdateSheetTest() {
    h.window.resize(1040, 800);
    h.window.show();
    h.settle();
  }
  // Every sheet closes within its test, so that no closing step outlives it.
  void TearDown() override {
    // Dismisses every sheet still open, whichever test opened it, then settles so their closing
    // steps finish before the harness is destroyed.
    for (MovaroSheet* open : h.window.findChildren<MovaroSheet*>()) {
      if (!open->isClosed()) open->dismiss();
    }
    h.settle();
  }
  // The fields are set before the sheet is shown, so it is built from them. The coroutine gets the
  // fixture as a parameter, not a capture: parameters are copied into the coroutine frame, while
  // captures live in the lambda temporary that is gone once `detach` returns.
  void open(Fields fields) {
    h.updates.setFields(std::move(fields));
    detach([](UpdateSheetTest* t) -> QCoro::Task<> {
      auto task = showUpdateSheet(&t->h.window, *t->h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 800});
      co_await std::move(task);
      // Set only after `showUpdateSheet`'s task completes, that is after the sheet's closing step;
      // looping tests reset it before each `open`.
      t->closed = true;
    }(this));
    h.settle();
    // The first `MovaroSheet` child is taken, so earlier sheets must already be dismissed and
    // settled away before the next `open`.
    sheet = h.window.findChild<MovaroSheet*>();
    ASSERT_NE(sheet, nullptr);
    body = sheet->findChild<UpdateSheetBody*>();
    ASSERT_NE(body, nullptr);
  }
  QStringList labels() const {
    QStringList out;
    // A disabled button is listed with " (off)" after its text, so expected lists also pin the
    // enabled state, as in "Downloading 42% (off)".
    for (MovaroButton* b : body->buttons()) out << b->text() + (b->isEnabled() ? "" : " (off)");
    return out;
  }
  QStringList texts() const {
    QStringList out;
    for (MovaroText* t : body->texts()) out << t->text();
    return out;
  }

  ScreenHarness h;
  // A closed sheet deletes itself: read it only while it exists.
  QPointer<MovaroSheet> sheet;
  // Owned by the sheet, so it is valid only while `sheet` is non-null.
  UpdateSheetBody* body = nullptr;
  bool closed = false;
};

// Each case is opened, checked and dismissed in turn, so one case's sheet never leaks into the
// next.
TEST_F(UpdateSheetTest, TitleAndViewForEveryState) {
  struct Case {
    const char* name;
    Fields fields;
    QString title;
    View view;
    QStringList texts;
    QStringList buttons;
  };
  // Default fields carry no offer, which gives the no-offer view with only "Got it".
  Fields noOffer;
  Fields noOfferError;
  noOfferError.error = QStringLiteral("没能下载更新，请稍后再试");
  Fields permission = available();
  permission.needsPermission = true;
  Fields metered5 = available(offerOf(5 * kMiB));
  metered5.needsMeteredConsent = true;
  Fields metered50 = available(offerOf(50 * kMiB));
  metered50.needsMeteredConsent = true;
  Fields withNotes = available(offerOf(20 * kMiB, false, {{"en", "Faster start-up."}}));
  Fields downloading0 = available();
  downloading0.phase = UpdatePhase::downloading;
  Fields downloading42 = downloading0;
  // 42 × 20 MiB / 100 is 8808038 after integer division, and adding 5 gives 8808043. That is just
  // above the exact 42% mark of 8808038.4, so the label reads 42 whether the percentage is rounded
  // or truncated.
  downloading42.received = 42 * 20 * kMiB / 100 + 5;
  // A zero size with bytes received must show 0% rather than divide by zero.
  Fields sizeZero = available(offerOf(0));
  sizeZero.phase = UpdatePhase::downloading;
  sizeZero.received = 12345;
  Fields ready = available();
  ready.phase = UpdatePhase::ready;
  Fields installing = available();
  installing.phase = UpdatePhase::installing;
  Fields forced = available(offerOf(20 * kMiB, true));
  Fields error = available();
  error.error = QStringLiteral("没能下载更新，请稍后再试");
  // An install this copy did not start: under way (with or without the offer adopted), or ended with
  // the new version in place.
  Fields underWay;
  underWay.phase = UpdatePhase::installing;
  underWay.handedOff = HandedOffInstall::underWay;
  // A copy of the installing case, so the offer is kept while the handed-off install is under way.
  Fields underWayOffer = installing;
  underWayOffer.handedOff = HandedOffInstall::underWay;
  // Even a forced offer yields to an install under way and offers only "Got it".
  Fields underWayForced = available(offerOf(20 * kMiB, true));
  underWayForced.phase = UpdatePhase::installing;
  underWayForced.handedOff = HandedOffInstall::underWay;
  // No phase or offer, only the handed-off result.
  Fields installedElsewhere;
  installedElsewhere.handedOff = HandedOffInstall::installed;

  const QString later = QStringLiteral("Later");
  const QString skip = QStringLiteral("Skip This Version");
  // "<error>" and "<permission>" are placeholders that the loop replaces with localised text,
  // because those strings come from the localisation layer rather than being fixed here.
  const Case cases[] = {
      {"no-offer", noOffer, "The update didn’t complete", View::noOffer, {}, {"Got it"}},
      {"no-offer-error", noOfferError, "The update didn’t complete", View::noOffer, {"<error>"}, {"Got it"}},
      {"permission", permission, "Allow Movaro to install updates", View::permission, {"<permission>"},
       {"Open Settings", later}},
      {"metered-5", metered5, "Download over mobile data?", View::metered,
       {"You’re on mobile data, and the update is about 5.0 MB. Download anyway?"}, {"Download Anyway", "Cancel"}},
      {"metered-50", metered50, "Download over mobile data?", View::metered,
       {"You’re on mobile data, and the update is about 50 MB. Download anyway?"}, {"Download Anyway", "Cancel"}},
      {"available", available(), "New version 0.3.0 available", View::offer, {}, {"Update Now", later, skip}},
      {"available-notes", withNotes, "New version 0.3.0 available", View::offer, {"What’s New", "Faster start-up."},
       {"Update Now", later, skip}},
      {"downloading-0", downloading0, "New version 0.3.0 available", View::offer, {},
       {"Downloading 0% (off)", "Download in Background"}},
      {"downloading-42", downloading42, "New version 0.3.0 available", View::offer, {},
       {"Downloading 42% (off)", "Download in Background"}},
      {"size-0", sizeZero, "New version 0.3.0 available", View::offer, {},
       {"Downloading 0% (off)", "Download in Background"}},
      {"ready", ready, "New version ready", View::offer, {"Version 0.3.0"}, {"Update Now", later, skip}},
      {"installing", installing, "New version ready", View::offer, {"Version 0.3.0"}, {"Installing… (off)"}},
      {"forced", forced, "New version 0.3.0 available", View::offer,
       {"This version is no longer supported. Update to keep using Movaro."}, {"Update Now"}},
      {"error", error, "New version 0.3.0 available", View::offer, {"<error>"}, {"Try Again", later, skip}},
      {"under-way", underWay, "Installing…", View::underWay,
       {"An update is being installed. Movaro will tell you here when it’s done."}, {"Got it"}},
      {"under-way-offer", underWayOffer, "Installing…", View::underWay,
       {"An update is being installed. Movaro will tell you here when it’s done."}, {"Got it"}},
      {"under-way-forced", underWayForced, "Installing…", View::underWay,
       {"An update is being installed. Movaro will tell you here when it’s done."}, {"Got it"}},
      {"installed-elsewhere", installedElsewhere, "New version installed", View::installed,
       {"The new version of Movaro is installed. Quit Movaro and open it again to start using it."}, {"Got it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.fields);
    // Looked up from the body on each pass, since each case opens a new sheet.
    const auto l10n = l10n::MovaroL10n::l10n(body);
    QStringList expected;
    for (const QString& t : c.texts) {
      if (t == "<error>") {
        // The raw error string goes through `coreText`, so the expected text is whatever the
        // current language turns it into.
        expected << l10n::MovaroL10n::coreText(body, *c.fields.error);
      } else if (t == "<permission>") {
        expected << l10n->updatePermissionBody();
      } else {
        expected << t;
      }
    }
    EXPECT_EQ(sheet->title(), c.title);
    EXPECT_EQ(body->view(), c.view);
    EXPECT_EQ(texts(), expected);
    EXPECT_EQ(labels(), c.buttons);
    // One screenshot per case, named after it.
    test::saveScreenshot(h.window, QStringLiteral("update-%1").arg(QString::fromLatin1(c.name)));
    sheet->dismiss();
    h.settle();
  }
}

// In the offer view the error text is in the danger colour, while in the no-offer view the same
// error shown as the first text is not.
TEST_F(UpdateSheetTest, ErrorBlockInTheDangerColourButNotInTheNoOfferView) {
  Fields error = available();
  error.error = QStringLiteral("没能下载更新，请稍后再试");
  open(error);
  ASSERT_NE(body->errorText(), nullptr);
  EXPECT_EQ(body->errorText()->resolvedStyle().color, MovaroColors::of(body).danger);
  sheet->dismiss();
  h.settle();
  Fields withdrawn;
  withdrawn.error = error.error;
  open(withdrawn);
  // Asserted first because `first()` on an empty list is undefined.
  ASSERT_FALSE(body->texts().isEmpty());
  EXPECT_NE(body->texts().first()->resolvedStyle().color, MovaroColors::of(body).danger);
}

// A forced offer can't be dismissed, has no barrier dismissal and no close button. Neither Escape
// nor the click at (5, 5), the point the barrier test below also uses, closes it.
TEST_F(UpdateSheetTest, ForcedOfferHasNoWayOutButItsButtons) {
  open(available(offerOf(20 * kMiB, true)));
  EXPECT_FALSE(sheet->isDismissible());
  EXPECT_FALSE(sheet->isBarrierDismissible());
  EXPECT_EQ(sheet->closeButton(), nullptr);
  QTest::keyClick(sheet, Qt::Key_Escape);
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
  h.settle();
  EXPECT_FALSE(sheet->isClosed());
  // The offer withdrawn: "Got it" closes even this sheet; the offer being gone, the closing
  // step treats it as any other.
  h.updates.setFields(Fields{});
  h.settle();
  EXPECT_EQ(sheet->title(), QStringLiteral("The update didn’t complete"));
  // In the no-offer view the first and only button is "Got it".
  QTest::mouseClick(body->buttons().first(), Qt::LeftButton);
  h.settle();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(h.updates.calls().contains(QStringLiteral("postpone()")));
}

// An ordinary offer can be dismissed, but a click on the barrier alone does not close it.
TEST_F(UpdateSheetTest, BarrierNeverClosesAnOrdinaryOffer) {
  open(available());
  EXPECT_TRUE(sheet->isDismissible());
  EXPECT_FALSE(sheet->isBarrierDismissible());
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
  h.settle();
  EXPECT_FALSE(sheet->isClosed());
}

// The sheet is changed in place as the fields change: progress, button identity, focus and then
// title.
TEST_F(UpdateSheetTest, BodyAndTitleFollowTheStateInPlace) {
  Fields f = available();
  open(f);
  // The first button of the offer view is "Update Now".
  QTest::mouseClick(body->buttons().first(), Qt::LeftButton);
  h.settle();
  EXPECT_TRUE(h.updates.calls().contains(QStringLiteral("startUpdate()")));
  f.phase = UpdatePhase::downloading;
  // 10 MiB of the 20 MiB offer gives 50%.
  f.received = 10 * kMiB;
  h.updates.setFields(f);
  h.settle();
  EXPECT_EQ(labels().first(), QStringLiteral("Downloading 50% (off)"));
  // Progress changes the same button in place; focus stays where it was.
  MovaroButton* progress = body->buttons().at(0);
  MovaroButton* background = body->buttons().at(1);
  background->setFocus();
  f.received = 15 * kMiB;
  h.updates.setFields(f);
  h.settle();
  EXPECT_EQ(body->buttons().at(0), progress);
  // The raw text has no " (off)", since that suffix is added only by `labels()`; 15 of 20 MiB
  // gives 75%.
  EXPECT_EQ(progress->text(), QStringLiteral("Downloading 75%"));
  EXPECT_TRUE(background->hasFocus());
  // Reaching the ready phase retitles the open sheet rather than closing it.
  f.phase = UpdatePhase::ready;
  f.received = 20 * kMiB;
  h.updates.setFields(f);
  h.settle();
  EXPECT_EQ(sheet->title(), QStringLiteral("New version ready"));
  EXPECT_FALSE(sheet->isClosed());
}

// The call made when the sheet is dismissed: a running download goes to the background, a pending
// prompt or an install gets no call, and a forced offer gets none either. `dismiss()` closes even
// the forced sheet, unlike Escape or the barrier.
TEST_F(UpdateSheetTest, ClosingStep) {
  struct Case {
    const char* name;
    Fields fields;
    QStringList calls;
  };
  Fields downloading = available();
  downloading.phase = UpdatePhase::downloading;
  Fields prompted = available();
  prompted.prompt = UpdatePrompt::available;
  Fields installing = available();
  installing.phase = UpdatePhase::installing;
  const Case cases[] = {
      {"download goes to the background", downloading, {"backgroundDownload()"}},
      {"a pending prompt is not postponed", prompted, {}},
      {"otherwise postponed", available(), {"postpone()"}},
      {"installing: nothing", installing, {}},
      {"forced: nothing", available(offerOf(20 * kMiB, true)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed = false;
    open(c.fields);
    // Calls made while opening are counted out, so only those from the closing step are compared.
    const int before = h.updates.calls().size();
    sheet->dismiss();
    h.settle();
    EXPECT_TRUE(closed);
    EXPECT_EQ(h.updates.calls().mid(before), c.calls);
  }
}

// The parent is a separate heap window, so deleting it must still finish the task and run the
// closing step. `done` is a local, and the coroutine completes during the settle before the test
// returns.
TEST_F(UpdateSheetTest, ClosingStepRunsWhenTheWindowGoesAway) {
  auto* window = new QWidget;
  window->resize(800, 600);
  window->show();
  h.updates.setFields(available());
  bool done = false;
  detach([](QWidget* w, MovaroController* c, bool* done) -> QCoro::Task<> {
    auto task = showUpdateSheet(w, *c, LayoutProfile{MovaroPlatform::macos, 800, 600});
    co_await std::move(task);
    *done = true;
  }(window, h.controller.get(), &done));
  h.settle();
  delete window;
  h.settle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(h.updates.calls().contains(QStringLiteral("postpone()")));
}

TEST_F(UpdateSheetTest, ButtonsCallTheController) {
  struct Case {
    const char* name;
    Fields fields;
    int button;
    QString call;
    bool closes;
  };
  Fields permission = available();
  permission.needsPermission = true;
  Fields metered = available();
  metered.needsMeteredConsent = true;
  Fields downloading = available();
  downloading.phase = UpdatePhase::downloading;
  // Button indices follow `labels()` order; in the available view these are 0 "Update Now", 1
  // "Later" and 2 "Skip This Version".
  const Case cases[] = {
      {"later", available(), 1, "postpone()", true},
      {"skip", available(), 2, "ignore()", true},
      {"permission", permission, 0, "requestInstallPermission()", false},
      {"permission later", permission, 1, "postpone()", true},
      {"metered continue", metered, 0, "confirmMeteredDownload()", false},
      {"metered cancel", metered, 1, "cancelMeteredDownload()", false},
      {"background", downloading, 1, "backgroundDownload()", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed = false;
    open(c.fields);
    const int before = h.updates.calls().size();
    // Activated with Return on the focused button, so keyboard use is covered as well as clicks.
    MovaroButton* button = body->buttons().at(c.button);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    h.settle();
    EXPECT_EQ(h.updates.calls().mid(before).value(0), c.call);
    // A sheet counts as closed if the task finished, the sheet was already deleted or it reports
    // closed.
    EXPECT_EQ(closed || !sheet || sheet->isClosed(), c.closes);
    // Sheets that stay open are dismissed so that the next `open` finds only the new one.
    if (!closed && sheet) {
      sheet->dismiss();
      h.settle();
    }
  }
}

// With German as the language there are no German notes, so English is chosen over zh-Hans. Notes
// holding only zh-Hans show that text verbatim even when it looks like markup, and notes in French
// alone give no notes card.
TEST_F(UpdateSheetTest, NotesFallBackToEnglishThenSimplifiedChineseAndStayPlainText) {
  h.setLanguage(AppLanguage::german);
  open(available(offerOf(20 * kMiB, false, {{"en", "English notes"}, {"zh-Hans", "中文说明"}})));
  ASSERT_NE(body->notesCard(), nullptr);
  EXPECT_TRUE(texts().contains(QStringLiteral("English notes")));
  sheet->dismiss();
  h.settle();
  const QString markup = QStringLiteral("<img src=\"http://127.0.0.1/x.png\"> <a href=\"http://127.0.0.1\">中文</a>");
  open(available(offerOf(20 * kMiB, false, {{"zh-Hans", markup}})));
  // Shown as the characters it holds.
  EXPECT_TRUE(texts().contains(markup));
  sheet->dismiss();
  h.settle();
  open(available(offerOf(20 * kMiB, false, {{"fr", "Notes"}})));
  EXPECT_EQ(body->notesCard(), nullptr);
}

// 80 copies of a long sentence; the card must fit the surface's width, and the surface must stay
// within its maximum height, so the text wraps and scrolls.
TEST_F(UpdateSheetTest, LongNotesWrapAndScrollInsideTheSheet) {
  QString notes;
  for (int i = 0; i < 80; ++i) notes += QStringLiteral("A long line of release notes that wraps inside the sheet. ");
  open(available(offerOf(20 * kMiB, false, {{"en", notes}})));
  ASSERT_NE(body->notesCard(), nullptr);
  EXPECT_LE(body->notesCard()->width(), sheet->surface()->width());
  EXPECT_LE(sheet->surface()->height(), sheet->maxSurfaceHeight());
  test::saveScreenshot(h.window, QStringLiteral("update-long-notes"));
}

// 5000 nodes are pushed into the engine state; the body's rebuild count must not move, so engine
// changes that don't touch updates leave the sheet alone.
TEST_F(UpdateSheetTest, ManyNodesCostTheSheetNothing) {
  open(available());
  const int before = body->rebuildCount();
  EngineState state;
  SubscriptionView sub;
  sub.id = QStringLiteral("s");
  for (int i = 0; i < 5000; ++i) {
    NodeView node;
    node.tag = QStringLiteral("n%1").arg(i);
    sub.nodes.append(node);
  }
  state.subscriptions.append(sub);
  h.engine.setState(state);
  h.settle();
  EXPECT_EQ(body->rebuildCount(), before);
}

// The same offer is shot dark, in Simplified Chinese and at a narrow width. Each pass sets all
// three settings, so none carries over between shots.
TEST_F(UpdateSheetTest, MainViewsDarkChineseAndNarrow) {
  struct Shot {
    const char* name;
    bool dark;
    AppLanguage language;
    int width;
  };
  const Shot shots[] = {{"dark", true, AppLanguage::english, 1040},
                        {"zh", false, AppLanguage::simplifiedChinese, 1040},
                        {"narrow", false, AppLanguage::english, 420}};
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    h.setDark(shot.dark);
    h.setLanguage(shot.language);
    h.window.resize(shot.width, 800);
    open(available(offerOf(20 * kMiB, false, {{"en", "Faster start-up."}, {"zh-Hans", "启动更快。"}})));
    EXPECT_EQ(sheet->title(), shot.language == AppLanguage::simplifiedChinese ? QStringLiteral("发现新版本 0.3.0")
                                                                           : QStringLiteral("New version 0.3.0 available"));
    test::saveScreenshot(h.window, QStringLiteral("update-available-%1").arg(QString::fromLatin1(shot.name)));
    sheet->dismiss();
    h.settle();
  }
}

// --- version line ---

class VersionLineTest : public UpdateSheetTest {
 protected:
  // Installs a layout on the harness window, which a widget can hold only once, so each test calls
  // this at most once. The long-press callback only counts presses.
  void make() {
    auto* layout = new QVBoxLayout(&h.window);
    line = new AboutVersionLine(*h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 800},
                                [this] { ++longPresses; });
    layout->addWidget(line);
    layout->addStretch();
    h.settle();
  }
  AboutVersionLine* line = nullptr;
  int longPresses = 0;
};

// Checks the pure text function. 5 of 20 MiB gives 25%, and a zero size gives 0%. The checking and
// failed results appear only for a manual check, and an install shows "Installing…" even without
// an offer.
TEST_F(VersionLineTest, TextsPerState) {
  const auto l10n = l10n::MovaroL10n::l10n(&h.window);
  struct Case {
    const char* name;
    Fields fields;
    bool manual;
    QString text;
  };
  Fields downloading = available();
  downloading.phase = UpdatePhase::downloading;
  downloading.received = 5 * kMiB;
  Fields zero = available(offerOf(0));
  zero.phase = UpdatePhase::downloading;
  zero.received = 99;
  Fields ready = available();
  ready.phase = UpdatePhase::ready;
  Fields installing;
  installing.phase = UpdatePhase::installing;
  Fields checking;
  checking.checking = true;
  Fields upToDate;
  upToDate.manualResult = ManualCheckResult::upToDate;
  Fields failed;
  failed.manualResult = ManualCheckResult::failed;
  Fields underWay = installing;
  underWay.handedOff = HandedOffInstall::underWay;
  Fields installedElsewhere;
  installedElsewhere.handedOff = HandedOffInstall::installed;
  const Case cases[] = {
      {"idle", Fields{}, false, "0.2.0"},
      {"downloading", downloading, false, "0.2.0 · Downloading update 25%"},
      {"size 0", zero, false, "0.2.0 · Downloading update 0%"},
      {"ready", ready, false, "0.2.0 · New version ready"},
      {"installing", installing, false, "0.2.0 · Installing…"},
      {"available", available(), false, "0.2.0 · New version 0.3.0"},
      {"checking, manual", checking, true, "0.2.0 · Checking for updates…"},
      {"checking, not manual", checking, false, "0.2.0"},
      {"up to date", upToDate, true, "0.2.0 · You’re up to date"},
      {"failed", failed, true, "0.2.0 · Couldn’t check — try again later"},
      {"failed, not manual", failed, false, "0.2.0"},
      {"an install under way", underWay, false, "0.2.0 · Installing…"},
      {"installed while this copy runs", installedElsewhere, false, "0.2.0 · New version installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aboutVersionLine(*l10n, UpdateState(c.fields), c.manual, QStringLiteral("0.2.0")), c.text);
  }
}

// The line shows the running application's version, which after an update is the new bundle's.
TEST_F(VersionLineTest, ShowsTheRunningApplicationsVersion) {
  // The version comes from the engine's app info, so "0.2.1" replaces the "0.2.0" the other tests
  // see.
  h.engine.setAppInfo(AppInfo{QStringLiteral("0.2.1"), QStringLiteral("3"), QString(), QStringLiteral("macos")});
  make();
  EXPECT_EQ(line->label()->text(), QStringLiteral("0.2.1"));
  h.updates.setFields(available());
  h.settle();
  EXPECT_EQ(line->label()->text(), QStringLiteral("0.2.1 · New version 0.3.0"));
}

TEST_F(VersionLineTest, ManualCheckShowsProgressAndResult) {
  make();
  EXPECT_EQ(line->label()->text(), QStringLiteral("0.2.0"));
  line->setFocus();
  QTest::keyClick(line, Qt::Key_Return);
  h.settle();
  EXPECT_TRUE(line->manual());
  EXPECT_EQ(h.updates.calls().filter(QStringLiteral("checkNow(true)")).size(), 1);
  Fields checking;
  checking.checking = true;
  // Checked with no settle in between, so the label follows `setFields` right away.
  h.updates.setFields(checking);
  EXPECT_EQ(line->label()->text(), QStringLiteral("0.2.0 · Checking for updates…"));
  test::saveScreenshot(h.window, QStringLiteral("version-checking"));
  Fields done;
  done.manualResult = ManualCheckResult::upToDate;
  h.updates.setFields(done);
  EXPECT_EQ(line->label()->text(), QStringLiteral("0.2.0 · You’re up to date"));
  test::saveScreenshot(h.window, QStringLiteral("version-up-to-date"));
  // Space taps as well.
  QTest::keyClick(line, Qt::Key_Space);
  h.settle();
  EXPECT_EQ(h.updates.calls().filter(QStringLiteral("checkNow(true)")).size(), 2);
  // The result belongs to the line: cleared when it goes away.
  delete line;
  // Deleting the line clears the manual result it asked for.
  EXPECT_TRUE(h.updates.calls().contains(QStringLiteral("clearManualResult()")));
}

// When updates are unsupported, a click starts no check, opens no sheet, leaves the text alone,
// and deleting the line clears nothing.
TEST_F(VersionLineTest, UnsupportedDoesNothing) {
  h.updates.setSupported(false);
  make();
  QTest::mouseClick(line, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(line->label()->text(), QStringLiteral("0.2.0"));
  EXPECT_TRUE(h.updates.calls().filter(QStringLiteral("checkNow")).isEmpty());
  EXPECT_EQ(h.window.findChild<MovaroSheet*>(), nullptr);
  delete line;
  EXPECT_FALSE(h.updates.calls().contains(QStringLiteral("clearManualResult()")));
}

// With an offer the line is actionable and drawn in the accent colour. A click opens the sheet
// without a check, and `sheetOpen` follows the sheet until it is dismissed.
TEST_F(VersionLineTest, AnOfferOpensTheSheetWithoutACheck) {
  h.updates.setFields(available());
  make();
  EXPECT_TRUE(line->actionable());
  EXPECT_EQ(line->label()->resolvedStyle().color, MovaroColors::of(line).accent);
  test::saveScreenshot(h.window, QStringLiteral("version-available"));
  QTest::mouseClick(line, Qt::LeftButton);
  h.settle();
  EXPECT_TRUE(h.updates.calls().filter(QStringLiteral("checkNow")).isEmpty());
  ASSERT_NE(h.window.findChild<MovaroSheet*>(), nullptr);
  EXPECT_TRUE(line->sheetOpen());
  h.window.findChild<MovaroSheet*>()->dismiss();
  h.settle();
  EXPECT_FALSE(line->sheetOpen());
}

TEST_F(VersionLineTest, AManualCheckThatFindsAnOfferOpensItOnce) {
  make();
  QTest::mouseClick(line, Qt::LeftButton);
  h.settle();
  Fields found = available();
  found.prompt = UpdatePrompt::available;
  h.updates.setFields(found);
  // The same fields arrive twice; only one sheet may open and `promptShown()` may be called only
  // once.
  h.updates.setFields(found);
  h.settle();
  EXPECT_EQ(h.window.findChildren<MovaroSheet*>().size(), 1);
  EXPECT_EQ(h.updates.calls().filter(QStringLiteral("promptShown()")).size(), 1);
}

// Timing runs on the harness scheduler. At 799 ms a release is still a tap and calls
// `checkNow(true)`; at 800 ms the long press fires and the release that follows starts no check.
TEST_F(VersionLineTest, LongPressAt800ms) {
  make();
  QTest::mousePress(line, Qt::LeftButton);
  h.scheduler.advance(799ms);
  EXPECT_EQ(longPresses, 0);
  QTest::mouseRelease(line, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(longPresses, 0);
  EXPECT_EQ(h.updates.calls().filter(QStringLiteral("checkNow(true)")).size(), 1);

  QTest::mousePress(line, Qt::LeftButton);
  h.scheduler.advance(800ms);
  EXPECT_EQ(longPresses, 1);
  QTest::mouseRelease(line, Qt::LeftButton);
  h.settle();
  // The long press is not also a tap.
  EXPECT_EQ(h.updates.calls().filter(QStringLiteral("checkNow(true)")).size(), 1);
}

// The line is exposed as a button named after its text, reachable with Tab and offering two
// actions. The second action is the long press.
TEST_F(VersionLineTest, AccessibleAsAButtonWithTwoActions) {
  h.updates.setFields(available());
  make();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(line);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("0.2.0 · New version 0.3.0"));
  EXPECT_TRUE(line->focusPolicy() & Qt::TabFocus);
  auto* actions = a->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_EQ(actions->actionNames().size(), 2);
  actions->doAction(actions->actionNames().at(1));
  EXPECT_EQ(longPresses, 1);
}

}  // namespace
}  // namespace movaro
