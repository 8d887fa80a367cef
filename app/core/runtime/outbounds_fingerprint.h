#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

namespace movaro {

// The outbounds list without its informational entries, as canonical JSON; a text that is not a
// JSON list of objects comes back unchanged.
QString canonicalOutbounds(const QString& text);
// SHA-256 of canonicalOutbounds as 64 lower-case hex digits: equal lists give equal prints
// whatever their key order.
QString outboundsFingerprint(const QString& text);
// The same, on a background worker for large texts.
QCoro::Task<QString> computeOutboundsFingerprint(QString text);

// The print of the last outbounds text asked for, kept with that text: a stored catalogue is
// printed once however often it is connected to or reloaded, and a changed one at its first use.
class OutboundsFingerprintCache {
 public:
  using Compute = std::function<QCoro::Task<QString>(QString)>;

  explicit OutboundsFingerprintCache(Compute compute = computeOutboundsFingerprint);

  QCoro::Task<QString> fingerprint(QString text);

 private:
  struct Entry {
    QString text;
    QString fingerprint;
  };

  Compute compute_;
  // Shared with a computation in flight, which may end after its owner.
  std::shared_ptr<std::optional<Entry>> last_;
};

}  // namespace movaro
