#pragma once

#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QSize>

#include "app/movaro_app.h"
#include "app/movaro_shell.h"
#include "app/window_lifecycle.h"
#include "core/async/fake_scheduler.h"
#include "fake_movaro_engine.h"
#include "fake_system_appearance.h"
#include "fake_update_center.h"
#include "fake_window_control.h"
#include "state/movaro_controller.h"
#include "ui/movaro_sheet.h"

namespace movaro::test {

// The whole interface over the screen fakes: a scripted engine and update centre, a scripted
// window, a settable system appearance, all on virtual time. `launch` builds MovaroApp as the
// top-level widget; nothing moves the virtual clock unless the test says so.
struct ShellRig {
  explicit ShellRig(EngineState initial = {}) : engine(std::move(initial)) {
    controller = std::make_unique<MovaroController>(engine, &updates, scheduler, lifecycle);
  }
  ~ShellRig() {
    app.reset();
    flush();
    controller.reset();
  }

  // Shows and focuses the window (as start-up does), then builds the interface.
  void launch(QSize size = {1040, 840}, bool showWindow = true) {
    if (showWindow) {
      window.show();
      window.focus();
    }
    app = std::make_unique<MovaroApp>(*controller, window, lifecycle, appearance, scheduler);
    app->resize(size);
    app->show();
    flush();
  }
  MovaroShell& shell() const { return *app->shell(); }

  // Delivers posted events (queued steps, finished sheets, deferred deletions) without moving
  // the virtual clock.
  static void flush() {
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QApplication::processEvents();
    }
  }
  // Moves the virtual clock, then flushes.
  void advance(std::chrono::milliseconds by) {
    scheduler.advance(by);
    flush();
  }
  void resize(int width, int height = 840) {
    app->resize(width, height);
    flush();
  }

  QList<MovaroSheet*> openSheets() const {
    QList<MovaroSheet*> out;
    for (MovaroSheet* sheet : app->window()->findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) out << sheet;
    }
    return out;
  }
  MovaroSheet* topSheet() const {
    const QList<MovaroSheet*> sheets = openSheets();
    return sheets.isEmpty() ? nullptr : sheets.last();
  }
  void setState(const EngineState& state) {
    engine.setState(state);
    flush();
  }

  FakeScheduler scheduler;
  FakeMovaroEngine engine;
  FakeUpdateCenter updates;
  FakeWindowControl window;
  WindowLifecycle lifecycle{window};
  FakeSystemAppearance appearance;
  std::unique_ptr<MovaroController> controller;
  std::unique_ptr<MovaroApp> app;
};

// An update centre state that asks for the prompt: version 0.3.0, build 30, 20 MB.
inline UpdateState::Fields prompted() {
  UpdateState::Fields f;
  f.phase = UpdatePhase::available;
  UpdateOffer offer;
  offer.release.version = QStringLiteral("0.3.0");
  offer.release.build = 30;
  offer.release.size = 20 * 1048576;
  f.offer = offer;
  f.prompt = UpdatePrompt::available;
  return f;
}

}  // namespace movaro::test
