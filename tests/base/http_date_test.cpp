/*
 * Checks HTTP date text against Unix seconds in both directions. Formatting is checked at the
 * epoch, before it and on a leap day. Parsing goes through a table of three date layouts,
 * fractions of a second and texts to refuse; for example ".25" must give 250000000 nanoseconds.
 */
#include "base/http_date.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpDate, Format) {
  EXPECT_EQ(base::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(base::FormatHttpDate(1614834367), "Thu, 04 Mar 2021 05:06:07 GMT");
  EXPECT_EQ(base::FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // One day is 86400 seconds, so a negative time has to step back over the year's start.
  EXPECT_EQ(base::FormatHttpDate(-86400), "Wed, 31 Dec 1969 00:00:00 GMT");
}

TEST(HttpDate, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t sec;
    std::int64_t nsec;
  } cases[] = {
      {"Thu, 04 Mar 2021 05:06:07 GMT", true, 1614834367, 0},
      {"thu, 04 mar 2021 05:06:07 GMT", true, 1614834367, 0},
      {"Thursday, 04-Mar-21 05:06:07 GMT", true, 1614834367, 0},
      {"Thursday, 04-Mar-21 05:06:07 CET", true, 1614834367, 0},  // zone read as UTC
      {"Thu Mar  4 05:06:07 2021", true, 1614834367, 0},
      {"Thu, 04 Mar 2021 05:06:07.25 GMT", true, 1614834367, 250000000},
      {"Sat, 01 Jan 1969 00:00:00 GMT", true, -31536000, 0},  // weekday is not checked
      {"Thu, 29 Feb 2021 05:06:07 GMT", false, 0, 0},
      {"Thu, 04 Mar 2021 24:00:00 GMT", false, 0, 0},
      {"Thu, 04 Mar 2021 05:06:07 UTC", false, 0, 0},
      {"Thu, 04 Mar 2021 05:06:07 GMT x", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::UnixTime t;
    ASSERT_EQ(base::ParseHttpDate(c.text, t), c.ok);
    // After a refusal t is left unchecked, so the zeros in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.nsec, c.nsec);
  }
}

}  // namespace
