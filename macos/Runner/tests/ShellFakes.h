/*
 * Recording implementations of the status item, menu bar helper, process activity and workspace,
 * for menu-bar tests on virtual time. Each keeps what it was asked in public fields. The helper
 * keeps its callbacks unanswered until a test calls them. The status item runs its stored menu
 * refresh only when a test opens it.
 */
#pragma once

// Recording stand-ins of the status item's surroundings, for tests on virtual time.
#include <functional>
#include <map>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>

#include "MenuBarController.h"
#include "ProcessActivity.h"
#include "StatusItem.h"
#include "Workspace.h"

namespace movaro::runner::test {

class RecordingStatusItem final : public StatusItem {
 public:
  // Reports an image only after setImage has run at least once; the icon itself is not kept.
  bool hasImage() const override { return image; }
  void setImage(const QIcon&) override { image = true; }
  void setTitle(const QString& t) override { title = t; }
  void setImageDescription(const QString& d) override {
    description = d;
    ++descriptionSets;
  }
  void setToolTip(const QString& t) override {
    toolTip = t;
    ++toolTipSets;
  }
  // Records a look only when it differs from the last one, so repeated values collapse; e.g. true,
  // true, false records [true, false].
  void setDisabledLook(bool d) override {
    if (looks.isEmpty() || looks.back() != d) looks << d;
  }
  void setMenuItems(QList<StatusMenuItem> i) override { items = std::move(i); }
  void setMenuNeedsUpdate(std::function<void()> f) override { needsUpdate = std::move(f); }

  // Dimmed means the latest recorded look is disabled; with no looks recorded yet it is false.
  bool dimmed() const { return !looks.isEmpty() && looks.back(); }
  // Opens the menu as the user would and gives its items.
  const QList<StatusMenuItem>& open() {
    if (needsUpdate) needsUpdate();
    return items;
  }
  // The first item after a refresh is taken as the connect toggle.
  const StatusMenuItem& toggle() { return open().at(0); }

  bool image = false;
  QString title;
  QString description;
  QString toolTip;
  int descriptionSets = 0;
  int toolTipSets = 0;
  QList<bool> looks;  // changes of the disabled look, in order
  QList<StatusMenuItem> items;
  std::function<void()> needsUpdate;
};

class FakeMenuBarHelper final : public MenuBarHelper {
 public:
  void status(std::function<void(HelperState)> c) override { statusCalls.push_back(std::move(c)); }
  void stopNow(std::function<void(bool)> c) override { stopCalls.push_back(std::move(c)); }

  std::vector<std::function<void(HelperState)>> statusCalls;
  std::vector<std::function<void(bool)>> stopCalls;
};

class FakeActivity final : public ProcessActivity {
 public:
  // Hands out tokens 1, 2, 3 in turn and keeps each reason until end; begun counts every begin,
  // including ones already ended.
  std::optional<Token> begin(Options, const QString& reason) override {
    held[next] = reason;
    ++begun;
    return next++;
  }
  void end(Token token) override { held.erase(token); }

  std::map<Token, QString> held;
  int begun = 0;
  Token next = 1;
};

class FakeWorkspace final : public Workspace {
 public:
  void revealFile(const QString& path) override { revealed << path; }
  // Records every URL, then reports success as accept says, so a test can make opening fail.
  bool openUrl(const QString& url) override {
    opened << url;
    return accept;
  }
  QStringList revealed;
  QStringList opened;
  bool accept = true;
};

}  // namespace movaro::runner::test
