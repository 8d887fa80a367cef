#pragma once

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

}  // namespace movaro
