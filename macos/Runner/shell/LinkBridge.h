#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

namespace movaro::channels {
class MethodChannel;
}

namespace movaro::runner {

// Links of the application's own scheme on their way to App: delivered at once when App has
// asked for its launch link, kept (only the latest) until then. The start-up builds one.
class LinkBridge {
 public:
  // `showMainWindow` brings the main window forward for every link of ours.
  explicit LinkBridge(std::function<void()> showMainWindow);

  // Delivers a link to App; set by whoever serves bridge/tray.
  std::function<void(const QString&)> send;

  // Opened URLs as received: only "movaro" links are taken, as the text that came in.
  void receive(const QStringList& urls);
  // "takeLaunchUrl": the kept link, if any; links go straight to `send` from now on.
  std::optional<QString> takeLaunchUrl();

  const std::optional<QString>& pending() const { return pending_; }
  bool appReady() const { return appReady_; }

  // A `send` that hands the link to App with "openUrl" on bridge/tray.
  static std::function<void(const QString&)> openUrlOn(const channels::MethodChannel& tray);

 private:
  std::function<void()> showMainWindow_;
  std::optional<QString> pending_;
  bool appReady_ = false;
};

// A text that parses as a URL with a scheme.
bool isUrlText(const QString& text);
// A link of the application's own scheme "movaro", in any case.
bool isOwnLink(const QString& text);
// The URLs a launch was asked to open: on Linux, the URL arguments after the program's name.
QStringList openedUrlArguments(const QStringList& arguments);

}  // namespace movaro::runner
