/*
 * Converts Instant to and from QDateTime and ISO 8601 text while keeping microseconds, which
 * QDateTime does not carry: the sub-millisecond part is split off and then written or parsed
 * separately from the part QDateTime handles.
 */
#include "core/async/instant.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QRegularExpression>
#include <QString>

namespace movaro {

namespace {
constexpr std::int64_t kMicrosPerMilli = 1000;
}  // namespace

std::optional<Instant> Instant::fromDateTime(const QDateTime& dateTime) {
  if (!dateTime.isValid()) return std::nullopt;
  return fromMillisSinceEpoch(dateTime.toMSecsSinceEpoch());
}

QDateTime Instant::toDateTime() const {
  // Truncates to the millisecond below, since toMillisSinceEpoch rounds towards the past.
  return QDateTime::fromMSecsSinceEpoch(toMillisSinceEpoch(), Qt::UTC);
}

QString Instant::toIsoString() const {
  const std::int64_t millis = toMillisSinceEpoch();
  // Always 0 to 999 because millis is floored: micros -1 gives millis -1 and subMillis 999,
  // printed as 23:59:59.999999Z.
  const std::int64_t subMillis = micros_ - millis * kMicrosPerMilli;
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
  // Milliseconds and remainder recombine into six digits: 1500 µs gives msec 1, remainder 500,
  // text "001500".
  const int fraction = utc.time().msec() * 1000 + static_cast<int>(subMillis);
  return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('.') +
         QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0')) + QLatin1Char('Z');
}

std::optional<Instant> Instant::fromIsoString(QStringView text) {
  // QDateTime reads the calendar part; it stops at milliseconds, so the fraction is read here.
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:[.,](\d{1,9}))?(Z|[+-]\d{2}:\d{2})$)"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  QString base = match.captured(1);
  const QString zone = match.captured(3);
  // The fraction is left out so QDateTime parses only to whole seconds; impossible dates such as
  // February 30 yield an invalid result.
  QDateTime dateTime = QDateTime::fromString(base + zone, Qt::ISODate);
  if (!dateTime.isValid()) return std::nullopt;
  std::int64_t micros = 0;
  if (match.hasCaptured(2)) {
    // Keeps the first six digits and pads on the right: ".5" becomes 500000 µs, ".1234567" becomes
    // 123456.
    QString digits = match.captured(2).left(6);
    while (digits.size() < 6) digits.append(QLatin1Char('0'));
    micros = digits.toLongLong();
  }
  return fromMicrosSinceEpoch(dateTime.toMSecsSinceEpoch() * kMicrosPerMilli + micros);
}

std::size_t qHash(Instant instant, std::size_t seed) noexcept {
  // Hashes the microsecond count, so instants that compare equal hash equally.
  return ::qHash(static_cast<qint64>(instant.microsSinceEpoch()), seed);
}

}  // namespace movaro
