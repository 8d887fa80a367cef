#include "core/runtime/local_calendar.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include "core/async/scheduler.h"

namespace movaro {

LocalDate SystemLocalCalendar::dateOf(Instant instant) const {
  const QDate date = scheduler_.toLocalDateTime(instant).date();
  return LocalDate{date.day(), date.month(), date.year()};
}

Instant SystemLocalCalendar::at(int year, int month, int day, int hour) const {
  // Count from the first of the month so that day 0 or -1 lands in the previous month.
  const int monthIndex = year * 12 + (month - 1);
  const int normalizedYear = monthIndex >= 0 ? monthIndex / 12 : -((-monthIndex + 11) / 12);
  const int normalizedMonth = monthIndex - normalizedYear * 12 + 1;
  const QDate date = QDate(normalizedYear, normalizedMonth, 1).addDays(day - 1);
  const QTimeZone zone = scheduler_.localTimeZone();
  QDateTime target(date, QTime(hour, 0), zone);
  // An hour skipped by a daylight-saving change: count the hours from the start of the day.
  if (!target.isValid()) target = date.startOfDay(zone).addSecs(static_cast<qint64>(hour) * 3600);
  return Instant::fromDateTime(target).value_or(Instant{});
}

QString formatLocalDate(const LocalCalendar& calendar, Instant instant) {
  const LocalDate date = calendar.dateOf(instant);
  return QStringLiteral("%1-%2-%3")
      .arg(date.year, 4, 10, QLatin1Char('0'))
      .arg(date.month, 2, 10, QLatin1Char('0'))
      .arg(date.day, 2, 10, QLatin1Char('0'));
}

}  // namespace movaro
