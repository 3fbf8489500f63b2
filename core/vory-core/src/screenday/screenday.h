// The screen day: a date's window from 04:00 to 04:00 local time, its focus blocks with their activities
// and categories, borrowed titles, labels, cards, summary sentences and the people and organisations of
// its narratives. All of it is computation over records in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screenlog/screenlog.h"

namespace vory::core {

// ---- arithmetic on times read from files: saturating, never overflowing ----

// Sums use saturating_add (screenlog/text_rules.h).
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
// dwell_s × 1000 rounded half away from zero; negative or NaN as 0; held at the largest i64.
std::int64_t screenday_dwell_ms(double dwell_s);

// ---- the window ----

struct CivilDate {
  int year = 0;
  unsigned month = 0, day = 0;
};
// A 10-byte "%Y-%m-%d" that names a real date.
std::optional<CivilDate> screenday_parse_date(std::string_view text);
CivilDate screenday_next_date(CivilDate d);
std::string screenday_date_text(CivilDate d);
// The instant of 04:00 local time on the date: the earlier one when the hour repeats, none when skipped.
std::optional<std::int64_t> screen_day_start_ms(CivilDate d);
std::vector<Entry> screen_day_entries_in_window(std::vector<Entry> day, std::vector<Entry> next, std::int64_t from_ms,
                                                std::int64_t to_ms);
std::vector<const Entry*> timed_entries_sorted(const std::vector<Entry>& entries);

// ---- focus blocks ----

inline constexpr std::string_view kCategoryMeeting = "meeting";
inline constexpr std::string_view kCategoryMail = "mail";
inline constexpr std::string_view kCategoryChat = "chat";
inline constexpr std::string_view kCategoryCoding = "coding";
inline constexpr std::string_view kCategoryDesign = "design";
inline constexpr std::string_view kCategoryReading = "reading";
inline constexpr std::string_view kCategoryWatching = "watching";
inline constexpr std::string_view kCategoryOther = "other";

struct FocusBlock {
  std::string app, bundle, title;
  std::optional<std::string> domain;
  std::string_view category = kCategoryOther;
  std::int64_t from_ms = 0, to_ms = 0, dwell_ms = 0;
};

enum class BlockActivityKind { Call, Watching, Email, Work, Other };

struct BlockActivity {
  BlockActivityKind kind = BlockActivityKind::Other;
  std::string label, detail;
  std::optional<std::string> subject;
  std::int64_t from_ms = 0, to_ms = 0, dwell_ms = 0;
};

std::string focus_block_group_key(const Entry& e);
std::vector<FocusBlock> screen_day_focus_blocks(const std::vector<Entry>& entries);
BlockActivity focus_block_activity(const FocusBlock& b);
FocusBlock focus_block_categorise(FocusBlock b);
std::optional<std::string> browser_domain_label(const std::optional<std::string>& domain, std::string_view lname);

struct AppTotal {
  std::string app, bundle;
  std::int64_t ms = 0;
};
void month_app_totals_order(std::vector<AppTotal>& rows);

// ---- row titles ----

struct TrailStep {
  std::int64_t from_ms = 0, to_ms = 0;
  std::string app, bundle;
  std::optional<std::string> domain;
  std::string title;
  std::int64_t dwell_ms = 0;
  std::vector<std::string> things;
};

std::vector<FocusBlock> focus_blocks_borrow_titles(const std::vector<FocusBlock>& blocks);
bool title_donor_ok(const std::vector<FocusBlock>& blocks, std::size_t i, std::size_t j);
bool trail_title_donor_ok(const std::vector<TrailStep>& steps, std::size_t i, std::size_t j);
// Untitled steps (no domain, empty title) take the title of the nearest step that passes the donor test,
// all chosen on the list as it was.
void trail_borrow_titles(std::vector<TrailStep>& steps);
std::string focus_block_display_title(std::string_view title, std::string_view app,
                                      const std::optional<std::string>& domain);

// ---- summary ----

std::vector<std::string> screenday_summary(const std::vector<FocusBlock>& blocks);
std::string sentence_case(std::string_view text);
std::string text_trim_dots(std::string_view text);
std::string time_of_day_phrase(const std::vector<const BlockActivity*>& activities);
std::string part_of_day_phrase(std::string_view word);
std::vector<std::pair<std::string, std::int64_t>> subject_tally(const std::vector<const BlockActivity*>& activities,
                                                                std::int64_t floor_ms);

// ---- cards ----

struct DayCard {
  std::string title, who, summary, app, bundle;
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  std::optional<std::string> domain;
  std::string_view category = kCategoryOther;
  std::int64_t from_ms = 0, to_ms = 0, dwell_ms = 0;
};

std::string focus_block_label(const FocusBlock& b);
std::vector<DayCard> screenday_cards(const std::vector<FocusBlock>& blocks);

// ---- people and organisations ----

enum class NamedList { People, Orgs };
std::vector<std::string> screenday_named_things(const std::vector<Block>& blocks,
                                                const std::vector<std::string>& app_names,
                                                const std::vector<std::string>& owner_names, NamedList selector);

}  // namespace vory::core
