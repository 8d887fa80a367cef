#pragma once

#include "core/async/instant.h"

namespace movaro {

class Scheduler;

struct LocalDate {
  int day = 1;
  int month = 1;
  int year = 1970;

  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// Calendar arithmetic in the user's local time zone.
class LocalCalendar {
 public:
  virtual ~LocalCalendar() = default;

  // The local calendar date of an instant.
  virtual LocalDate dateOf(Instant instant) const = 0;
  // The local wall-clock time year-month-day hour:00 as an instant. Days out of range roll over
  // into the neighbouring months (day 0 is the last day of the previous month).
  virtual Instant at(int year, int month, int day, int hour) const = 0;
};

// Follows the scheduler's local time zone, so that tests set zones on virtual time.
class SystemLocalCalendar final : public LocalCalendar {
 public:
  explicit SystemLocalCalendar(const Scheduler& scheduler) : scheduler_(scheduler) {}

  LocalDate dateOf(Instant instant) const override;
  Instant at(int year, int month, int day, int hour) const override;

 private:
  const Scheduler& scheduler_;
};

// "YYYY-MM-DD" of the local date, zero-padded.
QString formatLocalDate(const LocalCalendar& calendar, Instant instant);

}  // namespace movaro
