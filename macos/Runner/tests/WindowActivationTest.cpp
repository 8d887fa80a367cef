#include <gtest/gtest.h>

#include <QDialog>

#include "MainWindow.h"
#include "WindowActivation.h"

namespace movaro::runner {
namespace {

// A recording stand-in of the application's windows.
class RecordingWindows final : public AppWindows {
 public:
  explicit RecordingWindows(QList<Window> windows) : windows_(std::move(windows)) {}
  void activateApplication() override { calls.append(QStringLiteral("activate")); }
  QList<Window> windows() override { return windows_; }
  void restore(int id) override { calls.append(QStringLiteral("restore %1").arg(id)); }
  void makeKeyAndOrderFront(int id) override { calls.append(QStringLiteral("front %1").arg(id)); }
  QStringList calls;

 private:
  QList<Window> windows_;
};

// In every case the application is activated first. A window whose last flag is set is restored
// before it is brought forward. Windows whose second flag is clear are never touched.
TEST(MainWindowActivation, ChoosesTheMainWindowThenAnyWindowThatCanBeMain) {
  using W = AppWindows::Window;
  struct Case {
    const char* name;
    QList<W> windows;
    QStringList calls;
  };
  const std::vector<Case> cases{
      {"a minimised main window is restored and brought forward", {W{7, true, true, true}},
       {"activate", "restore 7", "front 7"}},
      {"no window at all: only the application is activated", {}, {"activate"}},
      {"the main window behind a panel is chosen over it", {W{1, false, true, false}, W{2, true, true, false}},
       {"activate", "front 2"}},
      {"without a main window the first window that can be main", {W{1, false, false, false}, W{2, false, true, true},
                                                                   W{3, false, true, false}},
       {"activate", "restore 2", "front 2"}},
      {"windows that cannot be main are left alone", {W{1, false, false, false}}, {"activate"}},
  };
  // A fresh recorder per case keeps the calls of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindows windows(c.windows);
    showMainWindow(windows);
    EXPECT_EQ(windows.calls, c.calls);
  }
}

// A panel is shown next to the minimised main window; the expectations check that only the main
// window changes and that the panel is not minimised by the activation.
TEST(MainWindowActivation, QtWindowsComeBackFromMinimisedAndHidden) {
  MainWindow window;
  QDialog panel;
  panel.show();
  window.showMinimized();
  QtAppWindows windows;
  showMainWindow(windows);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  EXPECT_FALSE(panel.isMinimized());

  // Closing the main window only hides it; the activation brings it back.
  window.close();
  // The activation must also show a window that close left hidden, not only one that was
  // minimised.
  ASSERT_FALSE(window.isVisible());
  showMainWindow(windows);
  EXPECT_TRUE(window.isVisible());
}

// With no MainWindow present, the shown and then minimised dialog is the one unminimised, while
// the never-shown dialog stays hidden.
TEST(MainWindowActivation, QtWindowsWithoutAMainWindowTakeAVisibleDialog) {
  QDialog hidden;
  QDialog shown;
  shown.show();
  shown.showMinimized();
  QtAppWindows windows;
  showMainWindow(windows);
  EXPECT_FALSE(shown.isMinimized());
  EXPECT_FALSE(hidden.isVisible());
}

}  // namespace
}  // namespace movaro::runner
