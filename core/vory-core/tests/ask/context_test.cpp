// The screen context of a question, the picture and open windows it carries, the ready notice and the
// most used applications.

#include <fstream>

#include <gtest/gtest.h>

#include "ask/context.h"
#include "ask/ready.h"
#include "daylog/daylog.h"
#include "vory/base/log.h"
#include "vory/platform/fake_capture.h"
#include "vory/platform/fake_window_list.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace th = vory::testing;
using platform::TitledWindow;

constexpr std::uint32_t kOwn = 100;

FrontmostWindow app(std::string name, std::optional<std::string> title, std::uint32_t pid, std::string id = "") {
  return FrontmostWindow{id.empty() ? name : id, std::move(name), std::move(title), pid};
}

TEST(AskContextRead, KindsTitlesAndSites) {
  struct Case {
    FrontmostWindow front;
    std::string json;
  };
  const std::vector<Case> cases = {
      {app("zoom", std::nullopt, 5), R"({"app":"zoom","title":null,"kind":"meeting","site":null})"},
      {app("sheetview", "budget.xlsx", 5), R"({"app":"sheetview","title":"budget","kind":"spreadsheet","site":null})"},
      {app("notepadqq", "plan.docx", 5), R"({"app":"notepadqq","title":"plan","kind":"document","site":null})"},
      {app("code", "main.cpp - vory - Visual Studio Code", 5), ""},
      {app("firefox-esr", "Inbox - Gmail - Mozilla Firefox", 5), ""},
      {app("xyz", "meet.google.com/abc-defg-hij", 5), ""},
  };
  for (const Case& c : cases) {
    const auto got = ask_context_read(c.front, {}, {}, kOwn);
    ASSERT_TRUE(got) << c.front.app_name;
    if (!c.json.empty()) EXPECT_EQ(ask_context_json(got).dump(), c.json);
  }
  EXPECT_EQ(ask_context_read(app("code", "x", 5), {}, {}, kOwn)->kind, "code");
  const auto mail = ask_context_read(app("firefox-esr", "Inbox - Gmail - Mozilla Firefox", 5), {}, {}, kOwn);
  EXPECT_EQ(mail->kind, "mail");
  EXPECT_EQ(mail->site, "Gmail");
  EXPECT_EQ(ask_context_read(app("xyz", "meet.google.com/abc-defg-hij", 5), {}, {}, kOwn)->kind, "meeting");
  // A browser whose label only repeats the app has no site.
  EXPECT_EQ(ask_context_read(app("firefox", "Firefox", 5), {}, {}, kOwn)->site, std::nullopt);

  // Nothing without a window, for an excluded app, or for an app without a name.
  EXPECT_EQ(ask_context_read(std::nullopt, {}, {}, kOwn), std::nullopt);
  EXPECT_EQ(ask_context_read(app("sheetview", "budget.xlsx", 5), {}, {"sheetview"}, kOwn), std::nullopt);
  EXPECT_EQ(ask_context_read(app("", "t", 5), {}, {}, kOwn), std::nullopt);
  EXPECT_EQ(ask_context_read(app("1password", "Vault", 5), {}, {}, kOwn), std::nullopt);
}

TEST(AskContextRead, WithThePanelInFrontTheWindowBehindIsDescribed) {
  const std::vector<TitledWindow> windows = {{"vory", "Ask Vory", kOwn},
                                             {"Dock", "x", 7},
                                             {"", "nameless", 8},
                                             {"sheetview", "budget.xlsx", 9},
                                             {"sheetview", "other", 9}};
  const auto got = ask_context_read(app("vory", "Ask Vory", kOwn), windows, {}, kOwn);
  EXPECT_EQ(ask_context_json(got).dump(), R"({"app":"sheetview","title":"budget","kind":"spreadsheet","site":null})");
  EXPECT_EQ(ask_context_read(app("vory", "Ask Vory", kOwn), windows, {"sheetview"}, kOwn), std::nullopt);
  EXPECT_EQ(ask_context_read(app("vory", "Ask Vory", kOwn), {{"vory", "x", kOwn}}, {}, kOwn), std::nullopt);

  // A foreground window without a title takes another title of its process.
  const auto titled =
      ask_context_read(app("editor", "  ", 9), {{"editor", "", 9}, {"editor", "notes.md", 9}}, {}, kOwn);
  EXPECT_EQ(titled->title, "notes");
}

TEST(AskContextTables, BundleRuleAndExtensions) {
  EXPECT_TRUE(app_id_in_table("com.jetbrains.goland", {"com.jetbrains."}));
  EXPECT_TRUE(app_id_in_table("com.google.chrome.beta", {"com.google.chrome"}));
  EXPECT_FALSE(app_id_in_table("com.google.chromex", {"com.google.chrome"}));
  EXPECT_TRUE(title_has_extension("q1 report.xlsx — saved", {".xlsx"}));
  EXPECT_FALSE(title_has_extension("xlsx report", {".xlsx"}));
}

struct CaptureFixture : ::testing::Test {
  platform::FakeWindowList list;
  platform::FakeWindowCapture capture;
  AskScreenLayers layers() {
    AskScreenLayers l;
    l.front = app("vory", std::nullopt, kOwn);
    l.windows = &list;
    l.capture = &capture;
    l.own_pid = kOwn;
    return l;
  }
};

TEST_F(CaptureFixture, PicturesTheLargestWindowOfTheAppBehindThePanel) {
  list.set({{"vory", "Ask Vory", kOwn}, {"sheetview", "budget.xlsx", 9}, {"term", "shell", 10}});
  platform::Frame frame{400, 300, std::string(400 * 300 * 4, '\x40')};
  capture.set_windows({{1, 9, "small", 199, 500}, {2, 9, "a", 400, 300}, {3, 9, "b", 300, 400}, {4, 10, "t", 900, 900}},
                      {{3, frame}});
  AskCapture c = ask_capture_behind(layers(), false);
  ASSERT_TRUE(c.jpeg);
  EXPECT_TRUE(c.jpeg->starts_with("\xFF\xD8"));
  EXPECT_EQ(capture.captured(), (std::vector<std::uint64_t>{3}));  // equal areas: the later one
  EXPECT_TRUE(c.windows.empty());

  // Excluded, a browser, capture not supported or failing: no picture.
  AskScreenLayers excluded = layers();
  excluded.excluded = {"sheetview"};
  EXPECT_FALSE(ask_capture_behind(excluded, false).jpeg);
  list.set({{"firefox-esr", "page", 9}});
  EXPECT_FALSE(ask_capture_behind(layers(), false).jpeg);
  list.set({{"sheetview", "budget.xlsx", 9}});
  capture.set_windows({{2, 9, "a", 400, 300}});
  EXPECT_FALSE(ask_capture_behind(layers(), false).jpeg);
  capture.set_supported(false);
  capture.set_windows({{2, 9, "a", 400, 300}}, {{2, frame}});
  EXPECT_FALSE(ask_capture_behind(layers(), false).jpeg);
}

TEST_F(CaptureFixture, AFrameThatDoesNotEncodeIsNoPictureAndNoLogLine) {
  list.set({{"vory", "Ask Vory", kOwn}, {"sheetview", "budget.xlsx", 9}});
  capture.set_windows({{2, 9, "a", 400, 300}}, {{2, platform::Frame{400, 300, std::string(16, '\x40')}}});
  log::LogCapture logs;
  EXPECT_FALSE(ask_capture_behind(layers(), false).jpeg);
  EXPECT_EQ(capture.captured(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
}

TEST_F(CaptureFixture, ListsOpenWindowsOnceEachWithoutOwnSystemOrExcludedOnes) {
  std::vector<TitledWindow> windows = {{"vory", "Ask Vory", kOwn}, {"Dock", "Dock", 3},  {"", "nameless", 4},
                                       {"term", "shell", 5},       {"term", "shell", 6}, {"keepassxc", "Passwords", 7},
                                       {"secret", "hidden", 8}};
  for (int i = 0; i < 40; ++i) windows.push_back({"app" + std::to_string(i), "t", static_cast<std::uint32_t>(20 + i)});
  list.set(windows);
  AskScreenLayers l = layers();
  l.excluded = {"secret"};
  const AskCapture c = ask_capture_behind(l, true);
  ASSERT_EQ(c.windows.size(), kAskMaxOpenWindows);
  EXPECT_EQ(c.windows[0], (OpenWindow{"term", "shell"}));
  EXPECT_EQ(c.windows[1], (OpenWindow{"app0", "t"}));
  EXPECT_EQ(c.windows.back(), (OpenWindow{"app28", "t"}));
}

TEST_F(CaptureFixture, EwmhSystemWindowsAreNeitherBehindThePanelNorPicturedNorListed) {
  using T = platform::WindowType;
  for (T t : {T::desktop, T::dock, T::notification, T::tooltip, T::menu, T::dropdown_menu, T::popup_menu})
    EXPECT_TRUE(ask_is_system_window_type(t)) << static_cast<int>(t);
  for (T t : {T::normal, T::dialog, T::utility, T::toolbar, T::splash, T::combo, T::dnd})
    EXPECT_FALSE(ask_is_system_window_type(t)) << static_cast<int>(t);

  // A titled panel bar stacked above everything, a notification and the sheet's own open menu.
  const std::vector<TitledWindow> windows = {{"vory", "Ask Vory", kOwn},
                                             {"xfce4-panel", "Panel", 7, T::dock},
                                             {"notifyd", "Mail arrived", 8, T::notification},
                                             {"sheetview", "File", 9, T::popup_menu},
                                             {"sheetview", "budget.xlsx", 9},
                                             {"desktopd", "Desktop", 11, T::desktop},
                                             {"term", "shell", 10, T::dialog}};
  EXPECT_EQ(ask_window_behind(windows, kOwn)->app_name, "sheetview");
  const auto got = ask_context_read(app("vory", "Ask Vory", kOwn), windows, {}, kOwn);
  EXPECT_EQ(ask_context_json(got).dump(), R"({"app":"sheetview","title":"budget","kind":"spreadsheet","site":null})");

  list.set(windows);
  platform::Frame frame{400, 300, std::string(400 * 300 * 4, '\x40')};
  platform::CaptureWindow menu{1, 9, "File", 900, 900};
  menu.type = T::popup_menu;
  capture.set_windows({menu, {2, 9, "budget.xlsx", 400, 300}}, {{1, frame}, {2, frame}});
  const AskCapture c = ask_capture_behind(layers(), true);
  EXPECT_TRUE(c.jpeg);
  EXPECT_EQ(capture.captured(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(c.windows, (std::vector<OpenWindow>{{"sheetview", "budget.xlsx"}, {"term", "shell"}}));
}

TEST(AskReady, CardAndPayload) {
  const AskReadyNotice n = ask_ready_notice(std::string("a::b"), "   ", false, 1234);
  EXPECT_EQ(n.card.id, "ask-ready::::1234");
  EXPECT_EQ(n.card.body, std::nullopt);
  EXPECT_EQ(n.card.title, "Answer ready");
  EXPECT_EQ(n.card.primary, (CardAction{"open", "Open"}));
  EXPECT_EQ(n.payload.dump(), R"({"artifact":false,"card_id":"ask-ready::::1234","question":"","thread_id":null})");
  const AskReadyNotice art = ask_ready_notice(std::string("t1"), "Make a chart", true, 5);
  EXPECT_EQ(art.card.id, "ask-ready::t1::5");
  EXPECT_EQ(art.card.title, "Artifact ready");
  EXPECT_EQ(art.card.primary, (CardAction{"open", "View artifact"}));
  EXPECT_EQ(art.payload["thread_id"], "t1");
}

TEST(AskTopApps, SevenDaysRankedWithAMinuteAtLeast) {
  th::TempDir dir;
  const std::int64_t now = daylog_local_midnight("2025-03-10").value() + 12 * 3'600'000;
  auto write_day = [&](std::string_view day, const std::vector<std::string>& lines) {
    const auto path = daylog_day_path(dir.path(), day).value();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
  };
  const std::int64_t t = now - 3'600'000;
  auto entry = [&](std::int64_t start, std::int64_t end, std::string_view label) {
    return daylog_format_entry(start, end, label, {}, std::nullopt);
  };
  write_day("2025-03-10",
            {entry(t, t + 20'000, "Slack"), entry(t + 60'000, t + 119'000, "Term"),
             entry(t + 120'000, t + 179'000, "Term"), entry(t, t + 600'000, "Meeting"), entry(t, t + 600'000, "Finder"),
             entry(t, t + 600'000, "Vory notes"), entry(t, t + 90'000, "Ninety")});
  const std::int64_t y = t - 86'400'000;
  write_day("2025-03-09", {entry(y, y + 300'000, "slack"), entry(y, y + 300'000, "Editor")});
  write_day("2025-03-02", {entry(y - 7 * 86'400'000, y, "TooOld")});
  const std::vector<TopApp> got = ask_top_apps_read(dir.path(), now);
  std::vector<std::string> shown;
  for (const TopApp& a : got) shown.push_back(a.label + "=" + std::to_string(a.minutes));
  EXPECT_EQ(shown, (std::vector<std::string>{"Slack=6", "Editor=5", "Term=2", "Ninety=1"}));
  EXPECT_EQ(top_apps_json({{"A", 3}}).dump(), R"([{"label":"A","minutes":3}])");
}

}  // namespace
}  // namespace vory::core
