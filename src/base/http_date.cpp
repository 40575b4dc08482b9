/*
 * Converts Unix seconds to an HTTP date and back by day-count arithmetic alone, so neither the
 * locale nor the process's time zone affects the result. Formatting splits the seconds into a day
 * number and a remainder, then turns the day number into a civil date. Parsing tries the layouts
 * in turn, each from the start of the text. Within a layout, the helpers cut what they match off
 * the front of one shared view, so chunks must stand in the order of the text.
 */
#include "base/http_date.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace base {
namespace {

// Rounds towards negative infinity, where C++ division truncates. Second -1 thus falls on day -1
// with remainder 86399, which is 23:59:59, not on day 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the month
  // offsets. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096, plain
  // division would give year 400; the corrections give 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For doy 306, mp is 10, so d is 1, m is 1, and the year moves
  // on by one below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The sign goes before the zeros and is not counted in width: -5 at width 4 gives "-0005".
void AppendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

}  // namespace

std::string FormatHttpDate(std::int64_t sec) {
  std::int64_t days = FloorDiv(sec, 86400);
  std::int64_t rem = sec - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Adding 7 keeps the index from going negative for days before 1970. Day 9075, 6 November 1994,
  // leaves 3, and 3 + 4 wraps to 0, Sunday.
  std::int64_t wd = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out += kShortDays[wd];
  out += ", ";
  AppendPadded(out, d, 2);
  out.push_back(' ');
  out += kShortMonths[m - 1];
  out.push_back(' ');
  AppendPadded(out, y, 4);
  out.push_back(' ');
  AppendPadded(out, rem / 3600, 2);
  out.push_back(':');
  AppendPadded(out, rem / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, rem % 60, 2);
  out += " GMT";
  return out;
}

namespace {

bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// One or two digits, exactly two when fixed.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Signed decimal, the whole text.
bool Atoi(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Stops while v * 10 + 9 still fits, so the next step cannot overflow.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Matches a table entry as a prefix and leaves the rest in s. "Sunday, " therefore passes the
// short table as "Sun", and that layout fails only at the comma.
template <std::size_t N>
bool Lookup(std::string_view& s, const char* const (&tab)[N], int& idx) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string_view v = tab[i];
    if (s.size() >= v.size() && EqualFoldAscii(s.substr(0, v.size()), v)) {
      idx = static_cast<int>(i);
      s.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A literal of the layout; a space in it matches a run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix.front() == ' ') {
      // At the end of the value a layout space still matches; whatever the layout asks for next
      // then fails on the empty view.
      if (!value.empty() && value.front() != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value.front() != prefix.front()) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Length of a sign and its digits, or 0 without digits or above 12. "+3" gives 2, but "+0100"
// reads as 100 and gives 0.
std::size_t SignedOffsetLen(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  std::size_t n = 1;
  std::int64_t x = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
    if (x > INT64_MAX / 10) return 0;
    x = x * 10 + (v[n] - '0');
    ++n;
  }
  if (n == 1 || x > 12) return 0;
  return n;
}

// Length of a zone abbreviation at the start of v, 0 when there is none.
std::size_t TimeZoneLen(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
  if (v.substr(0, 3) == "GMT") return 3 + SignedOffsetLen(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return SignedOffsetLen(v);
  // Counting goes to six, not five, so that a longer run of capitals reaches the default case
  // instead of passing as a five-letter zone.
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

int DaysIn(int month, std::int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

enum class Tok {
  Lit,
  WeekDay,
  LongWeekDay,
  ZeroDay,
  UnderDay,
  Month,
  LongYear,
  Year,
  Hour,
  Minute,
  Second,
  Zone
};
// One step of a layout; lit is read only when tok is Lit.
struct Chunk {
  Tok tok;
  std::string_view lit = {};
};

// The three date forms that HTTP allows, in the order they are tried.
const std::vector<Chunk> kLayouts[] = {
    // "Mon, 02 Jan 2006 15:04:05 GMT"
    {{Tok::WeekDay},
     {Tok::Lit, ", "},
     {Tok::ZeroDay},
     {Tok::Lit, " "},
     {Tok::Month},
     {Tok::Lit, " "},
     {Tok::LongYear},
     {Tok::Lit, " "},
     {Tok::Hour},
     {Tok::Lit, ":"},
     {Tok::Minute},
     {Tok::Lit, ":"},
     {Tok::Second},
     {Tok::Lit, " GMT"}},
    // "Monday, 02-Jan-06 15:04:05 MST"
    {{Tok::LongWeekDay},
     {Tok::Lit, ", "},
     {Tok::ZeroDay},
     {Tok::Lit, "-"},
     {Tok::Month},
     {Tok::Lit, "-"},
     {Tok::Year},
     {Tok::Lit, " "},
     {Tok::Hour},
     {Tok::Lit, ":"},
     {Tok::Minute},
     {Tok::Lit, ":"},
     {Tok::Second},
     {Tok::Lit, " "},
     {Tok::Zone}},
    // "Mon Jan _2 15:04:05 2006"
    {{Tok::WeekDay},
     {Tok::Lit, " "},
     {Tok::Month},
     {Tok::Lit, " "},
     {Tok::UnderDay},
     {Tok::Lit, " "},
     {Tok::Hour},
     {Tok::Lit, ":"},
     {Tok::Minute},
     {Tok::Lit, ":"},
     {Tok::Second},
     {Tok::Lit, " "},
     {Tok::LongYear}},
};

// Writes out only once the whole text has matched, so a failed attempt leaves it untouched for the
// next layout.
bool ParseLayout(std::string_view v, const std::vector<Chunk>& layout, UnixTime& out) {
  std::int64_t year = 1;
  int month = 1, day = 1, hour = 0, min = 0, sec = 0, idx = 0;
  std::int64_t nsec = 0;
  for (const Chunk& c : layout) {
    switch (c.tok) {
      case Tok::Lit:
        if (!Skip(v, c.lit)) return false;
        break;
      case Tok::WeekDay:
        // The index is dropped: the weekday must be a known name but is not compared with the
        // date.
        if (!Lookup(v, kShortDays, idx)) return false;
        break;
      case Tok::LongWeekDay:
        if (!Lookup(v, kLongDays, idx)) return false;
        break;
      case Tok::Month:
        if (!Lookup(v, kShortMonths, idx)) return false;
        month = idx + 1;
        break;
      case Tok::UnderDay:
        if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        if (!GetNum(v, false, day)) return false;
        break;
      case Tok::ZeroDay:
        if (!GetNum(v, true, day)) return false;
        break;
      case Tok::LongYear:
        // The digit test keeps out a leading sign, which Atoi would accept.
        if (v.size() < 4 || !IsDigit(v, 0) || !Atoi(v.substr(0, 4), year)) return false;
        v.remove_prefix(4);
        break;
      case Tok::Year:
        if (v.size() < 2 || !Atoi(v.substr(0, 2), year)) return false;
        v.remove_prefix(2);
        // Two-digit years run from 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Tok::Hour:
        if (!GetNum(v, false, hour) || hour >= 24) return false;
        break;
      case Tok::Minute:
        if (!GetNum(v, true, min) || min >= 60) return false;
        break;
      case Tok::Second: {
        // A leap second written as 60 is refused.
        if (!GetNum(v, true, sec) || sec >= 60) return false;
        // A fraction of a second is accepted although the layout has none.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
          std::size_t n = 2;
          while (IsDigit(v, n)) ++n;
          // The separator and at most nine digits count; further digits are consumed but dropped.
          // For ".5", used is 2 and eight multiplications by ten turn 5 into 500000000
          // nanoseconds.
          std::size_t used = std::min<std::size_t>(n, 10);
          std::int64_t frac = 0;
          if (!Atoi(v.substr(1, used - 1), frac) || frac < 0) return false;
          for (std::size_t k = used; k < 10; ++k) frac *= 10;
          nsec = frac;
          v.remove_prefix(n);
        }
        break;
      }
      case Tok::Zone: {
        // Zone names carry no known offset: the time reads as UTC.
        if (v.size() >= 3 && v.substr(0, 3) == "UTC") {
          v.remove_prefix(3);
          break;
        }
        std::size_t n = TimeZoneLen(v);
        if (n == 0) return false;
        v.remove_prefix(n);
        break;
      }
    }
  }
  if (!v.empty()) return false;
  // Checked after the loop because the day can precede its month and year in the text; 29 February
  // passes in 2000 but not in 1900.
  if (day < 1 || day > DaysIn(month, year)) return false;
  out.sec = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
            hour * 3600 + min * 60 + sec;
  out.nsec = nsec;
  return true;
}

}  // namespace

// kLayouts is filled during static initialisation, so this must not be called from another file's
// static initialiser, which may run first.
bool ParseHttpDate(std::string_view v, UnixTime& out) {
  for (const auto& layout : kLayouts) {
    if (ParseLayout(v, layout, out)) return true;
  }
  return false;
}

}  // namespace base
