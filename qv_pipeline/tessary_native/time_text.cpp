/*
 * Turns microsecond counts into UTC texts and ISO-8601 texts back into microsecond counts. Both
 * formatters split the count with civil_time and print the fields at fixed widths. The parser
 * carries one position through the text, which the small readers move past what they accept, and a
 * text counts as valid only if that position ends exactly at its end. Field ranges are tested
 * after all the fields are read, before any arithmetic on them.
 */
#include "tessary_native/time_text.h"

#include <chrono>
#include <cstdio>

namespace qv::tessary {
namespace {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// One instant split in two; time counts from the midnight that starts date, so it is never
// negative.
struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::microseconds> time;
};

// Pure calendar arithmetic, so no libc time call and nothing thread-unsafe.
CivilTime civil_time(std::int64_t micros) {
  const Micros point{std::chrono::microseconds(micros)};
  // floor goes to the earlier day also before 1970, where a plain cast would round towards zero:
  // -1 becomes 1969-12-31 23:59:59.999999.
  const auto day = std::chrono::floor<std::chrono::days>(point);
  return CivilTime{std::chrono::year_month_day(day),
                   std::chrono::hh_mm_ss<std::chrono::microseconds>(point - day)};
}

// Reads exactly `count` digits at `pos` and advances past them.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // A text that is too short or holds a non-digit leaves pos where it was, because pos moves only
  // after the last digit. Signs and blanks are not digits, so "+1" is refused.
  if (text.size() < pos + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Moves pos on a match only. That lets the parser try 'T' and then a space at the same place, and
// lets read_zone treat its ':' as optional.
bool expect_char(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

// The fraction after the seconds' '.', as microseconds.
std::optional<std::int64_t> read_fraction(std::string_view text, std::size_t& pos) {
  std::int64_t micros = 0;
  std::size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Digits after the sixth are passed over but not added, so ".1234567" gives 123456, cut rather
    // than rounded, and a long fraction cannot overflow.
    if (digits < 6) micros = micros * 10 + (text[pos] - '0');
    ++digits;
    ++pos;
  }
  if (digits == 0) return std::nullopt;
  // Scales a short fraction up to microseconds: ".5" reads as 5 with one digit, and five steps
  // make it 500000.
  for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  return micros;
}

// The zone designator at the end: the offset east of UTC in minutes.
std::optional<int> read_zone(std::string_view text, std::size_t& pos) {
  // A text that ends here has no zone and counts as UTC.
  if (pos == text.size()) return 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
    return 0;
  }
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  auto hours = read_digits(text, pos, 2);
  if (!hours) return std::nullopt;
  expect_char(text, pos, ':');  // "+01:00" and "+0100" are both ISO-8601
  auto minutes = read_digits(text, pos, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" gives -330.
  return sign * (*hours * 60 + *minutes);
}

}  // namespace

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string compact_time_text(std::int64_t micros) {
  const CivilTime t = civil_time(micros);
  char text[40];
  // The zero-padded widths make the texts sort like the times for years 0000 to 9999; without the
  // padding, month 2 would sort after month 12.
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d.%06lldZ", int(t.date.year()),
                unsigned(t.date.month()), unsigned(t.date.day()), int(t.time.hours().count()),
                int(t.time.minutes().count()), int(t.time.seconds().count()),
                static_cast<long long>(t.time.subseconds().count()));
  return text;
}

std::string date_text(std::int64_t micros) {
  const CivilTime t = civil_time(micros);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(t.date.year()), unsigned(t.date.month()),
                unsigned(t.date.day()));
  return text;
}

std::optional<std::int64_t> parse_iso8601_micros(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_digits(text, pos, 4);
  if (!year || !expect_char(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !expect_char(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day || !(expect_char(text, pos, 'T') || expect_char(text, pos, ' '))) return std::nullopt;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !expect_char(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || !expect_char(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t fraction = 0;
  if (expect_char(text, pos, '.')) {
    auto read = read_fraction(text, pos);
    if (!read) return std::nullopt;
    fraction = *read;
  }
  auto zone_minutes = read_zone(text, pos);
  // Anything left after the zone makes the whole text invalid, such as a blank after "Z".
  if (!zone_minutes || pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // year_month_day takes any numbers without complaint, so ok() is what refuses 2026-02-29. A leap
  // second written as :60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch();
  // Local time is ahead of UTC by the offset, so the offset is subtracted. The minutes may go
  // negative and carry into the day before: 01:30+02:00 is 1 hour and -90 minutes, which is 23:30
  // of the previous day.
  const auto clock = std::chrono::hours(*hour) + std::chrono::minutes(*minute - *zone_minutes) +
                     std::chrono::seconds(*second);
  return std::chrono::duration_cast<std::chrono::microseconds>(days + clock).count() + fraction;
}

}  // namespace qv::tessary
