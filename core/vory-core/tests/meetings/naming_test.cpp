#include "meetings/naming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace vory::core {
namespace {

using Opt = std::optional<std::string>;

TEST(Naming, TitleRules) {
  struct Case {
    const char* name;
    Opt in;
    Opt clean;
    Opt unknown_filtered;
    Opt continued;
  };
  const Case cases[] = {
      {"trimmed", "  Design review  ", "Design review", "Design review", "Design review (continued)"},
      {"no_title", "(no title)", std::nullopt, "(no title)", std::nullopt},
      {"no_title_spaced", " (no title) ", std::nullopt, "(no title)", std::nullopt},
      {"no_title_other_case", "(No Title)", "(No Title)", "(No Title)", "(No Title) (continued)"},
      {"unknown_meeting", "Unknown Meeting", std::nullopt, "Unknown Meeting", std::nullopt},
      {"unknown_meeting_caps", "UNKNOWN MEETING", std::nullopt, "UNKNOWN MEETING", std::nullopt},
      {"unknown", "unknown", "unknown", std::nullopt, "unknown (continued)"},
      {"unknown_spaced", " Unknown ", "Unknown", std::nullopt, "Unknown (continued)"},
      {"blank", " \u3000 ", std::nullopt, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"unicode_space", "\u2003Standup\u00a0", "Standup", "Standup", "Standup (continued)"},
      {"continued_once", "Standup (continued)", "Standup (continued)", "Standup (continued)", "Standup (continued)"},
      {"continued_two_spaces", "Standup  (continued)", "Standup  (continued)", "Standup  (continued)",
       "Standup (continued)"},
      {"continued_other_case", "Standup (Continued)", "Standup (Continued)", "Standup (Continued)",
       "Standup (Continued) (continued)"},
      {"continued_alone", "(continued)", "(continued)", "(continued)", "(continued) (continued)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(naming_clean_title(c.in), c.clean);
    EXPECT_EQ(naming_filter_unknown(c.in), c.unknown_filtered);
    EXPECT_EQ(naming_continued_title(c.in), c.continued);
  }
}

TEST(Naming, DefaultTitle) {
  EXPECT_EQ(naming_default_title("Teams", "14:00"), "Microsoft Teams, 14:00");
  EXPECT_EQ(naming_default_title("Meet", ""), "Google Meet");
  EXPECT_EQ(naming_default_title("unknown", "14:00"), "Meeting at 14:00");
  EXPECT_EQ(naming_default_title(std::nullopt, ""), "Meeting");
  EXPECT_EQ(naming_default_title("  Zoom ", "08:05"), "Zoom, 08:05");
}

TEST(Naming, GenericTitlesAndPick) {
  struct Case {
    const char* text;
    bool generic;
  };
  const Case cases[] = {
      {"Meeting at 14:00", true},
      {" Meeting at 14:00 ", true},
      {"Meeting at 14:00 extra", false},
      {"A, 12:34", true},
      {", 12:34", false},
      {"Zoom, 1:30", false},
      {"Zoom, 09:30", true},
      {"Weekly planning, 14:05", true},
      {"Meeting at 9:30", false},
      {"Team sync 09:30", false},
      {"Meeting at 99:99", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(naming_is_generic_title(c.text), c.generic);
  }
  EXPECT_EQ(naming_pick_title("Untitled"), std::nullopt);
  EXPECT_EQ(naming_pick_title("untitled meeting"), std::nullopt);
  EXPECT_EQ(naming_pick_title("Meeting at 10:00"), std::nullopt);
  EXPECT_EQ(naming_pick_title("Zoom, 10:00"), std::nullopt);
  EXPECT_EQ(naming_pick_title("(no title)"), std::nullopt);
  EXPECT_EQ(naming_pick_title("Quarterly planning"), "Quarterly planning");
  EXPECT_EQ(naming_pick_title("  Quarterly planning "), "Quarterly planning");
}

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Naming, LocalTimeOfDay) {
  LocalZone zone("<+02>-2");
  EXPECT_EQ(format_local_hhmm(0), "02:00");
  EXPECT_EQ(format_local_hhmm(-1), "01:59");
  EXPECT_EQ(format_local_hhmm(-60'001), "01:58");
  EXPECT_EQ(format_local_hhmm(1'709'283'600'000), "11:00");
  EXPECT_EQ(format_local_hhmm(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(format_local_hhmm(std::numeric_limits<std::int64_t>::min()), "");
}

}  // namespace
}  // namespace vory::core
