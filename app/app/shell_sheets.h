#pragma once

#include <functional>

#include <QWidget>

#include "models/movaro_models.h"
#include "ui/layout_profile.h"

namespace movaro {

class AboutVersionLine;
class MovaroController;
class Scheduler;
class MovaroRow;
class MovaroSheet;
class MovaroText;
struct StoredStateNotice;

// The about sheet's content: logo, name, tagline, version line and core version.
class AboutContent : public QWidget {
  Q_OBJECT

 public:
  AboutContent(MovaroController& controller, LayoutProfile profile, std::function<void()> openDiagnostics,
               QWidget* parent = nullptr);
  MovaroText* nameLine() const { return name_; }
  MovaroText* taglineLine() const { return tagline_; }
  AboutVersionLine* versionLine() const { return version_; }
  MovaroText* kernelLine() const { return kernel_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void retranslate();

  MovaroController& controller_;
  MovaroText* name_;
  MovaroText* tagline_;
  AboutVersionLine* version_;
  MovaroText* kernel_;
};

// The menu-bar sheet's rows: connect or disconnect, open the app, subscriptions, settings.
class MenuBarContent : public QWidget {
  Q_OBJECT

 public:
  MenuBarContent(MovaroController& controller, std::function<void(MovaroPage)> navigate,
                 QWidget* parent = nullptr);
  QList<MovaroRow*> rows() const { return rows_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void retranslate();

  MovaroController& controller_;
  bool connected_;
  QList<MovaroRow*> rows_;
};

// Each opens its sheet over the window of `context` and returns it; the sheet's result
// completes when it closes.
MovaroSheet* showMenuBarSheet(QWidget* context, MovaroController& controller, const LayoutProfile& profile,
                              std::function<void(MovaroPage)> navigate);
MovaroSheet* showAboutSheet(QWidget* context, MovaroController& controller, const LayoutProfile& profile,
                            std::function<void()> openDiagnostics);
MovaroSheet* showDiagnosticLogSheet(QWidget* context, MovaroController& controller,
                                    const LayoutProfile& profile);
// The two notices open by themselves: with `unprompted`, the clock they measure the keyboard's
// rest by (MovaroSheetOptions::unprompted).
// `message` is the controller's untranslated sentence.
MovaroSheet* showLinkErrorSheet(QWidget* context, const LayoutProfile& profile, const QString& message,
                                Scheduler* unprompted = nullptr);
// Tells that the saved subscriptions and rules were not read at start, and where the file is.
MovaroSheet* showStoredStateSheet(QWidget* context, const LayoutProfile& profile, const StoredStateNotice& notice,
                                  Scheduler* unprompted = nullptr);

}  // namespace movaro
