// Screens for a person to look at: ./dev screenshots DIR.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "../services/qr_test_images.h"
#include "core/model/failure.h"
#include "engine_state_builders.h"
#include "pages/rules_sheet.h"
#include "pages/subscription_detail_sheet.h"
#include "pages/subscription_flow.h"
#include "screen_harness.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;

// One rendering variant for every sheet shot: the suffix is appended to each saved file name, and
// the width, theme and language configure the harness in SetUp.
struct Look {
  const char* suffix;
  int width;
  bool dark;
  AppLanguage language;
};

// Each test gets a fresh harness for its Look. Sheets are opened over `host`, which fills the
// harness window. The coroutines driving them are parked in `tasks` so they outlive the call that
// started them.
class SheetShots : public ::testing::TestWithParam<Look> {
 protected:
  void SetUp() override {
    const Look& look = GetParam();
    h = std::make_unique<ScreenHarness>(EngineState{}, look.language, look.dark);
    auto* layout = new QVBoxLayout(&h->window);
    host = new QWidget;
    layout->addWidget(host);
    // The height is fixed at 860 for every Look. The layout profile below repeats the same width
    // and height, so layout decisions match the real window.
    h->window.resize(look.width, 860);
    h->window.show();
    profile = LayoutProfile{MovaroPlatform::macos, double(look.width), 860};
    // The clipboard always reads as empty, so no sheet can pick up a link from it.
    platform.readClipboard = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    // Each call builds a new picker. The picker receives a copy of `nextPick` taken at that
    // moment, so changing `nextPick` later does not reach a picker that already exists.
    platform.imagePicker = [this](QWidget*) {
      struct Picker final : ImageFilePicker {
        std::optional<PickedImage> next;
        QCoro::Task<std::optional<PickedImage>> pickImage() override {
          std::optional<PickedImage> picked = next;
          co_return picked;
        }
      };
      auto picker = std::make_shared<Picker>();
      picker->next = nextPick;
      return picker;
    };
  }
  // Open sheets are dismissed and their work settled before `tasks` is cleared. Only then is the
  // harness destroyed, so the parked coroutines end while the window and controller they use still
  // exist.
  void TearDown() override {
    for (MovaroSheet* sheet : h->window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) sheet->dismiss();
    }
    h->settle();
    tasks.clear();
    h.reset();
  }
  // The grab is always checked, even when no directory is set. Files are named name plus suffix,
  // for example `add_choice` with the wide dark English Look becomes
  // `add_choice_wide_dark_en.png`.
  void shot(const QString& name) {
    h->settle();
    QCoreApplication::processEvents();
    const QPixmap picture = h->window.grab();
    EXPECT_FALSE(picture.isNull());
    const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(picture.save(QDir(dir).filePath(name + QLatin1String(GetParam().suffix) + ".png")));
  }
  void closeAll() {
    for (MovaroSheet* sheet : h->window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) sheet->dismiss();
    }
    h->settle();
  }
  // Searches every open sheet for a `T`. When several hold one, the last match in `findChildren`
  // order wins. The result is nullptr when none do, and callers dereference it directly.
  template <typename T>
  T* open() {
    T* found = nullptr;
    for (MovaroSheet* sheet : h->window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) {
        if (auto* t = sheet->findChild<T*>()) found = t;
      }
    }
    return found;
  }
  // Polls for up to 60 seconds. Each turn waits at most 20 ms for events and then settles the
  // harness, and the assertion afterwards fails the test on timeout.
  void waitFor(const std::function<bool()>& done) {
    QDeadlineTimer guard(std::chrono::seconds(60));
    while (!done() && !guard.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
      h->settle();
    }
    ASSERT_TRUE(done());
  }

  std::unique_ptr<ScreenHarness> h;
  QWidget* host = nullptr;
  LayoutProfile profile;
  SubscriptionFlowPlatform platform;
  std::optional<PickedImage> nextPick;
  std::vector<QCoro::Task<>> tasks;
  QTemporaryDir dir;
};

TEST_P(SheetShots, AddFlow) {
  tasks.push_back(showAddSubscription(host, *h->controller, profile, platform));
  shot(QStringLiteral("add_choice"));
  closeAll();

  // An import sheet opens straight away, without the add-choice step.
  tasks.push_back(showImportSubscription(host, *h->controller, profile, nullptr, std::nullopt, platform));
  h->settle();
  // Text that is not a link is saved first, so the editor shows its own field error before any
  // engine call.
  open<SubscriptionEditor>()->urlField()->setPlainText(QStringLiteral("not a link"));
  open<SubscriptionEditor>()->saveButton()->click();
  shot(QStringLiteral("import_field_error"));
  // Only the next `addSubscription` call fails, with the duplicate code. The valid link saved
  // below therefore shows the engine's error rather than a field error.
  h->engine.failNext(QStringLiteral("addSubscription"),
                     MovaroFailure(FailureCode::duplicateSubscription, QStringLiteral("这份订阅已经添加")));
  open<SubscriptionEditor>()->urlField()->setPlainText(QStringLiteral("https://sub.example.com/s?token=1"));
  open<SubscriptionEditor>()->saveButton()->click();
  shot(QStringLiteral("import_duplicate_error"));
  closeAll();

  auto* qr = new QrContent(profile, platform, host);
  // The widget is detached from `host` before it is handed to the sheet.
  qr->setParent(nullptr);
  // The coroutine lambda captures nothing and takes its inputs as parameters. Parameters are
  // copied into the coroutine frame, so they stay valid after this statement ends, which lambda
  // captures would not.
  tasks.push_back([](QWidget* host, QrContent* qr, LayoutProfile profile) -> QCoro::Task<> {
    auto task = showMovaroSheet<QString>(host, qr, profile, QStringLiteral("QR"));
    co_await std::move(task);
  }(host, qr, profile));
  shot(QStringLiteral("qr_idle"));
  qr->dropZone()->setHovered(true);
  shot(QStringLiteral("qr_hovered"));
  qr->dropZone()->setHovered(false);
  // A QR code holding plain text rather than a link. The busy shot is taken before decoding
  // finishes, and the error shot after it.
  qr->decode(test_support::encoded(test_support::qrCanvas(QStringLiteral("hello"), 300, 300, 200)));
  shot(QStringLiteral("qr_busy"));
  waitFor([&] { return !qr->isBusy(); });
  shot(QStringLiteral("qr_error"));
  qr->decode(test_support::encoded(
      test_support::qrCanvas(QStringLiteral("https://sub.example.com:8443/api/v1/client?token=abc123"), 300, 300, 200)));
  waitFor([&] { return !qr->isBusy(); });
  EXPECT_TRUE(qr->recognisedLink().has_value());
  shot(QStringLiteral("qr_recognised"));
  qr->linkPreview()->selectAll();
  shot(QStringLiteral("qr_recognised_selected"));
}

TEST_P(SheetShots, DetailAndRules) {
  EngineState state;
  SubscriptionView view = test::subscriptionView(0, 12);
  view.usedGb = 42.5;
  view.totalGb = 200;
  view.error = QStringLiteral("这份订阅已被移除");
  state.subscriptions = {view};
  state.rules = {UserRule{QStringLiteral("r1"), QStringLiteral("example.com"), UserRuleAction::direct},
                 UserRule{QStringLiteral("r2"), QStringLiteral("*.example.org"), UserRuleAction::proxy}};
  h->engine.setState(state);
  h->settle();
  tasks.push_back(showSubscriptionDetail(host, *h->controller, profile, h->controller->subscriptions().first(), platform));
  shot(QStringLiteral("detail"));
  open<SubscriptionDetail>()->frequencyRow()->tap();
  shot(QStringLiteral("detail_frequency"));
  // The frequency picker is the newest sheet, so dismissing the last one returns to the detail
  // sheet.
  h->window.findChildren<MovaroSheet*>().last()->dismiss();
  h->settle();
  open<SubscriptionDetail>()->removeRow()->tap();
  shot(QStringLiteral("detail_remove"));
  closeAll();

  tasks.push_back(showRulesSheet(host, *h->controller, profile));
  shot(QStringLiteral("rules_default"));
  // Switching the rule source to custom and republishing redraws the open rules sheet in place.
  state.preferences.ruleSource = UserRuleSource::custom;
  h->engine.setState(state);
  shot(QStringLiteral("rules_custom"));
  open<RulesContent>()->addRow()->tap();
  h->settle();
  // Saving an empty new rule produces the editor's error state.
  open<RuleEditor>()->saveButton()->click();
  shot(QStringLiteral("rule_editor_error"));
}

// The name generator drops the leading underscore of the suffix, so `_wide_dark_en` names the case
// `wide_dark_en`.
INSTANTIATE_TEST_SUITE_P(Looks, SheetShots,
                         ::testing::Values(Look{"_wide_light_en", 1040, false, AppLanguage::english},
                                           Look{"_wide_dark_en", 1040, true, AppLanguage::english},
                                           Look{"_wide_light_zh", 1040, false, AppLanguage::simplifiedChinese},
                                           Look{"_narrow_light_en", 420, false, AppLanguage::english}),
                         [](const auto& info) { return std::string(info.param.suffix + 1); });

}  // namespace
}  // namespace movaro
