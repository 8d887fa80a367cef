/*
 * Fills the tray and native-shell labels from the catalogue's accessors. `isMac` picks the macOS
 * or the Windows wording for the starting, stopping and failed-disconnect texts, and decides
 * whether the main-menu titles are filled at all. Every other label uses the same accessor on both
 * platforms, including the close hint, the helper prompt and the unknown status.
 */
#include "l10n/native_labels.h"

#include "l10n/generated/app_localizations.h"

namespace movaro::l10n {

TrayLabels nativeLabelsFor(const AppLocalizations& l10n, bool isMac) {
  TrayLabels labels;
  labels.connect = l10n.trayConnect();
  labels.disconnect = l10n.trayDisconnect();
  labels.open = l10n.trayOpenApp();
  labels.subscriptions = l10n.navSubscriptions();
  labels.settings = l10n.navSettings();
  labels.quit = l10n.quitApp();
  // The tooltip is simply the application name.
  labels.tooltip = l10n.appName();
  // The running and stopped states reuse the general connected and disconnected status texts
  // rather than native-only messages.
  labels.statusRunning = l10n.statusConnected();
  // On macOS the starting state reuses the general "connecting" status, while Windows has a native
  // text of its own.
  labels.statusStarting = isMac ? l10n.statusConnecting() : l10n.nativeWinStatusStarting();
  labels.statusStopping = isMac ? l10n.nativeMacStatusStopping() : l10n.nativeWinStatusStopping();
  labels.statusStopped = l10n.statusDisconnected();
  // Both platforms use the Windows text for the unknown status.
  labels.statusUnknown = l10n.nativeWinStatusUnknown();
  labels.disconnectFailed = isMac ? l10n.nativeMacDisconnectFailed() : l10n.nativeWinDisconnectFailed();
  // The close hint and the helper install prompt are filled regardless of `isMac`, so the caller
  // decides whether to show them.
  labels.closeHintTitle = l10n.nativeWinCloseHintTitle();
  labels.closeHintBody = l10n.nativeWinCloseHintBody();
  labels.helperInstallPrompt = l10n.nativeMacHelperInstallPrompt();
  // Off macOS, `menu` keeps its default value.
  if (isMac) labels.menu = macMainMenuLabels(l10n);
  return labels;
}

// Builds the main-menu titles keyed by the fixed item ids the native shell uses, listed in the
// order the entries appear below.
OrderedTextMap macMainMenuLabels(const AppLocalizations& l10n) {
  // The entries follow the menu layout: the application items from "about" to "quit", then Edit
  // with its Find, Spelling and Grammar, Substitutions, Transformations and Speech groups, then
  // View, Window and Help.
  return {
      {QStringLiteral("about"), l10n.macMenuAbout()},
      {QStringLiteral("settings"), l10n.macMenuSettings()},
      {QStringLiteral("services"), l10n.macMenuServices()},
      {QStringLiteral("hide"), l10n.macMenuHide()},
      {QStringLiteral("hideOthers"), l10n.macMenuHideOthers()},
      {QStringLiteral("showAll"), l10n.macMenuShowAll()},
      {QStringLiteral("quit"), l10n.macMenuQuit()},
      {QStringLiteral("edit"), l10n.macMenuEdit()},
      {QStringLiteral("undo"), l10n.macMenuUndo()},
      {QStringLiteral("redo"), l10n.macMenuRedo()},
      {QStringLiteral("cut"), l10n.macMenuCut()},
      {QStringLiteral("copy"), l10n.macMenuCopy()},
      {QStringLiteral("paste"), l10n.macMenuPaste()},
      {QStringLiteral("pasteAndMatchStyle"), l10n.macMenuPasteAndMatchStyle()},
      {QStringLiteral("delete"), l10n.macMenuDelete()},
      {QStringLiteral("selectAll"), l10n.macMenuSelectAll()},
      {QStringLiteral("find"), l10n.macMenuFind()},
      {QStringLiteral("findEllipsis"), l10n.macMenuFindEllipsis()},
      {QStringLiteral("findAndReplace"), l10n.macMenuFindAndReplace()},
      {QStringLiteral("findNext"), l10n.macMenuFindNext()},
      {QStringLiteral("findPrevious"), l10n.macMenuFindPrevious()},
      {QStringLiteral("useSelectionForFind"), l10n.macMenuUseSelectionForFind()},
      {QStringLiteral("jumpToSelection"), l10n.macMenuJumpToSelection()},
      {QStringLiteral("spellingAndGrammar"), l10n.macMenuSpellingAndGrammar()},
      {QStringLiteral("showSpellingAndGrammar"), l10n.macMenuShowSpellingAndGrammar()},
      {QStringLiteral("checkDocumentNow"), l10n.macMenuCheckDocumentNow()},
      {QStringLiteral("checkSpellingWhileTyping"), l10n.macMenuCheckSpellingWhileTyping()},
      {QStringLiteral("checkGrammarWithSpelling"), l10n.macMenuCheckGrammarWithSpelling()},
      {QStringLiteral("correctSpellingAutomatically"), l10n.macMenuCorrectSpellingAutomatically()},
      {QStringLiteral("substitutions"), l10n.macMenuSubstitutions()},
      {QStringLiteral("showSubstitutions"), l10n.macMenuShowSubstitutions()},
      {QStringLiteral("smartCopyPaste"), l10n.macMenuSmartCopyPaste()},
      {QStringLiteral("smartQuotes"), l10n.macMenuSmartQuotes()},
      {QStringLiteral("smartDashes"), l10n.macMenuSmartDashes()},
      {QStringLiteral("smartLinks"), l10n.macMenuSmartLinks()},
      {QStringLiteral("dataDetectors"), l10n.macMenuDataDetectors()},
      {QStringLiteral("textReplacement"), l10n.macMenuTextReplacement()},
      {QStringLiteral("transformations"), l10n.macMenuTransformations()},
      {QStringLiteral("makeUpperCase"), l10n.macMenuMakeUpperCase()},
      {QStringLiteral("makeLowerCase"), l10n.macMenuMakeLowerCase()},
      {QStringLiteral("capitalize"), l10n.macMenuCapitalize()},
      {QStringLiteral("speech"), l10n.macMenuSpeech()},
      {QStringLiteral("startSpeaking"), l10n.macMenuStartSpeaking()},
      {QStringLiteral("stopSpeaking"), l10n.macMenuStopSpeaking()},
      {QStringLiteral("view"), l10n.macMenuView()},
      {QStringLiteral("enterFullScreen"), l10n.macMenuEnterFullScreen()},
      {QStringLiteral("window"), l10n.macMenuWindow()},
      {QStringLiteral("minimize"), l10n.macMenuMinimize()},
      {QStringLiteral("zoom"), l10n.macMenuZoom()},
      {QStringLiteral("bringAllToFront"), l10n.macMenuBringAllToFront()},
      {QStringLiteral("help"), l10n.macMenuHelp()},
  };
}

}  // namespace movaro::l10n
