// The ui-walk: every control a user can reach in the real window, found at run time through the
// accessibility tree and the main menu, activated one after another in the development sandbox;
// after each the application must still be sound. sandbox_e2e_test.sh sets the sandbox up and runs
// one of these tests inside it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <ranges>
#include <set>

#include "AppDelegate.h"
#include "MainWindow.h"
#include "MenuBarController.h"
#include "Startup.h"
#include "app/desktop_title_bar.h"
#include "app/diagnostic_log_view.h"
#include "app/movaro_app.h"
#include "app/movaro_shell.h"
#include "app/shell_sheets.h"
#include "app/shell_sidebar.h"
#include "core/model/app_language.h"
#include "core/runtime/connection_timings.h"
#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/home_page.h"
#include "pages/rules_sheet.h"
#include "pages/settings_page.h"
#include "pages/subscription_flow.h"
#include "pages/subscriptions_page.h"
#include "pages/update_sheet.h"
#include "test_run.h"
#include "theme/movaro_colors.h"
#include "ui/focus_ring.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/node_group.h"
#include "widget_fit.h"
#include "e2e_wait.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;

void runFor(std::chrono::milliseconds span) {
  QDeadlineTimer until(span);
  while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

// One control the walk found: what it clicks, presses long or triggers.
struct Control {
  enum class Gesture { click, longPress, trigger };
  QString key;    // the same across rebuilds and languages: where it sits, not what it reads
  QString label;  // what it reads now, for the report
  Gesture gesture = Gesture::click;
  QPointer<QWidget> widget;  // takes the gesture; for a row of a list, the list
  QRect area;                // in the widget
  QPointer<QAction> action;  // a main menu item
  bool changesState = false; // walked after the rest of its scene
};

// What the walk leaves out, and why: the one place.
struct SkipRule {
  const char* reason;
  std::function<bool(const Control&)> applies;
};

template <typename T>
T* ancestorOf(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (auto* found = qobject_cast<T*>(w)) return found;
  return nullptr;
}

const QList<SkipRule>& skipRules() {
  static const QList<SkipRule> rules = {
      {"Quit ends the run (the end-to-end test quits through the delegate)",
       [](const Control& c) { return c.action && c.action->property("macAction").toString() == QLatin1String("terminate:"); }},
      {"the window's close button hides the window or quits as the preference says (the end-to-end test "
       "closes the window and brings it back)",
       [](const Control& c) {
         auto* button = qobject_cast<WindowButton*>(c.widget.data());
         return button && button->kind() == WindowButton::Kind::close;
       }},
      {"Update Now installs the offered build and relaunches, which ends this process (the update has its "
       "own end-to-end path)",
       [](const Control& c) {
         auto* body = ancestorOf<UpdateSheetBody>(c.widget.data());
         return body && body->view() == UpdateSheetBody::View::offer && !body->buttons().isEmpty() &&
                body->buttons().front() == c.widget.data();
       }},
      {"rows of a node list after the first three and before the last are the same control over other "
       "data (5,000 of them would take the whole run)",
       [](const Control& c) { return c.key.contains(QStringLiteral("/row-between")); }},
  };
  return rules;
}

const SkipRule* skipOf(const Control& control) {
  for (const SkipRule& rule : skipRules())
    if (rule.applies(control)) return &rule;
  return nullptr;
}

// A busy state and how long it may last: the longest deadline of what it waits for, with room.
struct Busy {
  QString text;
  std::chrono::milliseconds deadline;
  bool statusOnly = false;  // a word that other labels may read too: only where the status shows
};

QList<Busy> busyStates(const l10n::AppLocalizations& texts) {
  const auto connect = std::chrono::duration_cast<std::chrono::milliseconds>(*ConnectionTimings{}.connectDeadline);
  return {
      {texts.qrRecognizing(), 30s},
      {texts.diagExporting(), 30s},
      {texts.commonUpdating(), 90s},
      {texts.aboutUpdateChecking(), 60s},
      {texts.statusConnecting(), connect + 30s, true},
      {texts.coreCheckBusy(), connect + 30s},
  };
}

// Values a text form is filled with: by the form's class and the field's class.
struct FieldValue {
  const char* form;
  const char* field;  // the field's class
  QString invalid;
  std::function<QString()> valid;
};

class UiWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    sandboxRoot = qEnvironmentVariable("MOVARO_DEV_ROOT");
    if (sandboxRoot.isEmpty() || !QFileInfo::exists(sandboxRoot + QStringLiteral("/sandbox.env")))
      GTEST_SKIP() << "runs inside the sandbox only (sandbox_e2e_test.sh)";
    const auto endpoints = QJsonDocument::fromJson(readText(sandboxRoot + QStringLiteral("/demo/endpoints.json")).toUtf8());
    link = endpoints.object().value(QStringLiteral("subscription")).toString();
    largeLink = endpoints.object().value(QStringLiteral("large_subscription")).toString();
    qrImage = sandboxRoot + QStringLiteral("/demo/subscription-qr.png");
    ASSERT_FALSE(link.isEmpty()) << "the demo server wrote no link";
    formLink = link;

    previousHandler = qInstallMessageHandler(&UiWalk::onMessage);
    Startup::Options options;
    options.arguments = {QStringLiteral("movaro")};
    options.executable = sandboxRoot + QStringLiteral("/Applications/Movaro.app/Contents/MacOS/movaro");
    options.exit = [this](int status) { exitStatus = status; };
    startup = std::make_unique<Startup>(std::move(options));
    ASSERT_TRUE(startup->start());
    ASSERT_TRUE(waitUntil([&] { return window().isVisible() && home() && home()->isVisible(); }));
    window().resize(MainWindow::kContentSize);
    walkSize = window().size();
    settle();
  }

  void TearDown() override {
    if (!startup) return;
    report();
    startup.reset();
    qInstallMessageHandler(previousHandler);
  }

  static void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) criticals() << message;
    if (type == QtWarningMsg) warnings() << message;
    if (previousHandler) {
      previousHandler(type, context, message);
    } else {
      std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    }
  }
  static QStringList& criticals() {
    static QStringList list;
    return list;
  }
  static QStringList& warnings() {
    static QStringList list;
    return list;
  }
  static inline QtMessageHandler previousHandler = nullptr;

  MainWindow& window() { return startup->window(); }
  HomePage* home() { return window().findChild<HomePage*>(); }
  MovaroShell* shell() { return window().findChild<MovaroShell*>(); }
  std::unique_ptr<l10n::AppLocalizations> texts() { return l10n::MovaroL10n::l10n(shell()); }

  MovaroSheet* topSheet() {
    const auto sheets = window().findChildren<MovaroSheet*>();
    for (auto it = sheets.rbegin(); it != sheets.rend(); ++it)
      if (!(*it)->isClosed() && (*it)->isVisible()) return *it;
    return nullptr;
  }

  // Waits for what a gesture started: the events it posted (rebuilds on the next turn, queued
  // flushes) handled, then every moving part of the window at rest.
  void settle() {
    const bool still = waitUntil([&] { return nextTurn() && atRest(); }, 10s);
    EXPECT_TRUE(still) << "the window is still moving after 10 s";
  }

  // Runs the event loop until a call posted now has run: what was posted before it ran first;
  // false when it has not run within `bound` (a loop that never comes back).
  static bool nextTurn(std::chrono::milliseconds bound = 5s) {
    auto turned = std::make_shared<bool>(false);
    QTimer::singleShot(0, qApp, [turned] { *turned = true; });
    QDeadlineTimer until(bound);
    while (!*turned && !until.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return *turned;
  }

  // The theme's cross-fade done; switch thumbs, segment decorations, group bodies and card ink
  // where their values put them.
  bool atRest() {
    if (auto* app = window().findChild<MovaroApp*>(); app && app->themeChanging()) return false;
    const auto at = [](double now, double end) { return std::abs(now - end) < 1e-9; };
    for (MovaroSwitch* s : window().findChildren<MovaroSwitch*>())
      if (!at(s->thumbPosition(), s->value() ? 1 : 0)) return false;
    for (MovaroSegmentCell* cell : window().findChildren<MovaroSegmentCell*>())
      if (!at(cell->decoration(), cell->isSelected() ? 1 : 0)) return false;
    for (NodeGroup* group : window().findChildren<NodeGroup*>())
      if (!at(group->openness(), group->isExpanded() ? 1 : 0)) return false;
    for (SubscriptionCard* card : window().findChildren<SubscriptionCard*>())
      if (!at(card->ink(), 0)) return false;
    return true;
  }

  // --- finding the controls ---

  // Where a widget sits under `root`: class and place among its siblings of that class, so that
  // the same control keeps its key through a rebuild and in every language.
  static QString placeOf(QWidget* widget, QWidget* root) {
    QStringList parts;
    for (QWidget* w = widget; w && w != root; w = w->parentWidget()) {
      QWidget* parent = w->parentWidget();
      int index = 0;
      if (parent) {
        for (QObject* sibling : parent->children()) {
          if (sibling == w) break;
          if (sibling->isWidgetType() && sibling->metaObject() == w->metaObject()) ++index;
        }
      }
      const QString name = w->objectName().isEmpty() || w->objectName().startsWith(QStringLiteral("qt_"))
                               ? QString::fromLatin1(w->metaObject()->className()) + u':' + QString::number(index)
                               : w->objectName();
      parts.prepend(name);
    }
    return parts.join(u'/');
  }

  bool changesState(QWidget* widget) {
    // A sheet's own close button ends its scene: walked after the rest of the sheet.
    if (auto* sheet = ancestorOf<MovaroSheet>(widget); sheet && sheet->closeButton() == widget) return true;
    // Destructive controls (removals) wear the danger colour.
    const QColor danger = MovaroColors::of(widget).danger;
    if (auto* button = qobject_cast<MovaroButton*>(widget);
        button && (button->backgroundColor() == danger || button->foregroundColor() == danger))
      return true;
    if (auto* row = qobject_cast<MovaroRow*>(widget); row && row->titleText()->resolvedStyle().color == danger) return true;
    if (home() && widget == home()->connectionSwitch()) return true;
    // Collapsing a group hides its rows: walked after them.
    if (qobject_cast<NodeGroupHeader*>(widget)) return true;
    if (auto* menu = ancestorOf<MenuBarContent>(widget); menu && !menu->rows().isEmpty() && menu->rows().front() == widget)
      return true;
    return false;
  }

  void collect(QAccessibleInterface* iface, QWidget* root, QList<Control>& out) {
    if (!iface || !iface->isValid() || iface->state().invisible) return;
    auto* widget = qobject_cast<QWidget*>(iface->object());
    if (widget) {
      if (!widget->isVisible() || qobject_cast<QMenuBar*>(widget)) return;
      if (widget != root && qobject_cast<MovaroSheet*>(widget)) return;  // sheets are scenes of their own
    }
    if (widget && widget->isEnabled()) {
      if (QAccessibleActionInterface* actions = iface->actionInterface()) {
        const QStringList names = actions->actionNames();
        const QString key = placeOf(widget, root);
        if (names.contains(QAccessibleActionInterface::pressAction()) ||
            names.contains(QAccessibleActionInterface::toggleAction()))
          out.append({key, iface->text(QAccessible::Name), Control::Gesture::click, widget, widget->rect(), nullptr,
                      changesState(widget)});
        if (names.contains(QStringLiteral("Long press")))
          out.append({key + QStringLiteral("/long"), iface->text(QAccessible::Name), Control::Gesture::longPress, widget,
                      widget->rect(), nullptr, false});
      }
      if (auto* list = qobject_cast<NodeList*>(widget)) {
        const int count = static_cast<int>(list->rows().size());
        const QString place = placeOf(list, root);
        for (int row = 0; row < count; ++row) {
          const bool between = row >= 3 && row < count - 1;
          out.append({place + (between ? QStringLiteral("/row-between/") : QStringLiteral("/row/")) +
                          list->rows().at(row).key,
                      list->rows().at(row).title, Control::Gesture::click, list, list->rowRect(row), nullptr, false});
        }
        return;
      }
    }
    for (int i = 0; i < iface->childCount(); ++i) collect(iface->child(i), root, out);
  }

  // The menu items a user can choose now, submenus included.
  void collectMenu(const QList<QAction*>& actions, const QString& path, QList<Control>& out) {
    for (QAction* action : actions) {
      if (action->isSeparator() || !action->isEnabled()) continue;
      const QString key = path + u'/' + action->property("macAction").toString() + u'.' +
                          action->property("macTag").toString();
      if (QMenu* submenu = action->menu()) {
        collectMenu(submenu->actions(), path + u'/' + QString::number(actions.indexOf(action)), out);
        continue;
      }
      // Inside a form only the edit items act differently.
      static const QStringList editItems = {QStringLiteral("undo:"),  QStringLiteral("redo:"),
                                            QStringLiteral("cut:"),   QStringLiteral("copy:"),
                                            QStringLiteral("paste:"), QStringLiteral("pasteAsPlainText:"),
                                            QStringLiteral("delete:"), QStringLiteral("selectAll:")};
      if (path.startsWith(QStringLiteral("menu-editing")) && !editItems.contains(action->property("macAction").toString()))
        continue;
      Control control;
      control.key = key;
      control.label = action->text();
      control.gesture = Control::Gesture::trigger;
      control.action = action;
      out.append(control);
    }
  }

  QList<Control> discover(QWidget* root, bool withMenu) {
    QList<Control> out;
    collect(QAccessible::queryAccessibleInterface(root), root, out);
    if (withMenu) {
      // The edit items act on what has focus: once with nothing editable, once inside a form.
      const bool editing = qobject_cast<MovaroSheet*>(root) != nullptr;
      collectMenu(window().QMainWindow::menuBar()->actions(), editing ? QStringLiteral("menu-editing") : QStringLiteral("menu"),
                  out);
    }
    std::stable_sort(out.begin(), out.end(), [](const Control& a, const Control& b) { return a.changesState < b.changesState; });
    return out;
  }

  // --- activating one ---

  void bringIntoView(QWidget* widget, const QRect& area) {
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(w); scroll && scroll->widget()) {
        const QPoint at = widget->mapTo(scroll->widget(), area.center());
        scroll->ensureVisible(at.x(), at.y(), area.width() / 2 + 8, area.height() / 2 + 8);
      }
    }
  }

  // Answers the system's dialogs while a gesture runs: a file dialog first with the QR image, then
  // with Cancel; any other modal dialog first accepted, then refused.
  struct DialogAnswers {
    QTimer timer;
    int answer = 0;
    bool seen = false;
    QString file;
  };

  void perform(const Control& control, int answer) {
    DialogAnswers dialogs;
    dialogs.answer = answer;
    dialogs.file = qrImage;
    // Returns whether it found a dialog to answer.
    const auto answerOpenDialogs = [&dialogs] {
      bool answered = false;
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(top);
        if (!dialog || !dialog->isVisible()) continue;
        dialogs.seen = answered = true;
        std::printf("walk: answering %s (%d)\n", dialog->metaObject()->className(), dialogs.answer);
        if (auto* files = qobject_cast<QFileDialog*>(dialog); files && dialogs.answer == 0) {
          // As a person does: the path typed into the file name field (selectFile leaves a
          // field that has the focus alone).
          if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(dialogs.file);
          else
            files->selectFile(dialogs.file);
          dialog->accept();
        } else if (dialogs.answer == 0) {
          dialog->accept();
        } else {
          dialog->reject();
        }
      }
      return answered;
    };
    // The timer answers dialogs that run their own event loop inside the gesture.
    QObject::connect(&dialogs.timer, &QTimer::timeout, answerOpenDialogs);
    dialogs.timer.start(100);
    switch (control.gesture) {
      case Control::Gesture::trigger:
        control.action->trigger();
        break;
      case Control::Gesture::click:
        bringIntoView(control.widget, control.area);
        QTest::mouseClick(control.widget, Qt::LeftButton, Qt::NoModifier, control.area.center());
        break;
      case Control::Gesture::longPress:
        bringIntoView(control.widget, control.area);
        QTest::mousePress(control.widget, Qt::LeftButton, Qt::NoModifier, control.area.center());
        runFor(std::chrono::milliseconds(AboutVersionLine::kLongPressMs + 300));
        if (control.widget) QTest::mouseRelease(control.widget, Qt::LeftButton, Qt::NoModifier, control.area.center());
        break;
    }
    settle();
    // A dialog the gesture opened is answered before the step is judged, and what its answer
    // started settles too.
    for (int round = 0; round < 5 && answerOpenDialogs(); ++round) settle();
    lastDialogSeen = dialogs.seen;
    dialogs.timer.stop();
  }

  // --- is the application still sound ---

  QString appLogPath() {
    if (!appLog.isEmpty()) return appLog;
    QDirIterator it(sandboxRoot + QStringLiteral("/home"), {QStringLiteral("app.log")}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext()) appLog = it.next();
    return appLog;
  }

  QStringList newErrorLines() {
    const QStringList lines = readText(appLogPath()).split(u'\n');
    QStringList out;
    if (lines.size() < appLogLinesSeen) appLogLinesSeen = 0;  // rotated for a new connection
    for (qsizetype i = appLogLinesSeen; i < lines.size(); ++i)
      if (lines.at(i).contains(QStringLiteral(" [ERROR] "))) out << lines.at(i);
    appLogLinesSeen = static_cast<int>(lines.size());
    return out;
  }

  QStringList busyShown() {
    QStringList out;
    const auto l10n = texts();
    for (MovaroText* text : window().findChildren<MovaroText*>()) {
      if (!text->isVisible()) continue;
      const bool status = ancestorOf<HomeStatusLine>(text) || ancestorOf<SidebarStatus>(text);
      for (const Busy& busy : busyStates(*l10n))
        if (!busy.text.isEmpty() && text->text().startsWith(busy.text) && (status || !busy.statusOnly)) out << busy.text;
    }
    return out;
  }

  std::chrono::milliseconds busyDeadline() {
    std::chrono::milliseconds longest{0};
    const auto l10n = texts();
    const QStringList shown = busyShown();
    for (const Busy& busy : busyStates(*l10n))
      if (shown.contains(busy.text)) longest = std::max(longest, busy.deadline);
    return longest;
  }

  void expectSound(const QString& step, bool errorsOnPurpose) {
    SCOPED_TRACE(step.toStdString());
    if (const auto deadline = busyDeadline(); deadline.count() > 0) {
      EXPECT_TRUE(waitUntil([&] { return busyShown().isEmpty(); }, deadline))
          << "busy past its deadline: " << busyShown().join(u", ").toStdString();
    }
    bool answered = false;
    QTimer::singleShot(0, [&] { answered = true; });
    EXPECT_TRUE(waitUntil([&] { return answered; }, 5s)) << "the window does not answer";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a modal window stays open";
    EXPECT_TRUE(window().isVisible()) << "the window went away";
    EXPECT_FALSE(exitStatus.has_value()) << "the application ended";
    const QStringList errors = newErrorLines();
    if (!errorsOnPurpose) {
      EXPECT_TRUE(errors.isEmpty()) << "logged at error level:\n" << errors.join(u'\n').toStdString();
    }
    EXPECT_TRUE(criticals().isEmpty()) << criticals().join(u'\n').toStdString();
    criticals().clear();
  }

  // --- the walk ---

  // Fills the form's fields with the pass's values; false when the sheet holds no form.
  bool fill(MovaroSheet* sheet, const QString& pass) {
    if (!sheet || !sheet->content()) return false;
    QList<QWidget*> fields;
    for (QWidget* w : sheet->content()->findChildren<QWidget*>()) {
      if (!w->isVisible() || !w->isEnabled()) continue;
      if (auto* line = qobject_cast<QLineEdit*>(w); line && !line->isReadOnly()) fields << w;
      if (auto* text = qobject_cast<QPlainTextEdit*>(w); text && !text->isReadOnly()) fields << w;
    }
    firstField = fields.value(0);
    if (fields.isEmpty() || pass.isEmpty()) return !fields.isEmpty();
    const QString form = QString::fromLatin1(sheet->content()->metaObject()->className());
    for (int i = 0; i < fields.size(); ++i) {
      QString wanted = pass == QLatin1String("invalid") ? QStringLiteral("::not valid::") : QStringLiteral("walk");
      for (const FieldValue& value : fieldValues())
        if (form.contains(QLatin1String(value.form)) && fields.at(i)->inherits(value.field))
          wanted = pass == QLatin1String("invalid") ? value.invalid : value.valid();
      QWidget* field = fields.at(i);
      const QString now = qobject_cast<QLineEdit*>(field) ? static_cast<QLineEdit*>(field)->text()
                                                          : static_cast<QPlainTextEdit*>(field)->toPlainText();
      if (now == wanted) continue;
      QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
      field->setFocus(Qt::MouseFocusReason);
      QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(field, Qt::Key_Backspace);
      typeText(field, wanted);
    }
    return true;
  }

  // Typed key by key; other scripts come as an input method commits them.
  static void typeText(QWidget* field, const QString& text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
    if (ascii) {
      QTest::keyClicks(field, text);
      return;
    }
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(field, &commit);
  }

  QList<FieldValue> fieldValues() {
    return {
        {"SubscriptionEditor", "QPlainTextEdit", QStringLiteral("not a link"), [this] { return formLink; }},
        {"SubscriptionEditor", "QLineEdit", QString(200, u'名'), [] { return QStringLiteral("Walk"); }},
        {"RuleEditor", "QLineEdit", QStringLiteral("not a domain!"), [] { return QStringLiteral("walk.example.com"); }},
    };
  }

  struct Scene {
    QString key;
    std::function<QWidget*()> root;  // none once the scene went away
    QPointer<MovaroSheet> sheet;
    QString pass;                    // the form's values: "invalid", "valid" or none
    std::function<void()> restore;   // after each step
    QString report;                  // the name the count is reported under
  };

  // Walks the scene's controls not walked yet; false when the scene went away first.
  bool walkScene(const Scene& scene, int depth) {
    for (int guard = 0; guard < 300; ++guard) {
      QWidget* root = scene.root();
      if (!root) return false;
      // A sheet that opened by itself (an offer, a prompt) is walked as a scene of its own.
      if (MovaroSheet* top = topSheet(); top && top != scene.sheet && depth < 5) {
        walkSheet(scene.key + QStringLiteral(">auto:") + classOf(top), {}, depth + 1);
        continue;
      }
      if (scene.sheet) fill(scene.sheet, scene.pass);
      const QList<Control> controls = discover(root, !scene.sheet || fill(scene.sheet, QString()));
      const Control* next = nullptr;
      // The shell around the pages (title bar, sidebar, main menu) is one scene, walked once.
      const auto sceneOf = [&](const Control& control) {
        const bool inPage = control.widget && shell() && shell()->page() && shell()->page()->isAncestorOf(control.widget);
        if (scene.sheet || inPage) return scene.key;
        return QStringLiteral("shell") + (walkSize.width() < MovaroShell::kWideWidth ? QStringLiteral(" (narrowest)") : QString());
      };
      for (const Control& control : controls) {
        const QString key = sceneOf(control) + u'|' + control.key;
        if (walked.contains(key)) continue;
        if (const SkipRule* skip = skipOf(control)) {
          walked.insert(key);
          skipped[QString::fromLatin1(skip->reason)] += 1;
          continue;
        }
        next = &control;
        break;
      }
      if (!next) return true;
      const Control control = *next;
      const QString key = sceneOf(control) + u'|' + control.key;
      const QString report = sceneOf(control) == scene.key ? scene.report : sceneOf(control);
      const int answer = dialogAnswers[key]++;
      const QString step = report + QStringLiteral(": ") + control.label + QStringLiteral(" [") + control.key + u']';
      std::printf("walk %s\n", step.toStdString().c_str());
      std::fflush(stdout);
      reached[report].insert(control.key);
      const QPointer<MovaroSheet> before = topSheet();
      if (control.action && scene.sheet && firstField) firstField->setFocus(Qt::OtherFocusReason);
      perform(control, answer);
      // A dialog asks twice: answered yes (or with a file) now, no (or Cancel) next time.
      if (!lastDialogSeen || answer >= 1) walked.insert(key);
      expectSound(step, scene.pass == QLatin1String("invalid"));
      if (HasFatalFailure()) return true;
      MovaroSheet* after = topSheet();
      if (after && after != before && after != scene.sheet && depth < 5) {
        const QString childKey = sceneOf(control) + u'>' + control.key;
        const std::function<bool()> reopen = [this, scene, control] {
          QWidget* r = scene.root();
          if (!r) return false;
          for (const Control& again : discover(r, true)) {
            if (again.key != control.key) continue;
            const QPointer<MovaroSheet> was = topSheet();
            perform(again, 0);
            if (waitUntil([&] { return topSheet() != nullptr && topSheet() != was; }, 10s)) return true;
            ADD_FAILURE() << control.key.toStdString() << " did not open its sheet again";
            return false;
          }
          std::printf("walk: %s is gone, its sheet is not opened again\n", control.key.toStdString().c_str());
          return false;
        };
        walkSheet(childKey, reopen, depth + 1);
      }
      closeSheetsAbove(scene.sheet);
      if (scene.restore) scene.restore();
    }
    ADD_FAILURE() << "the walk of " << scene.key.toStdString() << " did not end";
    return true;
  }

  static QString classOf(MovaroSheet* sheet) {
    QWidget* content = sheet ? sheet->content() : nullptr;
    QString name = content ? QString::fromLatin1(content->metaObject()->className()) : QStringLiteral("sheet");
    return name.remove(QStringLiteral("movaro::"));
  }

  // The sheet on top: walked with each pass of its form, opened again while some of its
  // controls are left and it closed.
  void walkSheet(const QString& key, const std::function<bool()>& reopen, int depth) {
    QPointer<MovaroSheet> current = topSheet();
    if (!current) return;
    const bool form = fill(current, QString());
    const QStringList passes = form ? QStringList{QStringLiteral("invalid"), QStringLiteral("valid")} : QStringList{QString()};
    const auto openAgain = [&] {
      if (!reopen || !reopen()) return false;
      current = topSheet();
      return true;
    };
    for (const QString& pass : passes) {
      if ((!current || current->isClosed()) && !openAgain()) return;
      for (int attempt = 0; attempt < 12; ++attempt) {
        QPointer<MovaroSheet> open = current;
        Scene scene;
        scene.key = key + (pass.isEmpty() ? QString() : u'#' + pass);
        scene.sheet = open;
        scene.pass = pass;
        scene.report = QStringLiteral("sheet ") + classOf(open);
        scene.root = [this, open]() -> QWidget* { return open && !open->isClosed() && topSheet() == open ? open.data() : nullptr; };
        if (walkScene(scene, depth) || HasFatalFailure()) break;
        if (!openAgain()) break;
      }
      if (HasFatalFailure()) return;
    }
    if (current && !current->isClosed()) closeSheetsAbove(nullptr, current);
  }

  // Dismisses every open sheet above `keep` (all of them when it is none), or only `only`.
  void closeSheetsAbove(MovaroSheet* keep, MovaroSheet* only = nullptr) {
    for (int guard = 0; guard < 10; ++guard) {
      MovaroSheet* top = topSheet();
      if (!top || top == keep) return;
      if (only && top != only) return;
      QPointer<MovaroSheet> closing = top;
      top->dismiss();
      waitUntil([&] { return !closing || closing->isClosed(); }, 5s);
      settle();
      if (only) return;
    }
  }

  SidebarButton* navButton(MovaroPage page) {
    const QString name = QStringLiteral("nav-") + toName(page);
    return window().findChild<SidebarButton*>(name);
  }

  QString pageClass() {
    return shell() && shell()->page() ? QString::fromLatin1(shell()->page()->metaObject()->className()) : QString();
  }

  void showPage(MovaroPage page) {
    closeSheetsAbove(nullptr);
    if (window().isMinimized() || window().isMaximized() || window().isFullScreen()) window().showNormal();
    if (window().size() != walkSize) window().resize(walkSize);
    settle();
    if (SidebarButton* nav = navButton(page); nav && nav->isVisible() && !nav->isSelected()) {
      QTest::mouseClick(nav, Qt::LeftButton, Qt::NoModifier, nav->rect().center());
      EXPECT_TRUE(waitUntil([&] {
        SidebarButton* shown = navButton(page);
        return !shown || shown->isSelected();
      }, 10s)) << "the page " << toName(page).toStdString() << " was not shown";
      settle();
    }
  }

  // Walks one page with the shell around it and the main menu; after each step the page, the
  // window and the state the test wants are put back.
  void walkPage(MovaroPage page) {
    showPage(page);
    const QString expected = pageClass();
    const QString name = QStringLiteral("page ") + toName(page) +
                         (walkSize.width() < MovaroShell::kWideWidth ? QStringLiteral(" (narrowest)") : QString());
    Scene scene;
    scene.key = name;
    scene.report = name;
    scene.root = [this]() -> QWidget* { return shell(); };
    scene.restore = [this, page, expected] {
      if (keepState) keepState();
      if (pageClass() != expected || window().size() != walkSize || window().isMinimized() || window().isMaximized() ||
          window().isFullScreen())
        showPage(page);
    };
    walkScene(scene, 0);
  }

  void walkPages() {
    for (MovaroPage page : {MovaroPage::home, MovaroPage::settings, MovaroPage::subscriptions}) {
      walkPage(page);
      if (HasFatalFailure()) return;
    }
    expectSound(QStringLiteral("after the walk"), false);
  }

  void report() {
    std::printf("ui-walk: controls reached per page and sheet\n");
    int total = 0;
    for (const auto& [scene, keys] : reached) {
      std::printf("  %4zu  %s\n", keys.size(), scene.toStdString().c_str());
      total += static_cast<int>(keys.size());
    }
    std::printf("  %4d  in all\nui-walk: left out\n", total);
    for (const auto& [reason, count] : skipped) std::printf("  %4d  %s\n", count, reason.toStdString().c_str());
    if (!warnings().isEmpty()) {
      std::printf("ui-walk: warnings seen (%d)\n", static_cast<int>(warnings().size()));
      QStringList unique = warnings();
      unique.removeDuplicates();
      for (const QString& line : unique.mid(0, 20)) std::printf("  %s\n", line.toStdString().c_str());
    }
    std::fflush(stdout);
  }

  // --- states ---

  // The add flow from the empty home page, until the page shows the subscription's group.
  void addSubscription(const QString& url) {
    showPage(MovaroPage::home);
    runner::addThroughTheFlow(&window(), home()->emptyAddButton(), url);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return home() && !home()->groups().isEmpty(); }, 120s));
  }

  // Custom rules, added as a person at the keyboard adds them: Space on the Rules sheet's Add Rule
  // row, the domain, Return.
  void addRules(int count) {
    showPage(MovaroPage::settings);
    auto* settings = window().findChild<SettingsPage*>();
    ASSERT_NE(settings, nullptr);
    MovaroRow* open = settings->rulesRow();
    bringIntoView(open, open->rect());
    QTest::mouseClick(open, Qt::LeftButton, Qt::NoModifier, open->rect().center());
    ASSERT_TRUE(waitUntil([&] { return topSheet() && qobject_cast<RulesContent*>(topSheet()->content()); }, 10s));
    settle();
    const QPointer<MovaroSheet> sheet = topSheet();
    const QPointer<RulesContent> rules = qobject_cast<RulesContent*>(sheet->content());
    if (!rules->siteSection()) {
      QTest::mouseClick(rules->sourceChoice()->cell(1), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return rules && rules->siteSection(); }, 10s));
      settle();
    }
    for (int i = static_cast<int>(rules->ruleRows().size()); i < count; ++i) {
      rules->addRow()->setFocus(Qt::TabFocusReason);
      QTest::keyClick(rules->addRow(), Qt::Key_Space);
      ASSERT_TRUE(waitUntil([&] { return topSheet() && topSheet() != sheet; }, 10s)) << "Add Rule opened no editor";
      settle();
      auto* editor = qobject_cast<RuleEditor*>(topSheet()->content());
      ASSERT_NE(editor, nullptr);
      ASSERT_EQ(QApplication::focusWidget(), editor->domainField());
      QTest::keyClicks(editor->domainField(), QStringLiteral("rule%1.example.net").arg(i + 1));
      QTest::keyClick(editor->domainField(), Qt::Key_Return);
      ASSERT_TRUE(waitUntil([&] { return topSheet() == sheet && rules && rules->ruleRows().size() == i + 1; }, 10s))
          << "rule " << i + 1 << " was not added";
      settle();
    }
    closeSheetsAbove(nullptr);
  }

  bool connected() {
    return home() && home()->statusLine()->text()->text().startsWith(texts()->statusConnected());
  }

  void connect() {
    showPage(MovaroPage::home);
    // Right after the first subscription its nodes may still be on their way: the switch connects
    // once the status line shows the selected node.
    ASSERT_TRUE(waitUntil([&] { return home() && home()->statusLine()->isTappable(); }, 120s))
        << home()->statusLine()->text()->text().toStdString();
    MovaroSwitch* toggle = home()->connectionSwitch();
    if (!toggle->value()) QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->rect().center());
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 180s))
        << home()->statusLine()->text()->text().toStdString() << "\n"
        << readText(appLogPath()).right(4000).toStdString();
  }

  // --- every language at the narrowest and a wide window ---

  void chooseLanguage(AppLanguage language) {
    showPage(MovaroPage::settings);
    auto* settings = window().findChild<SettingsPage*>();
    ASSERT_NE(settings, nullptr);
    MovaroSheet* sheet = settings->showLanguage();
    ASSERT_NE(sheet, nullptr);
    settle();
    const int index = static_cast<int>(allAppLanguages().indexOf(language));
    MovaroRow* row = sheet->content()->findChildren<MovaroRow*>().value(index);
    ASSERT_NE(row, nullptr);
    bringIntoView(row, row->rect());
    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
    ASSERT_TRUE(waitUntil([&] { return !topSheet(); }, 10s));
    settle();
  }

  // The settled layout is what counts: a rebuild and its animations may still be under way.
  void expectFits(const QString& what) {
    QStringList found;
    waitUntil([&] { return (found = test::misfits(&window())).isEmpty(); }, 3s);
    EXPECT_TRUE(found.isEmpty()) << what.toStdString() << ":\n" << found.join(u'\n').toStdString();
  }

  // Follows a path of control keys from a page: each found in the scene on top and activated.
  bool replay(MovaroPage page, const QStringList& path) {
    showPage(page);
    for (const QString& key : path) {
      QWidget* root = topSheet() ? static_cast<QWidget*>(topSheet()) : shell();
      const QList<Control> controls = discover(root, false);
      const auto found = std::find_if(controls.begin(), controls.end(), [&](const Control& c) { return c.key == key; });
      if (found == controls.end()) return false;
      perform(*found, 1);
    }
    return topSheet() != nullptr;
  }

  // Each page, and each sheet found by findSheetOpeners, in `languages`, wide and at the narrowest.
  void checkLanguagesAndSizes(const QList<AppLanguage>& languages) {
    const QSize narrowest = test::fitSizes().front().expandedTo(window().minimumSize());
    const QSize wide = test::fitSizes().back();
    walkSize = wide;
    for (AppLanguage language : languages) {
      chooseLanguage(language);
      if (HasFatalFailure()) return;
      const QString code = codeOf(language);
      for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
        showPage(page);
        expectFits(code + QStringLiteral(" wide page ") + toName(page));
        window().resize(narrowest);
        settle();
        expectFits(code + QStringLiteral(" narrowest page ") + toName(page));
      }
      for (const auto& [path, sheet] : sheetOpeners) {
        if (!replay(path.first, path.second)) {
          ADD_FAILURE() << code.toStdString() << ": " << sheet.toStdString() << " did not open again";
          continue;
        }
        expectFits(code + QStringLiteral(" wide ") + sheet);
        window().resize(narrowest);
        settle();
        expectFits(code + QStringLiteral(" narrowest ") + sheet);
        reached[QStringLiteral("fit, ") + code].insert(sheet);
      }
      closeSheetsAbove(nullptr);
    }
  }

  // Clicks each control of each page at the wide size, and each control of the sheets they open,
  // and keeps the paths that open a sheet.
  void findSheetOpeners() {
    walkSize = test::fitSizes().back();
    for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
      showPage(page);
      for (const Control& first : discover(shell(), false)) {
        // The sidebar's page entries change the page; its other entries open sheets (the main menu).
        const auto* sidebar = qobject_cast<SidebarButton*>(first.widget.data());
        if (skipOf(first) || first.changesState || (sidebar && sidebar->objectName().startsWith(QStringLiteral("nav-"))) ||
            first.key.contains(QStringLiteral("/row")))
          continue;
        if (!replay(page, {first.key})) continue;
        const QString sheet = sheetName(topSheet());
        if (found(sheet)) continue;
        sheetOpeners[{page, {first.key}}] = sheet;
        for (const Control& second : discover(topSheet(), false)) {
          if (skipOf(second) || second.changesState) continue;
          if (!replay(page, {first.key})) break;
          // A sheet that replaces the one below may take its freed address: held by QPointer.
          const QPointer<MovaroSheet> was = topSheet();
          if (!replay(page, {first.key, second.key}) || topSheet() == was) continue;
          const QString inner = sheetName(topSheet());
          if (!found(inner)) sheetOpeners[{page, {first.key, second.key}}] = inner;
        }
        closeSheetsAbove(nullptr);
      }
    }
    closeSheetsAbove(nullptr);
    for (const QString& name : sheetOpeners | std::views::values) std::printf("walk: found %s\n", name.toStdString().c_str());
    std::fflush(stdout);
    // The walk's own clicks change the language on the way.
    for (const QStringList& titles : knownSheets()) {
      EXPECT_TRUE(std::any_of(sheetOpeners.begin(), sheetOpeners.end(), [&](const auto& o) {
        return std::any_of(titles.begin(), titles.end(), [&](const QString& t) { return o.second.endsWith(u'"' + t + u'"'); });
      })) << "no control of a page opened the sheet \"" << titles.front().toStdString() << '"';
    }
  }

  bool found(const QString& sheet) const {
    return std::any_of(sheetOpeners.begin(), sheetOpeners.end(), [&](const auto& o) { return o.second == sheet; });
  }

  // A sheet is known by its content's class and its title, in whichever language the title shows:
  // several sheets share a class, and the walk's own clicks change the language on the way.
  static QString sheetName(MovaroSheet* sheet) {
    QString title = sheet ? sheet->title() : QString();
    for (const QStringList& each : sheetTitles()) {
      if (each.contains(title)) {
        title = each.front();
        break;
      }
    }
    return QStringLiteral("sheet ") + classOf(sheet) + QStringLiteral(" \"") + title + u'"';
  }

  using Title = QString (l10n::AppLocalizations::*)() const;

  // Each title in every language.
  static QList<QStringList> inEveryLanguage(std::initializer_list<Title> titles) {
    QList<QStringList> out;
    for (const Title title : titles) {
      QStringList each;
      for (AppLanguage language : allAppLanguages().mid(1))
        if (const auto catalogue = l10n::lookupAppLocalizations(l10n::appLanguageLocale(language)))
          each << (*catalogue.*title)();
      out << each;
    }
    return out;
  }

  // Sheets a user opens from the pages and from the sheets on them: each one's title in every
  // language. The main menu is the menu bar's on macOS, the system tray's elsewhere.
  static QList<QStringList> knownSheets() {
    const QList<QStringList> menu =
        inEveryLanguage({&l10n::AppLocalizations::menuBar, &l10n::AppLocalizations::systemTray});
    return inEveryLanguage({&l10n::AppLocalizations::settingsLanguage, &l10n::AppLocalizations::settingsAppearance,
                            &l10n::AppLocalizations::settingsCloseWindow, &l10n::AppLocalizations::addSubscription,
                            &l10n::AppLocalizations::importLink, &l10n::AppLocalizations::scanAdd,
                            &l10n::AppLocalizations::detailFrequency, &l10n::AppLocalizations::rulesTitle,
                            &l10n::AppLocalizations::checkTitle, &l10n::AppLocalizations::aboutTitle,
                            &l10n::AppLocalizations::diagTitle}) +
           QList<QStringList>{menu.front() + menu.back()};
  }

  // The titles a sheet of the walk may show, the known ones and those the walk reaches besides.
  static const QList<QStringList>& sheetTitles() {
    static const QList<QStringList> titles =
        knownSheets() + inEveryLanguage({&l10n::AppLocalizations::editSubscription, &l10n::AppLocalizations::connectionMethod,
                                         &l10n::AppLocalizations::ruleAdd, &l10n::AppLocalizations::ruleEdit});
    return titles;
  }

  // --- the first click after a sheet closes ---

  // Gestures as the window system delivers them: through the window, so that what the window
  // routes (the widget a press went to, a grab, the widget under the pointer) takes part.
  QPoint inWindow(QWidget* widget, QPoint at) {
    return window().windowHandle()->mapFromGlobal(widget->mapToGlobal(at));
  }
  void windowClick(QWidget* widget, QPoint at) {
    QTest::mouseClick(window().windowHandle(), Qt::LeftButton, Qt::NoModifier, inWindow(widget, at));
  }
  void windowLongPress(QWidget* widget, QPoint at) {
    const QPoint local = inWindow(widget, at);
    QTest::mousePress(window().windowHandle(), Qt::LeftButton, Qt::NoModifier, local);
    runFor(std::chrono::milliseconds(AboutVersionLine::kLongPressMs + 500));
    QTest::mouseRelease(window().windowHandle(), Qt::LeftButton, Qt::NoModifier, local);
  }

  // Opens the sheets of `path` from `page` with the window's own clicks and long presses.
  bool openThroughWindow(MovaroPage page, const QStringList& path) {
    showPage(page);
    for (const QString& key : path) {
      QWidget* root = topSheet() ? static_cast<QWidget*>(topSheet()) : shell();
      const QList<Control> controls = discover(root, false);
      const auto found = std::find_if(controls.begin(), controls.end(), [&](const Control& c) { return c.key == key; });
      if (found == controls.end() || !found->widget) {
        ADD_FAILURE() << key.toStdString() << " is not there";
        return false;
      }
      // A sheet that replaces the one below may take its freed address: held by QPointer.
      const QPointer<MovaroSheet> was = topSheet();
      bringIntoView(found->widget, found->area);
      if (found->gesture == Control::Gesture::longPress) {
        windowLongPress(found->widget, found->area.center());
      } else {
        windowClick(found->widget, found->area.center());
      }
      if (!waitUntil([&] { return topSheet() && topSheet() != was; }, 10s)) {
        ADD_FAILURE() << key.toStdString() << " opened no sheet through the window";
        return false;
      }
      settle();
    }
    return true;
  }

  // Each sheet found, closed as a person does (Escape, then its close button), with the sheets
  // beneath it; the very next click, on a sidebar entry, must change the page.
  void expectFirstClickAfterClosing() {
    for (const auto& [path, sheet] : sheetOpeners) {
      for (const bool byButton : {false, true}) {
        const QString step = sheet + (byButton ? QStringLiteral(", closed by its button") : QStringLiteral(", closed by Escape"));
        SCOPED_TRACE(step.toStdString());
        std::printf("walk first click: %s\n", step.toStdString().c_str());
        std::fflush(stdout);
        if (!openThroughWindow(path.first, path.second)) {
          closeSheetsAbove(nullptr);
          continue;
        }
        EXPECT_EQ(sheetName(topSheet()), sheet) << "another sheet opened";
        for (int guard = 0; guard < 5 && topSheet(); ++guard) {
          QPointer<MovaroSheet> top = topSheet();
          const QString shown = sheetName(top);
          QAbstractButton* close = top->closeButton();
          if (byButton && inSight(close)) {
            windowClick(close, close->rect().center());
          } else if (!byButton && top->isDismissible()) {
            QTest::keyClick(window().windowHandle(), Qt::Key_Escape);
          } else {
            ADD_FAILURE() << shown.toStdString()
                          << (byButton ? " shows no close button in sight" : " does not close on Escape");
            top->dismiss();
          }
          ASSERT_TRUE(waitUntil([&] { return !top || top->isClosed(); }, 5s)) << shown.toStdString() << " did not close";
        }
        const MovaroPage other = path.first == MovaroPage::home ? MovaroPage::subscriptions : MovaroPage::home;
        SidebarButton* nav = navButton(other);
        ASSERT_NE(nav, nullptr);
        ASSERT_FALSE(nav->isSelected());
        windowClick(nav, nav->rect().center());
        EXPECT_TRUE(waitUntil([&] { return nav->isSelected(); }, 3s)) << "the first click after the close was lost";
        expectSound(QStringLiteral("first click after ") + step, false);
        reached[QStringLiteral("first click after closing")].insert(step);
      }
    }
  }


  // Whether `widget` shows whole in the window: inside every scroll area's view around it.
  bool inSight(QWidget* widget) {
    if (!widget || !widget->isVisible()) return false;
    if (!window().rect().contains(QRect(widget->mapTo(&window(), QPoint(0, 0)), widget->size()))) return false;
    return focusOutOfSight(widget).isEmpty();
  }

  // --- a sheet through resizes ---

  // The control at the end of the sheet's content.
  static QWidget* lastControl(MovaroSheet* sheet) {
    QWidget* last = nullptr;
    int bottom = -1;
    for (QWidget* w : sheet->content()->findChildren<QWidget*>()) {
      if (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus) || qobject_cast<QScrollBar*>(w)) continue;
      const int at = w->mapTo(sheet->content(), QPoint(0, w->height())).y();
      if (at > bottom) {
        bottom = at;
        last = w;
      }
    }
    return last;
  }

  // Where the sheet does not hold its content as the window's size says: a scroll bar while the
  // surface has room to grow, or the last control not whole inside the sheet at the content's end.
  static QString sheetMisfit(MovaroSheet* sheet) {
    if (!sheet->content()) return {};
    QScrollArea* scroll = sheet->scrollArea();
    QScrollBar* bar = scroll->verticalScrollBar();
    const int surface = sheet->surface()->height();
    if (bar->maximum() > 0 && surface + 1 < static_cast<int>(sheet->maxSurfaceHeight()))
      return QStringLiteral("a scroll bar (%1 px to scroll) in a surface of %2 px that may grow to %3 px")
          .arg(bar->maximum())
          .arg(surface)
          .arg(static_cast<int>(sheet->maxSurfaceHeight()));
    QWidget* last = lastControl(sheet);
    if (!last) return {};
    const int was = bar->value();
    bar->setValue(bar->maximum());
    const QRect at(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    const QRect view = scroll->viewport()->rect();
    const QRect surfaceArea(scroll->viewport()->mapFrom(sheet->surface(), QPoint(0, 0)), sheet->surface()->size());
    bar->setValue(was);
    if (!view.contains(at) || !surfaceArea.contains(at))
      return QStringLiteral("its last control (%1) lies at %2,%3 %4×%5, outside the %6×%7 view")
          .arg(test::describeWidget(last))
          .arg(at.x())
          .arg(at.y())
          .arg(at.width())
          .arg(at.height())
          .arg(view.width())
          .arg(view.height());
    return {};
  }

  // Each sheet found, open while the window goes narrow, wide and narrow again: after each
  // resize it holds its content as a sheet opened at that size does.
  void expectSheetsFollowResizes() {
    const QSize narrowest = test::fitSizes().front().expandedTo(window().minimumSize());
    const QSize wide = test::fitSizes().back();
    for (const auto& [path, sheet] : sheetOpeners) {
      walkSize = wide;
      if (!replay(path.first, path.second)) {
        ADD_FAILURE() << sheet.toStdString() << " did not open again";
        continue;
      }
      const QPointer<MovaroSheet> open = topSheet();
      for (const QSize size : {narrowest, wide, narrowest}) {
        window().resize(size);
        settle();
        ASSERT_TRUE(open && topSheet() == open) << sheet.toStdString() << " went away on a resize";
        const QString misfit = sheetMisfit(open);
        EXPECT_TRUE(misfit.isEmpty()) << sheet.toStdString() << " at " << size.width() << "×" << size.height() << ": "
                                      << misfit.toStdString();
      }
      reached[QStringLiteral("resized with the sheet open")].insert(sheet);
      closeSheetsAbove(nullptr);
    }
  }

  // --- the keyboard's focus ---

  // Where the keyboard is: the focused row of a list, the caret of a text (a log taller than the
  // view among them), else the whole control.
  static QRect focusArea(QWidget* focus) {
    if (auto* list = qobject_cast<NodeList*>(focus)) return list->rowRect(list->focusedRow());
    if (auto* text = qobject_cast<QPlainTextEdit*>(focus))
      return text->cursorRect().translated(text->viewport()->mapTo(text, QPoint(0, 0)));
    if (auto* text = qobject_cast<QTextEdit*>(focus))
      return text->cursorRect().translated(text->viewport()->mapTo(text, QPoint(0, 0)));
    return focus->rect();
  }

  static QString describeFocus(QWidget* focus) {
    QString name = test::describeWidget(focus);
    if (!focus->accessibleName().isEmpty()) name += QStringLiteral(" [") + focus->accessibleName() + u']';
    if (auto* list = qobject_cast<NodeList*>(focus)) name += QStringLiteral(" row %1").arg(list->focusedRow());
    return name;
  }

  // Where the focus lies outside the visible part of a scroll area it sits in (a page, a sheet,
  // the sidebar); empty when it is in sight.
  static QString focusOutOfSight(QWidget* focus) {
    const QRect area = focusArea(focus);
    for (QWidget* w = focus->parentWidget(); w; w = w->parentWidget()) {
      auto* scroll = qobject_cast<QScrollArea*>(w);
      if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(focus)) continue;
      QWidget* view = scroll->viewport();
      const QRect at = area.translated(focus->mapTo(view, QPoint(0, 0)));
      // Taller than the view, it fills the view.
      const bool inSight = at.height() > view->height() ? at.top() <= 0 && at.bottom() >= view->height() - 1
                                                        : at.top() >= 0 && at.bottom() < view->height();
      if (!inSight)
        return QStringLiteral("at y %1..%2 of a %3 px view").arg(at.top()).arg(at.bottom()).arg(view->height());
    }
    return {};
  }

  static const char* keyName(Qt::Key key) {
    switch (key) {
      case Qt::Key_Tab:
        return "Tab";
      case Qt::Key_Down:
        return "Down";
      case Qt::Key_Up:
        return "Up";
      case Qt::Key_PageDown:
        return "Page Down";
      case Qt::Key_PageUp:
        return "Page Up";
      case Qt::Key_Home:
        return "Home";
      case Qt::Key_End:
        return "End";
      default:
        return "a key";
    }
  }

  // The positions of the scroll areas' views around `widget`.
  static QList<int> viewsAround(QWidget* widget) {
    QList<int> out;
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(w)) out << scroll->verticalScrollBar()->value();
    }
    return out;
  }

  // Each of the arrow, page, Home and End keys from the control `at`: afterwards the control the
  // keyboard is on lies in sight with its ring, and Up or Down that left the keyboard where it
  // was did not move the view alone. The keyboard then goes back to `at`.
  void expectKeysKeepTheFocusInSight(QWidget* at, const QString& scene) {
    const QPointer<QWidget> from = at;
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_End, Qt::Key_Home}) {
      if (!from || !from->isVisible()) return;
      from->setFocus(Qt::TabFocusReason);
      settle();
      const QList<int> views = viewsAround(from);
      const int row = qobject_cast<NodeList*>(from.data()) ? qobject_cast<NodeList*>(from.data())->focusedRow() : -1;
      QWidget* focus = pressAndExpectInSight(key, scene);
      if (!focus) return;
      EXPECT_TRUE(focus_ring::shows(focus)) << scene.toStdString() << ": after " << keyName(key) << " on "
                                            << describeFocus(from).toStdString() << " " << describeFocus(focus).toStdString()
                                            << " shows no ring";
      const bool stayed = focus == from && (!qobject_cast<NodeList*>(focus) || qobject_cast<NodeList*>(focus)->focusedRow() == row);
      if ((key == Qt::Key_Up || key == Qt::Key_Down) && stayed) {
        EXPECT_EQ(viewsAround(focus), views) << scene.toStdString() << ": " << keyName(key) << " on "
                                             << describeFocus(focus).toStdString()
                                             << " moved the view and left the keyboard where it was";
      }
    }
    if (from && from->isVisible()) {
      from->setFocus(Qt::TabFocusReason);
      settle();
    }
  }

  // The rows of the list that `focus` stands in, top to bottom: it and the rows beside it under
  // the same parent that take the keyboard; empty when it stands alone.
  static QList<QWidget*> listRows(QWidget* focus) {
    const auto isRow = [](QWidget* w) {
      return (qobject_cast<MovaroRow*>(w) || qobject_cast<PreferenceChoice*>(w) || qobject_cast<SubscriptionCard*>(w) ||
              qobject_cast<SidebarButton*>(w)) &&
             (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible();
    };
    if (!focus || !isRow(focus) || !focus->parentWidget()) return {};
    QList<QWidget*> rows;
    for (QWidget* w : focus->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (isRow(w)) rows.append(w);
    std::stable_sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) {
      return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    return rows.size() > 1 ? rows : QList<QWidget*>();
  }

  // Down from the row the keyboard is on to the last of `count` rows, then Up to the first: each
  // key moves the keyboard one row on, never the view alone, and the row lies in sight.
  void expectRowByRow(int count, const std::function<int()>& position, const QString& list, const QString& scene) {
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up}) {
      const int end = key == Qt::Key_Down ? count - 1 : 0;
      const int step = key == Qt::Key_Down ? 1 : -1;
      while (position() != end) {
        const int was = position();
        if (!pressAndExpectInSight(key, scene)) return;
        if (position() != was + step) {
          ADD_FAILURE() << scene.toStdString() << ": " << keyName(key) << " on row " << was << " of " << count
                        << " in " << list.toStdString() << " left the keyboard on "
                        << (position() >= 0           ? QStringLiteral("row %1").arg(position())
                            : QApplication::focusWidget() ? describeFocus(QApplication::focusWidget())
                                                          : QStringLiteral("no control"))
                               .toStdString();
          return;
        }
      }
    }
  }

  // Presses `key` where the keyboard is and checks that the control it is on now lies in sight.
  QWidget* pressAndExpectInSight(Qt::Key key, const QString& scene) {
    const char* name = keyName(key);
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target && target->window() == &window() ? target : &window(), key);
    settle();
    std::fflush(stdout);
    QWidget* focus = QApplication::focusWidget();
    if (!focus || focus->window() != &window()) {
      ADD_FAILURE() << scene.toStdString() << ": no control has the focus after " << name;
      return nullptr;
    }
    const QString out = focusOutOfSight(focus);
    EXPECT_TRUE(out.isEmpty()) << scene.toStdString() << ": after " << name << " "
                               << describeFocus(focus).toStdString() << " is out of sight, " << out.toStdString();
    return focus;
  }

  // Tab round the chain of the window or of the sheet on top; in each list Down to its last row
  // and Up to its first. After each key the control the keyboard is on lies in sight.
  void expectFocusInSight(const QString& scene) {
    SCOPED_TRACE(scene.toStdString());
    QPointer<QWidget> first;
    QList<QPointer<QWidget>> listsWalked;
    for (int stop = 0; stop < 150; ++stop) {
      QWidget* focus = pressAndExpectInSight(Qt::Key_Tab, scene);
      if (!focus) return;
      if (focus == first) {
        reached[QStringLiteral("keyboard in sight")].insert(scene);
        return;
      }
      if (!first) first = focus;
      expectKeysKeepTheFocusInSight(focus, scene);
      if (auto* list = qobject_cast<NodeList*>(focus)) {
        const QPointer<NodeList> held = list;
        expectRowByRow(static_cast<int>(list->rows().size()),
                       [held] { return held && QApplication::focusWidget() == held ? held->focusedRow() : -1; },
                       describeFocus(list), scene);
        continue;
      }
      // A list of rows, walked once from the row Tab reaches first; Tab then goes on from that row.
      const QList<QWidget*> rows = listRows(focus);
      if (rows.isEmpty() || listsWalked.contains(focus->parentWidget())) continue;
      listsWalked.append(focus->parentWidget());
      const QPointer<QWidget> reached = focus;
      expectRowByRow(static_cast<int>(rows.size()),
                     [rows] { return static_cast<int>(rows.indexOf(QApplication::focusWidget())); },
                     QStringLiteral("the list of ") + test::describeWidget(focus), scene);
      if (reached && QApplication::focusWidget() != reached) {
        reached->setFocus(Qt::TabFocusReason);
        settle();
      }
    }
    ADD_FAILURE() << "the Tab chain does not come round in 150 stops";
  }

  QString sandboxRoot;
  QString link;
  QString largeLink;
  QString qrImage;
  QString formLink;
  QString appLog;
  int appLogLinesSeen = 0;
  QSize walkSize;
  bool lastDialogSeen = false;
  QPointer<QWidget> firstField;
  std::function<void()> keepState;
  std::set<QString> walked;
  std::map<QString, int> dialogAnswers;
  std::map<QString, std::set<QString>> reached;
  std::map<QString, int> skipped;
  std::set<QString> sheetsSeen;
  std::map<std::pair<MovaroPage, QStringList>, QString> sheetOpeners;
  std::optional<int> exitStatus;
  std::unique_ptr<Startup> startup;
};

// A new user's window, disconnected: the empty pages first; the import form's valid pass adds the
// 20-node subscription, so the rest is walked with it.
TEST_F(UiWalk, Disconnected) {
  newErrorLines();
  keepState = [this] {
    if (home() && home()->connectionSwitch()->value()) {
      showPage(MovaroPage::home);
      QTest::mouseClick(home()->connectionSwitch(), Qt::LeftButton, Qt::NoModifier,
                        home()->connectionSwitch()->rect().center());
      EXPECT_TRUE(waitUntil([&] { return !home()->connectionSwitch()->value() && busyShown().isEmpty(); }, 60s));
    }
  };
  walkPages();
  if (HasFatalFailure()) return;
  // The narrowest window: the drawer in place of the sidebar.
  walkSize = test::fitSizes().front().expandedTo(window().minimumSize());
  walkPage(MovaroPage::home);
  EXPECT_GE(reached.size(), 4u);
}

// Connected with the 20-node subscription; whatever a step turned off is turned on again.
TEST_F(UiWalk, Connected) {
  addSubscription(link);
  if (HasFatalFailure()) return;
  MOVARO_SKIP_WITHOUT(!qEnvironmentVariable("MOVARO_SANDBOX_NETNS").isEmpty(),
                      "a network namespace (root and ip), without which the sandbox cannot connect");
  connect();
  if (HasFatalFailure()) return;
  newErrorLines();
  keepState = [this] {
    if (!connected() && !waitUntil([&] { return connected(); }, 3s)) connect();
  };
  walkPages();
}

// With the 5,000-node subscription stored.
TEST_F(UiWalk, LargeSubscription) {
  formLink = largeLink;
  addSubscription(largeLink);
  if (HasFatalFailure()) return;
  newErrorLines();
  walkPages();
}

// Each sheet a page opens, closed by Escape and by its button: the first click after it counts.
TEST_F(UiWalk, FirstClickAfterEachSheetCloses) {
  addSubscription(link);
  if (HasFatalFailure()) return;
  newErrorLines();
  findSheetOpeners();
  EXPECT_GE(sheetOpeners.size(), 5u);
  expectFirstClickAfterClosing();
}

// Each sheet a page opens stays whole while the window goes narrow, wide and narrow again.
TEST_F(UiWalk, SheetsFollowTheWindowBothWays) {
  addSubscription(link);
  if (HasFatalFailure()) return;
  newErrorLines();
  findSheetOpeners();
  expectSheetsFollowResizes();
  expectSound(QStringLiteral("after the resizes"), false);
}

// Tab and the arrow keys through each page, with the 20-node group open, and through each sheet,
// the Rules sheet with 30 rules, wide and at the narrowest: the arrow keys move the keyboard from
// row to row of each list, and the control the keyboard is on stays in sight.
TEST_F(UiWalk, TheKeyboardsFocusStaysInSight) {
  addSubscription(link);
  if (HasFatalFailure()) return;
  newErrorLines();
  findSheetOpeners();
  // Rules enough that the Rules sheet scrolls in the wide window too.
  addRules(30);
  if (HasFatalFailure()) return;
  const QSize narrowest = test::fitSizes().front().expandedTo(window().minimumSize());
  for (const QSize size : {test::fitSizes().back(), narrowest}) {
    const QString at = QStringLiteral(" at %1×%2").arg(size.width()).arg(size.height());
    for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
      // The sidebar chooses the page; at the narrowest it sits in the drawer.
      walkSize = test::fitSizes().back();
      showPage(page);
      window().resize(size);
      settle();
      if (page == MovaroPage::home) {
        ASSERT_TRUE(waitUntil([&] { return home() && !home()->groups().isEmpty(); }, 10s)) << "no group on Home";
        NodeGroup* group = home()->groups().front();
        if (!group->isExpanded()) {
          QTest::mouseClick(group->header(), Qt::LeftButton, Qt::NoModifier, group->header()->rect().center());
          settle();
        }
        ASSERT_NE(group->list(), nullptr);
      }
      expectFocusInSight(QStringLiteral("page ") + toName(page) + at);
    }
    for (const auto& [path, sheet] : sheetOpeners) {
      walkSize = test::fitSizes().back();
      if (!replay(path.first, path.second)) {
        ADD_FAILURE() << sheet.toStdString() << " did not open again";
        continue;
      }
      window().resize(size);
      settle();
      expectFocusInSight(sheet + at);
      closeSheetsAbove(nullptr);
    }
  }
  expectSound(QStringLiteral("after the keys"), false);
}

// Each page and the sheets its controls open, in every language, at the narrowest and a wide
// window, with the fit test's geometry check; the languages in two runs to keep each short.
class UiWalkLanguages : public UiWalk {
 protected:
  void check(int part) {
    addSubscription(link);
    if (HasFatalFailure()) return;
    findSheetOpeners();
    EXPECT_GE(sheetOpeners.size(), 5u);
    const QList<AppLanguage> all = allAppLanguages().mid(1);
    const qsizetype half = (all.size() + 1) / 2;
    checkLanguagesAndSizes(part == 0 ? all.mid(0, half) : all.mid(half));
  }
};

TEST_F(UiWalkLanguages, FirstHalf) { check(0); }
TEST_F(UiWalkLanguages, SecondHalf) { check(1); }

}  // namespace
}  // namespace movaro::runner
