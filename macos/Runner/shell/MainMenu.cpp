/*
 * Builds a platform-style menu bar out of Qt menus. Every item carries an action selector string,
 * and find items also a numeric tag, as properties. Each item starts disabled and is enabled only
 * when the constructor wires a handler to it, looking it up through item(). Handlers call the
 * Hooks, act on the target window, or forward edit commands to the focused widget.
 * MainMenuLocalizer later walks the bar and relabels items and submenus from a Labels table. Keys
 * there are "menu." plus a name found from the selector, the find tag, or which submenu it is.
 */
#include "MainMenu.h"

#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QWidget>

#include "ui/tab_order.h"

namespace movaro::runner {

namespace {

// One menu entry; a default Item, whose action is null, is a separator.
struct Item {
  const char* title;
  const char* action;  // nullptr: a separator
  // Zero means no tag, and then no tag property is stored.
  int tag = 0;
  QKeySequence keys = {};
};

// All find items share this selector and differ only by tag.
constexpr const char* kFindAction = "performFindPanelAction:";

QAction* addItem(QMenu& menu, const Item& item) {
  if (!item.action) return menu.addSeparator();
  QAction* action = menu.addAction(QString::fromUtf8(item.title));
  action->setProperty(MainMenu::actionProperty, QString::fromLatin1(item.action));
  if (item.tag) action->setProperty(MainMenu::tagProperty, item.tag);
  action->setShortcut(item.keys);
  // Starts disabled; only items the constructor wires are enabled, so the spelling, substitution,
  // transformation, speech and several app-menu items stay greyed out.
  action->setEnabled(false);
  return action;
}

QMenu* addSubmenu(QWidget& parent, const char* title, std::initializer_list<Item> items) {
  // The new menu is parented to `parent`, which owns it; it is not left to the menu it is added
  // to.
  auto* menu = new QMenu(QString::fromUtf8(title), &parent);
  for (const auto& item : items) addItem(*menu, item);
  return menu;
}

QString actionOf(const QAction* action) {
  // Empty for separators, submenu entries and actions without the property.
  return action->property(MainMenu::actionProperty).toString();
}

const QHash<QString, QString>& itemKeys() {
  // Built once on first use, mapping each selector to its label key; find items are absent here
  // because they share one selector and are named by findKey.
  static const QHash<QString, QString> keys = [] {
    QHash<QString, QString> m;
    for (const auto& [action, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {"orderFrontStandardAboutPanel:", "about"},
             {"openSettings:", "settings"},
             {"hide:", "hide"},
             {"hideOtherApplications:", "hideOthers"},
             {"unhideAllApplications:", "showAll"},
             {"terminate:", "quit"},
             {"undo:", "undo"},
             {"redo:", "redo"},
             {"cut:", "cut"},
             {"copy:", "copy"},
             {"paste:", "paste"},
             {"pasteAsPlainText:", "pasteAndMatchStyle"},
             {"delete:", "delete"},
             {"selectAll:", "selectAll"},
             {"centerSelectionInVisibleArea:", "jumpToSelection"},
             {"showGuessPanel:", "showSpellingAndGrammar"},
             {"checkSpelling:", "checkDocumentNow"},
             {"toggleContinuousSpellChecking:", "checkSpellingWhileTyping"},
             {"toggleGrammarChecking:", "checkGrammarWithSpelling"},
             {"toggleAutomaticSpellingCorrection:", "correctSpellingAutomatically"},
             {"orderFrontSubstitutionsPanel:", "showSubstitutions"},
             {"toggleSmartInsertDelete:", "smartCopyPaste"},
             {"toggleAutomaticQuoteSubstitution:", "smartQuotes"},
             {"toggleAutomaticDashSubstitution:", "smartDashes"},
             {"toggleAutomaticLinkDetection:", "smartLinks"},
             {"toggleAutomaticDataDetection:", "dataDetectors"},
             {"toggleAutomaticTextReplacement:", "textReplacement"},
             {"uppercaseWord:", "makeUpperCase"},
             {"lowercaseWord:", "makeLowerCase"},
             {"capitalizeWord:", "capitalize"},
             {"startSpeaking:", "startSpeaking"},
             {"stopSpeaking:", "stopSpeaking"},
             {"toggleFullScreen:", "enterFullScreen"},
             {"performMiniaturize:", "minimize"},
             {"performZoom:", "zoom"},
             {"arrangeInFront:", "bringAllToFront"},
         })
      m.insert(QString::fromLatin1(action), QString::fromLatin1(key));
    return m;
  }();
  return keys;
}

std::optional<QString> findKey(int tag) {
  // Tags 1, 2, 3, 7 and 12 are the five find items built in the constructor; any other tag has no
  // label key.
  switch (tag) {
    case 1:
      return QStringLiteral("findEllipsis");
    case 2:
      return QStringLiteral("findNext");
    case 3:
      return QStringLiteral("findPrevious");
    case 7:
      return QStringLiteral("useSelectionForFind");
    case 12:
      return QStringLiteral("findAndReplace");
    default:
      return std::nullopt;
  }
}

const QHash<QString, QString>& submenuKeys() {
  // Recognises a submenu by the selector of an item inside it; the application menu holds none of
  // these selectors and so keeps its title.
  static const QHash<QString, QString> keys = {
      {QStringLiteral("undo:"), QStringLiteral("edit")},
      {QString::fromLatin1(kFindAction), QStringLiteral("find")},
      {QStringLiteral("showGuessPanel:"), QStringLiteral("spellingAndGrammar")},
      {QStringLiteral("orderFrontSubstitutionsPanel:"), QStringLiteral("substitutions")},
      {QStringLiteral("uppercaseWord:"), QStringLiteral("transformations")},
      {QStringLiteral("startSpeaking:"), QStringLiteral("speech")},
      {QStringLiteral("toggleFullScreen:"), QStringLiteral("view")},
      {QStringLiteral("performMiniaturize:"), QStringLiteral("window")},
  };
  return keys;
}

// No key, or an empty label text, gives none, so the text already shown stays.
std::optional<QString> labelOf(const Labels& labels, const std::optional<QString>& key) {
  if (!key) return std::nullopt;
  const QString text = labels.value(QStringLiteral("menu.") + *key);
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Recurses into submenus; a submenu's entry and the submenu itself both get the same title.
void applyTo(const Labels& labels, const QList<QAction*>& items, const MainMenu& app) {
  for (QAction* item : items) {
    if (item->isSeparator()) continue;
    if (QMenu* submenu = item->menu()) {
      if (const auto text = labelOf(labels, MainMenuLocalizer::submenuKey(*submenu, app))) {
        item->setText(*text);
        submenu->setTitle(*text);
      }
      applyTo(labels, submenu->actions(), app);
      continue;
    }
    // Actions without a selector property are left alone.
    const QString action = actionOf(item);
    if (action.isEmpty()) continue;
    std::optional<QString> key;
    if (action == QLatin1String(kFindAction)) {
      key = findKey(item->property(MainMenu::tagProperty).toInt());
    } else if (const auto it = itemKeys().find(action); it != itemKeys().end()) {
      key = it.value();
    }
    if (const auto text = labelOf(labels, key)) item->setText(*text);
  }
}

// The edit items act on the focused widget through the slots Qt's text widgets have; a focused
// widget without that slot (a button, a list) is left alone.
void sendToFocus(const char* slot) {
  // Builds a signature such as "copy()" from "copy" and checks the focus widget's meta-object for
  // it before invoking.
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return;
  const QByteArray signature = QByteArray(slot) + "()";
  if (focus->metaObject()->indexOfMethod(signature.constData()) < 0) return;
  // Called on the focus widget's own thread, the GUI thread, so the slot runs at once.
  QMetaObject::invokeMethod(focus, slot);
}

}  // namespace

MainMenu::MainMenu(QMenuBar& bar, Hooks hooks) : bar_(&bar), hooks_(std::move(hooks)) {
  auto* app = new QMenu(QStringLiteral("Movaro"), &bar);
  // Services and Help are kept in members so submenuKey can recognise them by identity; both
  // entries stay disabled.
  services_ = new QMenu(QStringLiteral("服务"), app);
  addItem(*app, {"关于 Movaro", "orderFrontStandardAboutPanel:"});
  // An empty Item is a separator.
  addItem(*app, {});
  addItem(*app, {"设置…", "openSettings:", 0, QKeySequence(Qt::CTRL | Qt::Key_Comma)});
  addItem(*app, {});
  app->addMenu(services_)->setEnabled(false);
  addItem(*app, {});
  addItem(*app, {"隐藏 Movaro", "hide:", 0, QKeySequence(Qt::CTRL | Qt::Key_H)});
  addItem(*app, {"隐藏其他", "hideOtherApplications:", 0, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_H)});
  addItem(*app, {"全部显示", "unhideAllApplications:"});
  addItem(*app, {});
  addItem(*app, {"退出 Movaro", "terminate:", 0, QKeySequence(Qt::CTRL | Qt::Key_Q)});
  bar.addMenu(app);

  auto* edit = new QMenu(QStringLiteral("编辑"), &bar);
  for (const Item& item : {
           Item{"撤销", "undo:", 0, QKeySequence::Undo},
           Item{"重做", "redo:", 0, QKeySequence::Redo},
           Item{},
           Item{"剪切", "cut:", 0, QKeySequence::Cut},
           Item{"拷贝", "copy:", 0, QKeySequence::Copy},
           Item{"粘贴", "paste:", 0, QKeySequence::Paste},
           Item{"粘贴并匹配样式", "pasteAsPlainText:", 0, QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_V)},
           Item{"删除", "delete:"},
           Item{"全选", "selectAll:", 0, QKeySequence::SelectAll},
           Item{},
       })
    addItem(*edit, item);
  edit->addMenu(addSubmenu(*edit, "查找",
                           {{"查找…", kFindAction, 1, QKeySequence::Find},
                            {"查找并替换…", kFindAction, 12, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F)},
                            {"查找下一个", kFindAction, 2, QKeySequence::FindNext},
                            {"查找上一个", kFindAction, 3, QKeySequence::FindPrevious},
                            {"使用所选内容查找", kFindAction, 7, QKeySequence(Qt::CTRL | Qt::Key_E)},
                            {"跳到所选内容", "centerSelectionInVisibleArea:", 0, QKeySequence(Qt::CTRL | Qt::Key_J)}}));
  edit->addMenu(addSubmenu(*edit, "拼写和语法",
                           {{"显示拼写和语法", "showGuessPanel:"},
                            {"立即检查文稿", "checkSpelling:"},
                            {},
                            {"键入时检查拼写", "toggleContinuousSpellChecking:"},
                            {"检查拼写和语法", "toggleGrammarChecking:"},
                            {"自动纠正拼写", "toggleAutomaticSpellingCorrection:"}}));
  edit->addMenu(addSubmenu(*edit, "替换",
                           {{"显示替换", "orderFrontSubstitutionsPanel:"},
                            {},
                            {"智能拷贝/粘贴", "toggleSmartInsertDelete:"},
                            {"智能引号", "toggleAutomaticQuoteSubstitution:"},
                            {"智能破折号", "toggleAutomaticDashSubstitution:"},
                            {"智能链接", "toggleAutomaticLinkDetection:"},
                            {"数据检测器", "toggleAutomaticDataDetection:"},
                            {"文本替换", "toggleAutomaticTextReplacement:"}}));
  edit->addMenu(addSubmenu(*edit, "转换",
                           {{"转换成大写", "uppercaseWord:"},
                            {"转换成小写", "lowercaseWord:"},
                            {"首字母大写", "capitalizeWord:"}}));
  edit->addMenu(addSubmenu(*edit, "语音", {{"开始朗读", "startSpeaking:"}, {"停止朗读", "stopSpeaking:"}}));
  bar.addMenu(edit);

  auto* view = addSubmenu(bar, "显示", {{"进入全屏幕", "toggleFullScreen:", 0, QKeySequence::FullScreen}});
  bar.addMenu(view);
  auto* window = addSubmenu(bar, "窗口",
                            {{"最小化", "performMiniaturize:", 0, QKeySequence(Qt::CTRL | Qt::Key_M)},
                             {"缩放", "performZoom:"},
                             {},
                             {"前置全部窗口", "arrangeInFront:"}});
  bar.addMenu(window);
  help_ = new QMenu(QStringLiteral("帮助"), &bar);
  bar.addMenu(help_)->setEnabled(false);

  // Finds the item by selector, and by tag when one is given; a selector not in the menu is
  // skipped silently. The action is the connection's context, so the handler goes away with the
  // item.
  const auto wire = [this](const char* action, std::function<void()> run, std::optional<int> tag = std::nullopt) {
    if (QAction* a = item(QString::fromLatin1(action), tag)) {
      a->setEnabled(true);
      QObject::connect(a, &QAction::triggered, a, std::move(run));
    }
  };
  wire("orderFrontStandardAboutPanel:", [this] {
    if (hooks_.about) {
      hooks_.about();
    } else {
      // Without an about hook, a plain about box shows the application version.
      QMessageBox::about(targetWindow(), QStringLiteral("Movaro 沐岚"),
                         QStringLiteral("Movaro 沐岚 ") + QApplication::applicationVersion());
    }
  });
  wire("openSettings:", [this] {
    if (hooks_.openSettings) hooks_.openSettings();
  });
  wire("terminate:", [this] {
    if (hooks_.quit) hooks_.quit();
  });
  // Each of these edit items forwards to the focused widget's slot of the same name.
  for (const auto& [action, slot] : std::initializer_list<std::pair<const char*, const char*>>{
           {"undo:", "undo"}, {"redo:", "redo"}, {"cut:", "cut"}, {"copy:", "copy"}, {"paste:", "paste"},
           {"selectAll:", "selectAll"}})
    wire(action, [slot = slot] { sendToFocus(slot); });
  wire("delete:", [] {
    // Qt's text widgets have no slot for it; the Delete key removes the selection.
    if (QWidget* focus = QApplication::focusWidget(); focus && takesTyping(focus)) {
      // Only a focused widget that takesTyping accepts gets this synthetic Delete key press.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
      QApplication::sendEvent(focus, &press);
    }
  });
  wire("toggleFullScreen:", [this] {
    // XOR flips the one flag and keeps the others, so a maximised window keeps its maximised flag
    // when it enters full screen.
    if (QWidget* w = targetWindow()) w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
  });
  wire("performMiniaturize:", [this] {
    if (QWidget* w = targetWindow()) w->showMinimized();
  });
  wire("performZoom:", [this] {
    if (QWidget* w = targetWindow()) w->setWindowState(w->windowState() ^ Qt::WindowMaximized);
  });
  wire("arrangeInFront:", [] {
    // Raises only visible, non-minimised top-level windows of type Qt::Window; dialogs and tool
    // windows are skipped.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && !w->isMinimized() && w->windowType() == Qt::Window) w->raise();
  });
}

QWidget* MainMenu::targetWindow() const {
  // The window hook wins; otherwise the active window, which may be null, and then the window
  // items do nothing.
  return hooks_.window ? hooks_.window() : QApplication::activeWindow();
}

QAction* MainMenu::item(const QString& action, std::optional<int> tag) const {
  // Breadth-first walk: a submenu entry is replaced by its actions at the end of the list, so
  // top-level items are checked before nested ones, and the first match wins.
  QList<QAction*> pending = bar_->actions();
  while (!pending.isEmpty()) {
    QAction* a = pending.takeFirst();
    if (QMenu* submenu = a->menu()) {
      pending += submenu->actions();
      continue;
    }
    if (actionOf(a) != action) continue;
    // Without a tag, the first item with the selector matches; with one, the stored tag must equal
    // it, and untagged items read as 0.
    if (tag && a->property(tagProperty).toInt() != *tag) continue;
    return a;
  }
  return nullptr;
}

namespace MainMenuLocalizer {

void apply(const Labels& labels, const MainMenu* menu) {
  // A null menu leaves everything as it is.
  if (!menu) return;
  applyTo(labels, menu->bar().actions(), *menu);
}

std::optional<QString> submenuKey(const QMenu& submenu, const MainMenu& app) {
  // Services and help are matched by identity first, since they hold no selector items to match.
  if (&submenu == app.servicesMenu()) return QStringLiteral("services");
  if (&submenu == app.helpMenu()) return QStringLiteral("help");
  for (const QAction* item : submenu.actions()) {
    const QString action = actionOf(item);
    if (action.isEmpty()) continue;
    if (const auto it = submenuKeys().find(action); it != submenuKeys().end()) return it.value();
  }
  return std::nullopt;
}

}  // namespace MainMenuLocalizer

}  // namespace movaro::runner
