// The calendar tab on its own: the agenda's order, its texts and its odd events, and paging
// through the lines; the back end is never reached.
#include <gtest/gtest.h>

#include "tuiworld_test.h"
#include "views.h"

namespace vxm {
namespace {

constexpr int64_t kMar4 = 1741046400;  // Tue Mar 4 2025 00:00 UTC

tuiCalEvent ev(std::string title, int64_t start, int64_t end = 0, bool allDay = false, std::string date = "",
               std::string place = "") {
  tuiCalEvent e;
  e.Title = std::move(title);
  e.Start = start;
  e.End = end;
  e.AllDay = allDay;
  e.Date = std::move(date);
  e.Place = std::move(place);
  return e;
}

std::vector<std::string> texts(const std::vector<sline>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& g : l.segs) s += g.s;
    out.push_back(s);
  }
  return out;
}

TEST(TuiCal, AgendaOrderTextsAndOddEvents) {
  setenv("TZ", "UTC", 1);
  tzset();
  tuiPal p{};
  std::vector<tuiCalEvent> list = {
      ev("Review", kMar4 + 14 * 3600, kMar4 + 15 * 3600),
      ev("Standup", kMar4 + 9 * 3600, kMar4 + 9 * 3600 + 1800, false, "", "Room 1"),
      ev("Holiday", 0, 0, true, "2025-03-04"),
      ev("Call", kMar4 + 86400 + 8 * 3600, kMar4 + 86400 + 8 * 3600),  // ends as it starts
      ev("Trip", kMar4 + 86400 + 10 * 3600, kMar4 + 5 * 86400),        // several days: its first only
      ev("Note", 0, 0, false, ""),                                     // no start, no date: 1 Jan 1970
      ev("Backwards", kMar4 + 86400 + 12 * 3600, kMar4),
      ev("Far", INT64_MAX, INT64_MIN),
      ev("Before", INT64_MIN, 0),
  };
  auto got = texts(agendaLines(p, list, kMar4 + 12 * 3600));
  std::vector<std::string> want = {
      "Thu Jan 1",
      "└─ all day     Note",
      "",
      "Tue Mar 4  today",
      "├─ all day     Holiday",
      "├─ 09:00–09:30 Standup  Room 1",
      "└─ 14:00–15:00 Review",
      "",
      "Wed Mar 5",
      "├─ 08:00       Call",
      "├─ 10:00–00:00 Trip",
      "└─ 12:00       Backwards",
      "",
  };
  EXPECT_EQ(got, want);
  // An unreadable date is placed by its start.
  auto odd = texts(agendaLines(p, {ev("Odd", kMar4 + 86400 + 60, 0, true, "2025-13-99")}, 0));
  EXPECT_EQ(odd[0], "Wed Mar 5");
  EXPECT_EQ(odd[1], "└─ all day     Odd");
}

TEST(TuiCal, EmptyMonthErrorsAndPaging) {
  setenv("TZ", "UTC", 1);
  tzset();
  tuiWorld w(100, 15);  // a pane of 12 rows
  auto v = std::make_shared<calView>(*w.app);
  v->year = 2025;
  v->mon = 2;
  w.app->addTab(tuiTab{tabCal, "", "Calendar", nullptr, v});
  std::string s = w.screen();
  EXPECT_NE(s.find("\u2039 March 2025  \u203a"), std::string::npos) << s;
  EXPECT_NE(s.find("Nothing on the calendar this month."), std::string::npos);
  // Ten days of one event: thirty lines.
  std::vector<tuiCalEvent> list;
  for (int d = 0; d < 10; d++) list.push_back(ev("e" + std::to_string(d), kMar4 + d * 86400));
  v->loaded(list);
  ASSERT_EQ(v->lines().size(), 30u);
  for (int i = 0; i < 4; i++) w.app->key(tKey{keyPgDn, 0, {}});
  EXPECT_EQ(v->scroll, 40);
  s = w.screen();
  EXPECT_EQ(v->scroll, 20);
  EXPECT_NE(s.find("e7"), std::string::npos) << s;
  EXPECT_NE(s.find("e9"), std::string::npos) << s;
  EXPECT_EQ(s.find("e6"), std::string::npos) << s;
  // A failed load shows only its error; the events come back with the next success.
  v->loaded(std::unexpected(base::newError("boom")));
  EXPECT_EQ(texts(v->lines()), (std::vector<std::string>{"! boom"}));
  v->loaded(list);
  EXPECT_EQ(v->lines().size(), 30u);
  v->year = 2025;
  v->mon = 0;
  v->page(-1);
  EXPECT_EQ(v->title(), "December 2024");
  v->page(+1);
  v->page(+1);
  EXPECT_EQ(v->title(), "February 2025");
  EXPECT_TRUE(v->key(tKey{keyEsc, 0, {}}));
}

}  // namespace
}  // namespace vxm
