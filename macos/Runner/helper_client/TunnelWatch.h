#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include "HelperClock.h"
#include "HelperState.h"

namespace movaro::runner {

// Follows the tunnel states of the status answers: tells a drop from a stop and records why the
// tunnel ended, and stops a tunnel whose engine is alive with its interface dead. All of its state
// lives on the main thread.
class TunnelWatch {
 public:
  struct Hooks {
    QString socketPath;
    // The end of the engine's log (16 KiB), none when it cannot be read; callable on any thread.
    std::function<std::optional<QString>()> readKernelLogTail;
    // Runs work off the main thread, and posts back to it.
    std::function<void(std::function<void()>)> inBackground;
    std::function<void(std::function<void()>)> onMain;
    // Stops the tunnel without counting as the user's stop; the outcome comes back on the main thread.
    std::function<void(std::function<void(bool, std::optional<QString>)>)> stopAfterFatal;
    std::function<bool()> isMainThread;
    std::function<void(const QString&)> log;
  };

  TunnelWatch(Hooks hooks, HelperClock& clock);

  static const QStringList& fatalMarkers();
  static const QStringList& silentFatalMarkers();

  void observe(HelperState state);
  // Callable from any thread.
  void willStop();
  static std::optional<QString> silentFatalReason(const QString& log);
  // The reason a drop gets from the engine's log tail: a "fatal|…" text, or the plain drop.
  static QString dropReason(const std::optional<QString>& logTail);

  const QString& lastError() const { return lastError_; }

  // A new connection starts: nothing is known of it yet.
  void resetForStart();
  // The start's answer arrived.
  void startAnswered(bool accepted) { sawRunning_ = accepted; }

  bool stopRequested() const { return stopRequested_; }
  bool fatalStopIssued() const { return fatalStopIssued_; }

  static const QString droppedReason;

 private:
  void scanForSilentFatalIfDue();
  void fatalStopDone(bool ok, const std::optional<QString>& message);

  Hooks hooks_;
  HelperClock& clock_;
  QString lastError_;
  bool stopRequested_ = false;
  bool sawRunning_ = false;
  bool fatalStopIssued_ = false;
  bool fatalScanInFlight_ = false;
  std::optional<HelperClock::Duration> lastFatalScan_;
};

}  // namespace movaro::runner
