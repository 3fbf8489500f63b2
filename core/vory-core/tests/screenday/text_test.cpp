// The screen day's text operations: trimming, folding, noise, domains and window titles.
#include <gtest/gtest.h>

#include "screenday/day_text.h"
#include "screenday/hosts.h"

namespace vory::core {
namespace {

TEST(ScreendayText, TrimFoldAndCaseFollowUnicode) {
  EXPECT_EQ(text_trim_invisible("\xEF\xBB\xBF Plan \xE2\x80\x8F"), "Plan");  // BOM, RLM
  EXPECT_EQ(text_trim_invisible("\xE2\x80\x8B"
                                "a\xE2\x80\x8D"),
            "a\xE2\x80\x8D");  // ZWJ stays
  EXPECT_EQ(text_fold_alnum_lower("Google Docs"), "googledocs");
  EXPECT_EQ(text_fold_alnum_lower("C'est d\u00e9j\u00e0"), "cestd\u00e9j\u00e0");
  // A combining accent is a mark and goes; a Roman numeral is a number and is lower-cased; emoji go.
  EXPECT_EQ(text_fold_alnum_lower("Cafe\u0301 \u2167 \U0001F600"), "cafe\u2177");
  EXPECT_EQ(text_fold_alnum_lower("\u0130x"), "i\u0307x");  // İ lower-cases to two characters
  EXPECT_EQ(text_fold_alnum_lower("?!  "), "");
  EXPECT_EQ(text_lower("STRASSE \u00c4"), "strasse \u00e4");
  EXPECT_EQ(text_upper_first("\u00dfig"), "SSig");
  EXPECT_EQ(text_upper_first("\u00e9lan"), "\u00c9lan");
}

TEST(ScreendayText, NoiseTest) {
  const std::pair<std::string, bool> rows[] = {
      {"", true},
      {"---", true},
      {"[number redacted]", true},
      {"a b c d e", true},
      {"Quarterly plan", false},
      {std::string(41, 'x'), true},
      {std::string(40, 'x'), false},
      {"12 34 56 ab", true},  // letters under two fifths
      {"\u200b", true},
  };
  for (const auto& [text, noise] : rows) EXPECT_EQ(text_is_noise(text), noise) << text;
}

TEST(ScreendayText, UrlDomainAndHostMatches) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {"ftp://files.example.com/a", std::nullopt},
      {"example.com/path?q", "example.com"},
      {"  HTTPS://WWW.Example.COM:8080/x#y ", "example.com:8080"},
      {"https://localhost/", std::nullopt},
      {"http://10.0.0.1/", std::nullopt},
      {"https://www./", std::nullopt},
      {"https://tab-search.top-chrome/", std::nullopt},
      {"https://ex ample.com/", std::nullopt},
      {"https://b\u00fccher.de/", "b\u00fccher.de"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [url, domain] : rows) EXPECT_EQ(url_domain(url), domain) << url.value_or("(none)");
  EXPECT_TRUE(domain_matches_host("zoom.us", "zoom.us"));
  EXPECT_TRUE(domain_matches_host("acme.zoom.us", "zoom.us"));
  EXPECT_FALSE(domain_matches_host("myzoom.us", "zoom.us"));
  EXPECT_EQ(video_site_name("m.YouTube.com"), "YouTube");
  EXPECT_EQ(video_site_name("www.amazon.com"), "Prime Video");  // only the host part of the row counts
  EXPECT_EQ(video_site_name("example.com"), std::nullopt);
}

TEST(ScreendayText, EditorMarksComeOffOnCharacterBoundaries) {
  const std::pair<std::string, std::string> rows[] = {
      {"\u25cf * (3) Draft plan \u2014 Edited", "Draft plan"},
      {"[99+] General", "General"},
      {"() Notes", "() Notes"},
      {"(x) Notes", "(x) Notes"},
      {"Plan - UNSAVED \u25cf", "Plan"},
      {"(untitled)", ""},
      {"(Untitled)", "(Untitled)"},
      {"\u2022 (2) [5] Inbox", "Inbox"},
      // "İ" lower-cases to two characters; the suffix still comes off whole characters.
      {"\u0130 - Edited", "\u0130"},
  };
  for (const auto& [title, clean] : rows) EXPECT_EQ(title_strip_editor_marks(title), clean) << title;
}

TEST(ScreendayText, TitleSegments) {
  struct Row {
    std::string title, app;
    std::optional<std::string> domain;
    std::vector<std::string> segments;
  };
  const Row rows[] = {
      {"Weekly report - Google Docs - Google Chrome",
       "Google Chrome",
       std::string(hosts::kGoogleEditors),
       {"Weekly report"}},
      {"general (Channel) - Design team - Slack", "Slack", std::nullopt, {"#general"}},
      {"Song (Live) | Inbox (1,234) \u00b7 12.5 MB \u2014 Loading - abc-defg-hij - Camera recording",
       "Music",
       std::nullopt,
       {"Song (Live)", "Inbox"}},
      {"Google Chrome - Meaningful", "Google Chrome", std::nullopt, {}},
      {"Plan - PLAN - plan", "Notes", std::nullopt, {"Plan"}},
      {"Code 1.9 - Ignored", "Code", std::nullopt, {}},
      {"Report - Google Chr\u2026", "Google Chrome", std::nullopt, {"Report"}},
      {"YouTube: Episode 4 - Series - YouTube", "Firefox", "youtube.com", {"Episode 4", "Series"}},
      {"Acme - acme.example.com - ann@acme.com - 3 new items", "Safari", "acme.example.com", {}},
      {"Inbox (3) - anna@example.com - Gmail", "Safari", std::string(hosts::kGmail), {"Inbox"}},
      {"Ann (DM)", "Messages", std::nullopt, {"Ann"}},
  };
  for (const Row& r : rows) EXPECT_EQ(title_segments(r.title, r.app, r.domain), r.segments) << r.title;
}

}  // namespace
}  // namespace vory::core
