#pragma once

#include <memory>

#include <QWidget>

#include "core/async/fake_scheduler.h"
#include "core/model/app_language.h"
#include "fake_movaro_engine.h"
#include "fake_update_center.h"
#include "state/app_lifecycle.h"
#include "state/movaro_controller.h"
#include "ui/system_accessibility.h"

namespace movaro::test {

// A window with a theme, a language and an environment whose animations run on the harness's
// FakeScheduler, over a FakeMovaroEngine, a FakeUpdateCenter and a controller. Put the screen under `window`.
class ScreenHarness {
 public:
  explicit ScreenHarness(EngineState initial = {}, AppLanguage language = AppLanguage::english, bool dark = false);
  ~ScreenHarness();

  void setLanguage(AppLanguage language);
  void setDark(bool dark);
  // Delivers posted events (the coalesced rebuilds, deferred deletions) and runs animations
  // to their end on virtual time.
  void settle();

  FakeScheduler scheduler;
  FixedAppLifecycle lifecycle;
  FakeMovaroEngine engine;
  FakeUpdateCenter updates;
  SystemAccessibility accessibility;
  QWidget window;
  std::unique_ptr<MovaroController> controller;

 private:
  AppLanguage language_;
  bool dark_;
  void applyTheme();
};

}  // namespace movaro::test
