#include "daylog/daylog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <limits>
#include <random>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activity/checks.h"
#include "daylog/privacy.h"
#include "daylog/references.h"
#include "daylog/views.h"
#include "search/search.h"
#include <fmt/format.h>
#include <atomic>
#include "settings/prefs.h"
#include "store/store.h"
#include "vory/base/error.h"
#include "vory/base/utf8.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kMin = 60'000;

// Runs the test under a time zone of its own (each test is a process of its own).
class Zone {
 public:
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

std::int64_t at(const char* day, const char* hhmm) { return *daylog_parse_hhmm(day, hhmm); }

TEST(TextCleanLine, Cases) {
  EXPECT_EQ(text_clean_line("  a \"b\" \u201Cc\u201D\t\n d\x7F"
                            "e  ",
                            100),
            "a 'b' 'c' d e");
  EXPECT_EQ(text_clean_line("abcdef", 6), "abcdef");
  EXPECT_EQ(text_clean_line("abcdefg", 6), "abcde\u2026");
  EXPECT_EQ(text_clean_line("abcd efg", 6), "abcd\u2026");  // trailing blank dropped before the ellipsis
  EXPECT_EQ(text_clean_line("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  EXPECT_EQ(text_clean_line("", 5), "");
}

TEST(DaylogFormat, PrefixesDurationsAndFields) {
  Zone z("UTC0");
  const char* d = "2026-03-09";
  const std::int64_t nine = at(d, "09:00");
  EXPECT_EQ(daylog_format_entry(nine + 10'000, nine + 50'000, "A", {}, std::nullopt), "- 09:00 A");
  EXPECT_EQ(daylog_format_entry(nine + 59 * kMin + 50'000, nine + 60 * kMin + 10'000, "A", {}, std::nullopt),
            "- 09:59\u201310:00 (0 min) A");
  EXPECT_EQ(daylog_format_entry(nine, nine + 3'599'999, "A", {}, std::nullopt), "- 09:00\u201309:59 (59 min) A");
  EXPECT_EQ(daylog_format_entry(nine, nine + 60 * kMin, "A", {}, std::nullopt), "- 09:00\u201310:00 (1 h) A");
  EXPECT_EQ(daylog_format_entry(nine, nine + 61 * kMin, "A", {}, std::nullopt), "- 09:00\u201310:01 (1 h 1 min) A");
  EXPECT_EQ(daylog_format_entry(nine, nine, "Team (sync)", {"say \"hi\""}, std::string("x (y)")),
            "- 09:00 Team sync \u2014 \"say 'hi'\" (x y)");
  EXPECT_EQ(daylog_format_entry(nine, nine, "L", {"A", "a ", "B", "C", "D"}, std::nullopt),
            "- 09:00 L \u2014 \"A\", \"B\", \"C\"");
  EXPECT_EQ(daylog_format_entry(nine, nine, std::string(45, 'x'), {}, std::string("()")),
            "- 09:00 " + std::string(39, 'x') + "\u2026");
}

TEST(DaylogParse, RoundTripAndRefusals) {
  Zone z("UTC0");
  const char* d = "2026-03-09";
  auto e = daylog_parse_line(
      d, daylog_format_entry(at(d, "10:00"), at(d, "10:30"), "Slack", {"general", "random"}, std::string("acme")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->label, "Slack");
  EXPECT_EQ(e->titles, (std::vector<std::string>{"general", "random"}));
  EXPECT_EQ(e->detail, "acme");
  EXPECT_EQ(e->kind, DayLogKind::screen);
  e = daylog_parse_line(
      d, daylog_format_entry(at(d, "10:00"), at(d, "10:00"), "Dictation", {"hello"}, std::string("in Word")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, DayLogKind::dictation);
  EXPECT_EQ(e->detail, "in Word");
  ASSERT_TRUE(daylog_parse_line(d, "- 9:5 x"));
  EXPECT_EQ(daylog_parse_line(d, "- 9:5 x")->start_ms, at(d, "09:05"));
  for (const char* bad : {"- 24:00 x", "- 09:60 x", "- 09 x", "-09:00 x", "- 09:00", "- 10:00 A \u2014 \"open"})
    EXPECT_FALSE(daylog_parse_line(d, bad)) << bad;
  e = daylog_parse_line(d, "- 10:00 A \u2014 \"t\" ()");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->detail);
  // Hand-edited lines: any number of leading zeros, and a remainder trimmed of every kind of white space.
  ASSERT_TRUE(daylog_parse_line(d, "- 0000009:+05 x"));
  EXPECT_EQ(daylog_parse_line(d, "- 0000009:+05 x")->start_ms, at(d, "09:05"));
  e = daylog_parse_line(d, "- 10:00 A \u2014 \"t\" (acme)\u00a0\u2003");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->detail, "acme");
}

TEST(DaylogTime, BerlinDstAndPosixRule) {
  for (const char* tz : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    Zone z(tz);
    // Clocks go back at 03:00 on 2026-10-25: 02:30 happens twice, the earlier instant is taken.
    const std::int64_t twice = at("2026-10-25", "02:30");
    EXPECT_EQ(twice, 1'792'888'200'000) << tz;  // 00:30 UTC
    // Clocks go forward at 02:00 on 2026-03-29: 02:30 does not exist.
    EXPECT_FALSE(daylog_parse_hhmm("2026-03-29", "02:30")) << tz;
    EXPECT_EQ(daylog_local_day(at("2026-03-09", "00:00") - 1), "2026-03-08");
    EXPECT_EQ(daylog_local_hhmm(at("2026-03-09", "23:59")), "23:59");
  }
  Zone z("UTC0");
  EXPECT_EQ(daylog_local_day(-1), "1969-12-31");
  EXPECT_EQ(daylog_local_day(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(daylog_local_hhmm(std::numeric_limits<std::int64_t>::max()), "00:00");
}

// Every half hour of a year read back as the C library reads it (the earlier instant of a time that
// happens twice, nothing for one skipped), in zones with whole-hour, half-hour and odd changes.
TEST(DaylogTime, EveryHalfHourOfAYearAsTheCLibraryReadsIt) {
  const auto reference = [](int y, int m, int d, int hour, int minute) -> std::optional<std::int64_t> {
    std::optional<std::time_t> best;
    for (int dst : {1, 0}) {
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = m - 1;
      tm.tm_mday = d;
      tm.tm_hour = hour;
      tm.tm_min = minute;
      tm.tm_isdst = dst;
      const std::time_t t = std::mktime(&tm);
      if (t == static_cast<std::time_t>(-1)) continue;
      std::tm back{};
      localtime_r(&t, &back);
      if (back.tm_year != y - 1900 || back.tm_mon != m - 1 || back.tm_mday != d || back.tm_hour != hour ||
          back.tm_min != minute)
        continue;
      if (!best || t < *best) best = t;
    }
    if (!best) return std::nullopt;
    return static_cast<std::int64_t>(*best) * 1000;
  };
  for (const char* tz : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Santiago"}) {
    Zone z(tz);
    std::tm day{};
    day.tm_year = 2026 - 1900;
    day.tm_mday = 1;
    for (int i = 0; i < 365; ++i) {
      std::tm probe = day;
      probe.tm_mday += i;
      probe.tm_hour = 12;
      timegm(&probe);
      const std::string date = fmt::format("{:04}-{:02}-{:02}", probe.tm_year + 1900, probe.tm_mon + 1, probe.tm_mday);
      for (int minute = 0; minute < 24 * 60; minute += 30) {
        const std::string hhmm = fmt::format("{:02}:{:02}", minute / 60, minute % 60);
        ASSERT_EQ(daylog_parse_hhmm(date, hhmm),
                  reference(probe.tm_year + 1900, probe.tm_mon + 1, probe.tm_mday, minute / 60, minute % 60))
            << tz << " " << date << " " << hhmm;
      }
    }
  }
}

TEST(DaylogRewrite, OrderHeaderForeignLinesAndCrlf) {
  Zone z("UTC0");
  TempDir dir;
  const char* d = "2026-03-09";
  const fs::path file = dir / "daylog" / "2026-03-09.md";
  daylog_write_line(dir.path(), at(d, "10:00"), "- 10:00 B");
  EXPECT_EQ(read(file), "# 2026-03-09\n\n- 10:00 B\n");
  daylog_write_line(dir.path(), at(d, "09:00"), "- 09:00 A");
  daylog_write_line(dir.path(), at(d, "10:00"), "- 10:00 C");  // same start counts as earlier
  daylog_write_line(dir.path(), at(d, "11:00"), "- 11:00 D");
  EXPECT_EQ(read(file), "# 2026-03-09\n\n- 09:00 A\n- 10:00 B\n- 10:00 C\n- 11:00 D\n");

  write(file, "# mine\r\nnote by hand\r\n- 12:00 X\r\n\r\ntrailing words\r\n");
  daylog_write_line(dir.path(), at(d, "08:00"), "- 08:00 Y");
  EXPECT_EQ(read(file), "# mine\nnote by hand\n- 08:00 Y\n- 12:00 X\n\ntrailing words\n");

  write(file, "");
  daylog_write_line(dir.path(), at(d, "08:00"), "- 08:00 Y");
  EXPECT_EQ(read(file), "\n- 08:00 Y\n");
  write(file, "# 2026-03-09\n\n\n\n");
  daylog_write_line(dir.path(), at(d, "08:00"), "- 08:00 Y");
  EXPECT_EQ(read(file), "# 2026-03-09\n\n- 08:00 Y\n");
  EXPECT_FALSE(fs::exists(dir / "daylog" / "2026-03-09.md.tmp"));
}

TEST(DaylogRewrite, MarksNoticesAndUnreadableFiles) {
  Zone z("UTC0");
  TempDir dir;
  const char* d = "2026-03-09";
  BroadcastReceiver<DaylogChange> changes = daylog_change_channel().subscribe();
  const std::int64_t t = at(d, "12:00");
  {
    std::lock_guard lock(daylog_marks().mutex);
    daylog_marks().marks[daylog_day_mark_key(dir.path(), d)] = t;
  }
  EXPECT_EQ(daylog_write_line(dir.path(), t - 1, "- 11:59 old"), DaylogWrite::skipped);
  EXPECT_FALSE(changes.try_recv());
  EXPECT_EQ(daylog_write_line(dir.path(), t, "- 12:00 new"), DaylogWrite::written);
  auto got = changes.try_recv();
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ(*got->value, DaylogChange(d));

  // Bytes that are not UTF-8 are kept aside and the day starts again.
  const fs::path file = dir / "daylog" / "2026-03-09.md";
  write(file, "- 12:30 caf\xe9\n");
  daylog_write_line(dir.path(), t + kMin, "- 12:01 next", {}, 42);
  EXPECT_EQ(read(file), "# 2026-03-09\n\n- 12:01 next\n");
  EXPECT_EQ(read(dir / "daylog" / "2026-03-09.md.unreadable-42"), "- 12:30 caf\xe9\n");
  EXPECT_EQ(daylog_list_days(dir.path()).size(), 1u);

  // A file that cannot be read fails the write and stays.
  if (geteuid() != 0) {
    fs::permissions(file, fs::perms::none);
    EXPECT_THROW(daylog_write_line(dir.path(), t + 2 * kMin, "- 12:02 x"), Error);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(file), "# 2026-03-09\n\n- 12:01 next\n");
  }
  EXPECT_THROW(daylog_write_line(dir.path(), std::numeric_limits<std::int64_t>::max(), "- x"), Error);
}

TEST(DaylogPaths, DayKeysAndListing) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(daylog_day_path(dir.path(), "2026-3-9", &error));
  EXPECT_EQ(error, "not a date: 2026-3-9");
  EXPECT_FALSE(daylog_day_path(dir.path(), "2026-02-30"));
  for (const char* n : {"2026-03-09.md", "2026-03-10.md", "2026-02-30.md", "2026-3-9.md", "notes.md",
                        "2026-03-10.md.tmp", ".dictated.json"})
    write(dir / "daylog" / n, "abc");
  const auto days = daylog_list_days(dir.path());
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0], (std::pair<std::string, std::uint64_t>{"2026-03-10", 3}));
  EXPECT_EQ(days[1].first, "2026-03-09");
}

class DaylogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::open(dir_ / "vory.db"); }
  void set_screen_activity(bool on, std::vector<std::string> excluded = {}) {
    Prefs p = prefs_default();
    p.screen_activity = on;
    p.screen_activity_excluded = std::move(excluded);
    store_put_kv(*store_, "prefs", prefs_save(p));
  }
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(DaylogStoreTest, MeetingLinesMerge) {
  Zone z("UTC0");
  const char* d = "2026-03-09";
  const fs::path file = dir_ / "daylog" / "2026-03-09.md";
  const std::int64_t ten = at(d, "10:00");
  daylog_write_meeting(dir_.path(), *store_, "Budget \"Q3\" review (draft)", ten, ten + 65'000, {}, {});
  EXPECT_EQ(read(file), "# 2026-03-09\n\n- 10:00\u201310:01 (1 min) Meeting \u2014 \"Budget 'Q3' review (draft)\"\n");
  // The notes: another case, two minutes later, participants and decisions.
  daylog_write_meeting(dir_.path(), *store_, " budget 'q3' REVIEW (draft)", ten + 2 * kMin, ten + 30 * kMin,
                       {"Ana", "  ", "Bo (PM)", "Cy", "Di", "Ed", "Flo"}, {"", "ship it", "a", "b", "c"});
  EXPECT_EQ(read(file),
            "# 2026-03-09\n\n- 10:00\u201310:30 (30 min) Meeting \u2014 \"budget 'q3' REVIEW (draft)\" "
            "(with Ana, Bo PM, Cy and 3 more; decided: ship it; a; b)\n");
  // Four minutes apart: a second line; an empty title merges with an empty title.
  daylog_write_meeting(dir_.path(), *store_, "budget 'q3' review (draft)", ten + 4 * kMin, ten + 5 * kMin, {}, {});
  daylog_write_meeting(dir_.path(), *store_, "", ten + 40 * kMin, ten + 41 * kMin, {"A", "B"}, {});
  daylog_write_meeting(dir_.path(), *store_, " ", ten + 42 * kMin, ten + 50 * kMin, {}, {});
  const auto entries = daylog_read_day(dir_.path(), d);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].label, "Meeting");
  EXPECT_TRUE(entries[2].titles.empty());
  EXPECT_EQ(entries[2].detail, "with A, B");
  EXPECT_EQ(entries[2].end_ms, ten + 50 * kMin);

  set_screen_activity(false);
  daylog_write_meeting(dir_.path(), *store_, "x", at("2026-03-10", "10:00"), at("2026-03-10", "11:00"), {}, {});
  EXPECT_FALSE(fs::exists(dir_ / "daylog" / "2026-03-10.md"));
}

TEST_F(DaylogStoreTest, DictationLines) {
  Zone z("UTC0");
  const char* d = "2026-03-09";
  daylog_write_dictation(dir_.path(), *store_, at(d, "09:00"), "hello \"world\"", "Word", 77);
  daylog_write_dictation(dir_.path(), *store_, at(d, "09:01"), "secret", "KeePassXC", 77);
  daylog_write_dictation(dir_.path(), *store_, at(d, "09:02"), "   ", "Word", 77);
  daylog_write_dictation(dir_.path(), *store_, at(d, "09:03"), "plain", std::nullopt, 77);
  EXPECT_EQ(
      read(dir_ / "daylog" / "2026-03-09.md"),
      "# 2026-03-09\n\n- 09:00 Dictation \u2014 \"hello 'world'\" (in Word)\n- 09:03 Dictation \u2014 \"plain\"\n");
}

TEST(DictatedTally, CountsLimitsAndBadFiles) {
  Zone z("UTC0");
  TempDir dir;
  const fs::path file = dir / "daylog" / ".dictated.json";
  daylog_dictated_add(dir.path(), at("2026-03-09", "10:00"), "  \n\t ");
  EXPECT_FALSE(fs::exists(file));
  daylog_dictated_add(dir.path(), at("2026-03-09", "10:00"), "one   two\nthree");
  daylog_dictated_add(dir.path(), at("2026-03-08", "10:00"), "x");
  EXPECT_EQ(read(file), R"({"2026-03-08":1,"2026-03-09":3})");
  for (const char* bad : {"[]", R"({"2026-03-09":-1})", R"({"a":1.5})", R"({"a":4294967296})", R"({"a":1} x)"}) {
    write(file, bad);
    EXPECT_TRUE(daylog_dictated_counts(dir.path()).empty()) << bad;
  }
  write(file, R"({"zz":1,"2026-01-01":2,"2026-01-01":5})");
  EXPECT_EQ(daylog_dictated_counts(dir.path()), (std::map<std::string, std::uint32_t>{{"2026-01-01", 5}, {"zz", 1}}));
  // 366 days kept: the oldest goes.
  std::string many = "{";
  const std::int64_t day0 = at("2024-01-01", "12:00");
  for (int i = 0; i < 366; ++i) {
    if (i) many += ",";
    many += "\"" + daylog_local_day(day0 + i * 86'400'000ll) + "\":1";
  }
  write(file, many + "}");
  daylog_dictated_add(dir.path(), day0 + 400 * 86'400'000ll, "w");
  const auto counts = daylog_dictated_counts(dir.path());
  EXPECT_EQ(counts.size(), 366u);
  EXPECT_EQ(counts.begin()->first, "2024-01-02");
  daylog_dictated_remove(dir.path());
  EXPECT_FALSE(fs::exists(file));
}

TEST(DictatedTally, WordsMatchACharacterByCharacterCount) {
  const auto by_characters = [](std::string_view text) {
    std::uint32_t n = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::optional<char32_t> c = utf8::decode_at(text, pos);
      if (!c) ++pos;
      const bool ws = c && utf8::is_white_space(*c);
      n += !ws && !in_word;
      in_word = !ws;
    }
    return n;
  };
  const std::vector<std::string> pieces = {"a",    "word", " ",    "\t",   "\n",       "\v",      "\f",     "\r",
                                           "\x08", "\x0e", "\x1f", "\x7f", "\u00a0",   "\u3000",  "\u2028", "\u0085",
                                           "\xc2", "\x85", "é",    ".",    "12345678", "        "};
  std::mt19937 rng(44);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(dictated_words(text), by_characters(text)) << "text: " << text;
  }
}

// The saved-time sums lean on it: two instants share a day number exactly when they share a day key.
TEST(DaylogDays, DayNumbersAgreeWithDayKeys) {
  for (const char* tz : {"UTC0", "Europe/Berlin", "IST-5:30", "<-03>3<-02>,M3.2.0/0,M11.1.0/0", "<+0545>-5:45"}) {
    SCOPED_TRACE(tz);
    Zone z(tz);
    std::mt19937 rng(9);
    std::int64_t t = 1'767'139'200'000;  // 2025-12-31 00:00 UTC
    std::optional<std::int64_t> prev_number = daylog_local_day_number(t);
    std::string prev_key = daylog_local_day(t);
    for (int i = 0; i < 25'000; ++i) {
      t += static_cast<std::int64_t>(rng() % 53 + 1) * kMin + static_cast<std::int64_t>(rng() % 1000);
      const std::optional<std::int64_t> number = daylog_local_day_number(t);
      const std::string key = daylog_local_day(t);
      ASSERT_TRUE(number);
      ASSERT_EQ(*number == *prev_number, key == prev_key) << prev_key << " then " << key << " at " << t;
      prev_number = number;
      prev_key = key;
    }
  }
  Zone z("UTC0");
  EXPECT_EQ(daylog_local_day_number(0), 0);
  EXPECT_EQ(daylog_local_day_number(-1), -1);
  EXPECT_EQ(daylog_local_day_number(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

// A zone file holding one fixed offset, named `abbr` (three letters).
std::string fixed_zone_file(std::int32_t offset_s, const char* abbr) {
  std::string f = "TZif";
  f.append(16, '\0');  // version 1, then reserved bytes
  auto be32 = [&f](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) be32(count);  // one type, four letters
  be32(static_cast<std::uint32_t>(offset_s));
  f.push_back('\0');  // not summer time
  f.push_back('\0');  // its name starts at letter 0
  f.append(abbr, 3);
  f.push_back('\0');
  return f;
}

// With $TZ unset the local zone is the system's zone file, which a move to another zone replaces while
// the program runs. The child process puts a file of its own in the system's place (a mount namespace
// of its own) and changes it between two readings.
TEST(DaylogTime, AChangeOfTheSystemZoneIsFollowedWhileRunning) {
  TempDir dir;
  const fs::path zone = dir / "localtime";
  const auto put_zone = [&zone](std::int32_t offset_s, const char* abbr, std::time_t stamp) {
    write(zone, fixed_zone_file(offset_s, abbr));
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    return ::utimensat(AT_FDCWD, zone.c_str(), times, 0) == 0;
  };
  ASSERT_TRUE(put_zone(-3 * 3600, "BRT", 1'000'000'000));
  constexpr int kCannot = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kCannot);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kCannot);
    unsetenv("TZ");
    tzset();
    // The look interval runs on a clock of the test's own, so no reading waits on real time.
    static std::atomic<std::int64_t> look_ms{0};
    daylog_set_zone_look_clock([] { return look_ms.load(); });
    const std::int64_t nine_utc = 1'773'046'800'000;  // 2026-03-09 09:00 UTC
    const std::int64_t late_utc = 1'773'082'800'000;  // 2026-03-09 19:00 UTC
    int failures = 0;
    const auto expect = [&failures](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "wrong: %s\n", what);
        ++failures;
      }
    };
    expect(daylog_local_hhmm(nine_utc) == "06:00", "06:00 in Brasilia");
    expect(daylog_local_day(late_utc) == "2026-03-09", "the day in Brasilia");
    expect(daylog_parse_hhmm("2026-03-09", "09:00") == nine_utc + 3 * 3600'000, "09:00 read back in Brasilia");
    expect(daylog_local_day_number(late_utc) == 20521, "the day number in Brasilia");
    expect(local_utc_offset_s(nine_utc) == -3 * 3600, "the offset in Brasilia");
    if (!put_zone(9 * 3600, "JST", 1'000'000'100)) ::_exit(kCannot);
    // Within a tenth of a second of the last look the old zone still holds; after it the file is looked at
    // again.
    look_ms += 50;
    expect(local_utc_offset_s(nine_utc) == -3 * 3600, "the offset in Brasilia until the next look");
    look_ms += 100;
    // Asked first, before any day-log time has looked at the zone again.
    expect(local_utc_offset_s(nine_utc) == 9 * 3600, "the offset in Tokyo");
    expect(daylog_local_hhmm(nine_utc) == "18:00", "18:00 in Tokyo");
    expect(daylog_local_day(late_utc) == "2026-03-10", "the day in Tokyo");
    expect(daylog_parse_hhmm("2026-03-09", "09:00") == nine_utc - 9 * 3600'000, "09:00 read back in Tokyo");
    expect(daylog_local_day_number(late_utc) == 20522, "the day number in Tokyo");
    std::fflush(stderr);
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannot) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

FrontmostWindow win(std::string name, std::string title, std::optional<std::uint32_t> pid = std::nullopt,
                    std::string id = "") {
  return {id.empty() ? name : id, std::move(name), std::move(title), pid};
}

TEST(Privacy, Verdicts) {
  struct Case {
    FrontmostWindow w;
    std::vector<std::string> excluded;
    std::uint32_t own;
    std::string reason;
    bool media;
  };
  const std::vector<Case> cases = {
      {{"", " ", std::nullopt, 7}, {}, 7, "unknown", false},
      {win("code", "x", 7), {}, 7, "self", false},
      {win("code", "x", 0), {}, 0, "", false},
      {win("vory helper", "x"), {}, 0, "self", false},
      {win("x", "x", std::nullopt, "com.vorytechnologies.vory-meeting"), {}, 0, "self", false},
      {win("1Password 7", "x"), {}, 0, "password-manager", false},
      {win("keepassxc", "x"), {}, 0, "password-manager", false},
      {win("seahorse", "Passwords"), {}, 0, "password-manager", false},
      {win("keepassx", "x"), {}, 0, "", false},
      {win("slack", "x"), {" Slack "}, 0, "excluded", false},
      {win("slack", "x"), {"  "}, 0, "", false},
      {win("bitwarden", "x"), {"bitwarden"}, 0, "password-manager", false},
      {win("chrome", "New Incognito Tab - Google Chrome"), {}, 0, "private-window", false},
      {win("chromium", "New Incognito Tab - Chromium"), {}, 0, "private-window", false},
      {win("firefox-esr", "Mozilla Firefox Private Browsing"), {}, 0, "private-window", false},
      {win("writer", "Incognito notes"), {}, 0, "", false},
      {win("chrome", "Stranger Things | Netflix - Google Chrome"), {}, 0, "", true},
      {win("chrome", "Docs - Google Chrome"), {}, 0, "", false},
      {win("spotify", "x"), {}, 0, "", true},
  };
  for (const Case& c : cases) {
    const ExclusionVerdict v = daylog_excluded_apps(c.w, c.excluded, c.own);
    EXPECT_EQ(v.reason, c.reason) << c.w.app_name << " / " << c.w.title.value_or("");
    EXPECT_EQ(v.media, c.media) << c.w.app_name << " / " << c.w.title.value_or("");
  }
}

TEST(WindowTitles, LabelsAndTitles) {
  struct Case {
    FrontmostWindow w;
    std::string label, title;
  };
  const std::vector<Case> cases = {
      {win("chrome", "Inbox (3) - Work - Gmail - Google Chrome"), "Gmail", ""},
      {win("chrome", "(12) Feed | Site - Google Chrome"), "Site", "Feed"},
      {win("editor", "\u25CF notes.txt - Editor"), "editor", "notes.txt"},
      {win("writer", "report.docx*"), "writer", "report.docx"},
      {win("writer", "\u25CF notes \u25CF"), "writer", "notes \u25CF"},
      {win("chrome", "Google Chrome"), "chrome", ""},
      {win("chrome", "Slack - Google Chrome"), "Slack", ""},
      {win("slack", "general | Acme"), "slack", ""},
      {win("chrome", "Docs - Docs - Google Chrome"), "Docs", ""},
      {win("spotify", "Spotify"), "spotify", ""},
      {win("writer", "() Inbox"), "writer", "Inbox"},
      {win("writer", "Week (notes)"), "writer", "Week (notes)"},
      {win("excel", "Budget - Q3 - Excel"), "excel", "Budget"},
      {win("", "Doc", std::nullopt, "org.x.app"), "org.x.app", "Doc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daylog_clean_window_title(c.w), (std::pair{c.label, c.title})) << c.w.title.value_or("");
  }
}

TEST(DocumentKinds, Keywords) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Packing_List-final.pdf", "packing list"},
      {"PACKINGLIST.xlsx", "packing list"},
      {"A proforma invoice", "proforma"},
      {"a purchase order invoice", "invoice"},
      {"Quotation 12.pdf", "quote"},
      {"coa_batch7.pdf", "certificate"},
      {"BL 2291.pdf", "bill of lading"},
      {"labels.pdf", std::nullopt},
      {"tablet.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(document_kind_of(text), kind) << text;
}

TEST(DocumentKinds, KeywordsOfSeveralWordsAndTheTableOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"the bill of lading", "bill of lading"},
      {"bill lading", std::nullopt},
      {"of lading", std::nullopt},
      {"lading bill of lading", "bill of lading"},
      {"die line art", "dieline"},
      {"packing slip list", std::nullopt},
      {"list packing", std::nullopt},
      {"receipt, then the packing list", "packing list"},
      {"coat", std::nullopt},
      {"spec sheets", std::nullopt},
      {"proforma\ninvoice", "proforma"},
      {"x BL", "bill of lading"},
      {"purchase_order 7", "purchase order"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(document_kind_of(text), kind) << text;
}

TEST(References, RepeatsCountOncePerKind) {
  const std::vector<Reference> refs = extract_references("PO 4500123, PO-4500123 and po 4500123; AZ 4500123");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].kind, "po_number");
  EXPECT_EQ(refs[1].kind, "az_reference");
  // Thousands of different ones all stay, in order.
  std::string many;
  for (int i = 0; i < 5000; ++i)
    many += "PO " + std::to_string(100000 + i) + ", PO " + std::to_string(100000 + i) + "; ";
  const std::vector<Reference> all = extract_references(many);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().value, "100000");
  EXPECT_EQ(all.back().value, "104999");
}

TEST(References, PatternsAndContainers) {
  EXPECT_EQ(container_check_digit("CSQU305438"), 3);
  EXPECT_EQ(container_check_digit("MSKU907032"), 3);
  const std::vector<Reference> refs = extract_references(
      "PO# 4500123 and purchase order no. AB-7788, inv_no: 2024/118 for AZ 12345; box "
      "csqu 305438 3 and MSKU9070323, bad CSQU3054384, PO 12");
  std::vector<std::string> got;
  for (const Reference& r : refs) got.push_back(r.kind + "=" + r.value + "|" + r.raw);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "po_number=4500123|PO# 4500123",
                     "po_number=AB7788|purchase order no. AB-7788",
                     "az_reference=12345|AZ 12345",
                     "invoice_number=2024118|inv no: 2024/118",
                     "container_number=CSQU3054383|CSQU3054383",
                     "container_number=MSKU9070323|MSKU9070323",
                 }));
  // The word boundary counts combining marks as part of a word: "éAZ 123" (e + U+0301) holds no reference.
  EXPECT_TRUE(extract_references("e\u0301AZ 12345").empty());
  EXPECT_EQ(extract_references("AZ 12345").size(), 1u);
  // Long texts stay bounded.
  const std::string big(200'000, 'P');
  EXPECT_TRUE(extract_references(big).empty());
}

TEST(References, APatternThatGivesUpCountsAsNoMatch) {
  // Three runs of blanks with only optional parts between them: more ways to split the blanks than the
  // engine tries. What the purchase-order pattern found before it gave up does not count either; the
  // other patterns' references stay.
  const std::string text = "PO 4500123, inv 2024/118, PO" + std::string(3000, ' ') + "x";
  std::vector<std::string> got;
  for (const Reference& r : extract_references(text)) got.push_back(r.kind + "=" + r.value);
  EXPECT_EQ(got, std::vector<std::string>{"invoice_number=2024118"});
}

}  // namespace
}  // namespace vory::core

namespace vory::core {
namespace {

TEST(DaylogViews, DeleteClearAndLeftovers) {
  Zone z("UTC0");
  TempDir dir;
  const char* d = "2026-03-09";
  for (const char* n : {"2026-03-09.md", "2026-03-10.md", ".dictated.json", ".ocr-3.jpg", ".ocr", "x.md.tmp", "notes"})
    write(dir / "daylog" / n, "x");
  daylog_clean_leftovers(dir.path());
  EXPECT_FALSE(fs::exists(dir / "daylog" / ".ocr-3.jpg"));
  EXPECT_FALSE(fs::exists(dir / "daylog" / "x.md.tmp"));
  EXPECT_TRUE(fs::exists(dir / "daylog" / ".ocr"));

  EXPECT_THROW(daylog_get_text(dir.path(), "2026-3-9"), Error);
  EXPECT_EQ(daylog_get_text(dir.path(), "2026-03-11"), "");
  EXPECT_EQ(daylog_get_text(dir.path(), d), "x");

  BroadcastReceiver<DaylogChange> changes = daylog_change_channel().subscribe();
  const std::int64_t t = at(d, "12:00");
  daylog_delete_day(dir.path(), d, t);
  EXPECT_FALSE(fs::exists(dir / "daylog" / "2026-03-09.md"));
  EXPECT_EQ(changes.try_recv()->value, DaylogChange(d));
  daylog_delete_day(dir.path(), "2026-03-01", t);  // no file: still marked and announced
  EXPECT_EQ(changes.try_recv()->value, DaylogChange("2026-03-01"));
  EXPECT_EQ(daylog_write_line(dir.path(), t - 1, "- 11:59 a"), DaylogWrite::skipped);
  EXPECT_EQ(daylog_write_line(dir.path(), t, "- 12:00 b"), DaylogWrite::written);
  (void)changes.try_recv();

  daylog_clear_all(dir.path(), t + kMin);
  EXPECT_TRUE(daylog_list_days(dir.path()).empty());
  EXPECT_TRUE(fs::exists(dir / "daylog" / ".dictated.json"));
  auto cleared = changes.try_recv();
  ASSERT_TRUE(cleared && cleared->value);
  EXPECT_EQ(*cleared->value, DaylogChange());
  EXPECT_EQ(daylog_write_line(dir.path(), at("2026-03-08", "09:00"), "- 09:00 old"), DaylogWrite::skipped);

  // A folder that exists but cannot be listed is an error, not an empty log.
  if (geteuid() != 0) {
    fs::permissions(dir / "daylog", fs::perms::owner_write);
    EXPECT_THROW(daylog_clear_all(dir.path(), t), Error);
    fs::permissions(dir / "daylog", fs::perms::owner_all);
  }
}

TEST(DaylogViews, StretchesAndSavedTime) {
  Zone z("UTC0");
  TempDir dir;
  EXPECT_EQ(daylog_range_error("2026-03-10", "2026-03-09"), "not a range: 2026-03-10..2026-03-09");
  EXPECT_TRUE(daylog_range_error("202-03-10", "2026-03-10"));
  EXPECT_FALSE(daylog_range_error("2026-03-10", "2026-03-10"));
  const std::int64_t day0 = at("2026-01-01", "10:00");
  for (int i = 0; i < 70; ++i) {
    const std::int64_t s = day0 + i * 86'400'000ll;
    daylog_write_line(dir.path(), s, daylog_format_entry(s, s + kMin, "A", {}, std::nullopt));
  }
  const auto stretches = daylog_stretches(dir.path(), "2026-01-01", "2026-12-31");
  ASSERT_EQ(stretches.size(), 62u);
  EXPECT_EQ(stretches.front().date, "2026-01-09");
  EXPECT_LT(stretches.front().start_ms, stretches.back().start_ms);

  const char* d = "2026-03-09";
  for (const char* m : {"10:00 Weekly sync", "10:02 weekly SYNC", "10:04 Weekly sync", "11:00 Weekly sync 2"}) {
    const std::string hm(m, 5);
    daylog_write_line(dir.path(), at(d, hm.c_str()),
                      daylog_format_entry(at(d, hm.c_str()), at(d, hm.c_str()), "Meeting", {m + 6}, std::nullopt));
  }
  write(dir / "daylog" / ".dictated.json", R"({"2026-03-09":120,"2026-03-10":600,"2026-03-11":1})");
  std::vector<DictationWords> rows = {{at("2026-03-09", "09:00"), 100}, {at("2026-03-10", "09:00"), 700}};
  auto saved = daylog_saved_stats(dir.path(), "2026-03-09", "2026-03-11", rows);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].words, 120u);
  // A day the rows come back to after another adds up over both runs: 130 beats the tally's 120.
  rows.emplace_back(at("2026-03-09", "11:00"), 30);
  saved = daylog_saved_stats(dir.path(), "2026-03-09", "2026-03-11", rows);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].words, 130u);
  EXPECT_EQ(saved[0].meetings, 3u);  // 10:00 and 10:02 are one meeting
  EXPECT_DOUBLE_EQ(saved[0].meeting_min, 45.0);
  EXPECT_EQ(saved[1].words, 700u);
  EXPECT_NEAR(saved[2].dictation_min, 1.0 / 40 - 1.0 / 150, 1e-12);
  EXPECT_TRUE(daylog_saved_stats(dir.path(), "2026-01-01", "2026-01-31", {}).empty());  // screen entries only
  // The day's meetings are read again once its file changes, and not before.
  daylog_write_line(dir.path(), at(d, "15:00"),
                    daylog_format_entry(at(d, "15:00"), at(d, "15:00"), "Meeting", {"Review"}, std::nullopt));
  EXPECT_EQ(daylog_saved_stats(dir.path(), d, d, {})[0].meetings, 4u);
  const std::string text = read(dir / "daylog" / "2026-03-09.md");
  write(dir / "daylog" / "2026-03-09.md", text.substr(0, text.find("- 15:00")));
  EXPECT_EQ(daylog_saved_stats(dir.path(), d, d, {})[0].meetings, 3u);
}

TEST(DaylogViews, RecentApps) {
  Zone z("UTC0");
  TempDir dir;
  const auto line = [&](const char* day, const char* hm, int minutes, const char* label) {
    const std::int64_t s = at(day, hm);
    daylog_write_line(dir.path(), s, daylog_format_entry(s, s + minutes * kMin, label, {}, std::nullopt));
  };
  line("2026-03-10", "09:00", 10, "Slack");
  line("2026-03-10", "10:00", 30, "Editor");
  line("2026-03-10", "11:00", 50, "Meeting");
  line("2026-03-10", "12:00", 50, "github.com");
  line("2026-03-09", "09:00", 25, "slack");
  line("2026-03-09", "10:00", 5, "NoIcon");
  line("2026-03-09", "11:00", 5, "\u00c9diteur");
  write(dir / "screenlog" / "2026-03-09.jsonl", R"({"app":"Slack ","bundle":" com.slack ","start_ms":1,"end_ms":2})"
                                                "\n"
                                                R"({"app":"slack","bundle":"other","start_ms":0,"end_ms":1})"
                                                "\n"
                                                R"({"app":"NoIcon","bundle":"  ","start_ms":0,"end_ms":1})"
                                                "\n");
  std::atomic<int> probes{0};
  const auto apps = daylog_recent_apps_run(dir.path(), [&](std::string_view name) -> std::optional<std::string> {
    ++probes;
    if (name == "Editor" || name == "\u00c9diteur") return unicode_lower(name);
    return std::nullopt;
  });
  std::vector<std::string> got;
  for (const RecentApp& a : apps) got.push_back(fmt::format("{}:{}:{}", a.name, a.ms / kMin, a.bundle.value_or("-")));
  // Slack's bundle: the earliest item of the newest day that names it.
  EXPECT_EQ(got, (std::vector<std::string>{"Slack:35:other", "Editor:30:-", "\u00c9diteur:5:-"}));
  EXPECT_EQ(probes.load(), 3);
  EXPECT_TRUE(daylog_recent_apps_run(dir / "none", {}).empty());
}

}  // namespace
}  // namespace vory::core

#include <signal.h>
#include <sys/wait.h>

#include <random>

namespace vory::core {
namespace {

// A writer killed at any moment leaves the day file whole: some earlier version or the latest, never a
// torn one; what it leaves beside the file goes at the next start.
TEST(DaylogRewrite, AWriterKilledAtRandomLeavesAWholeFile) {
  Zone z("UTC0");
  TempDir dir;
  const char* d = "2026-03-09";
  const fs::path file = dir / "daylog" / "2026-03-09.md";
  std::mt19937 rng(27);
  std::size_t entries_seen = 0;
  for (int round = 0; round < 50; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        const std::int64_t s = at(d, "00:00") + (i % 1440) * kMin;
        daylog_write_line(dir.path(), s, daylog_format_entry(s, s, "App", {std::string(200, 'x')}, std::nullopt));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20'000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!fs::exists(file)) continue;  // killed before its first rename
    const std::string text = read(file);
    ASSERT_EQ(text.rfind("# 2026-03-09\n\n", 0), 0u) << "round " << round;
    ASSERT_EQ(text.back(), '\n') << "round " << round;
    std::size_t lines = 0;
    for (const std::string& l : daylog_split_lines(text)) {
      if (l.empty() || l.starts_with("# ")) continue;
      ASSERT_TRUE(daylog_parse_line(d, l)) << "round " << round << ": " << l;
      ++lines;
    }
    EXPECT_GE(lines, entries_seen) << "round " << round;  // never an older version than one already seen
    entries_seen = lines;
  }
  write(dir / "daylog" / ".ocr-1.jpg", "x");
  daylog_clean_leftovers(dir.path());
  for (const auto& e : fs::directory_iterator(dir / "daylog")) EXPECT_EQ(e.path().filename(), "2026-03-09.md");
}

}  // namespace
}  // namespace vory::core
