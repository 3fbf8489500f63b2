// The shell's smaller parts: its own commands, what's new, the panel entry points, the tray menu,
// autostart, deep links and application icons.

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_icons.h"
#include "app/autostart.h"
#include "app/deep_links.h"
#include "app/panel_entry.h"
#include "app/setup.h"
#include "app/startup_windows.h"
#include "app/tray.h"
#include "app/whats_new.h"
#include "commands/shell_commands.h"
#include "store/store.h"
#include "core_fixture.h"
#include "vory/base/log.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::error_of;

// The page log line: one line, capped, nothing a page could pass off as another line.
TEST(PageLog, EscapesLineBreaksAndControlsAndCapsTheLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ready", "ready"},
      {"a\nb", "a\\nb"},
      {"x\r\n[2026-01-01][00:00:00][vory_core::runtime][ERROR] forged",
       "x\\r\\n[2026-01-01][00:00:00][vory_core::runtime][ERROR] forged"},
      {std::string("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
      {"tab\there", "tab\\there"},
      {"back\\nslash", "back\\\\nslash"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_log_text(c.in), c.out) << c.in;

  const std::string flood(kPageLogMaxBytes + 500, 'a');
  EXPECT_EQ(page_log_text(flood), std::string(kPageLogMaxBytes, 'a') + "\xE2\x80\xA6 (500 more bytes)");
  // The cut never splits a character.
  const std::string wide = std::string(kPageLogMaxBytes - 1, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(page_log_text(wide), std::string(kPageLogMaxBytes - 1, 'a') + "\xE2\x80\xA6 (4 more bytes)");
}

// Commands, timers and panel over a headless shell with a Core and the app registered.
class AppParts : public ::testing::Test {
 protected:
  AppParts() : harness_(rows()), app_(harness_.shell(), fixture_.async, clock_, platform(), "5.3.2") {
    // A backend that is a closed local port: a sign-in started here goes nowhere.
    fixture_.endpoints.api_url = "http://127.0.0.1:9";
    fixture_.endpoints.web_url = "http://127.0.0.1:9";
    fixture_.endpoints.stream_url = "ws://127.0.0.1:9";
    fixture_.endpoints.auth_url = "http://127.0.0.1:9";
    core_ = fixture_.manage(harness_.shell());
    harness_.shell().manage(std::shared_ptr<App>(&app_, [](App*) {}));
    harness_.shell().listen([this](const shell::EmittedEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.event + "@" + e.window + " " + e.payload.dump());
    });
  }
  // The runtime's threads stop before the shell and the app they use go away.
  ~AppParts() override { fixture_.async.shutdown(); }

  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_shell_commands(r);
    return r;
  }
  AppPlatform platform() {
    AppPlatform p;
    p.args = {"/usr/bin/vory"};
    return p;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void add_panel(bool visible) {
    shell::WindowProps panel = panel_window_props(false);
    panel.visible = visible;
    ASSERT_TRUE(harness_.shell().create_window(panel).ok());
  }
  std::optional<std::string> kv(std::string_view key) { return core::store_get_kv(core_->store(), key); }
  void put(std::string_view key, std::string_view value) { core::store_put_kv(core_->store(), key, value); }

  // Runs the what's-new decision for this app version to its end.
  void run_whats_new(std::string version) {
    app_.version = std::move(version);
    auto timer = fixture_.async.spawn(whats_new_timer(&app_, core_->runtime_handle()));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(kWhatsNewDelay);
    timer.join();
    harness_.shell().run_pending();
  }

  ManualClock clock_;
  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  App app_;
  std::shared_ptr<Core> core_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(AppParts, SmallCommandsAnswerAsThePagesExpect) {
  log::LogCapture logs;
  EXPECT_EQ(error_of(harness_.call("log", Json{{"msg", "line one\n[fake][ERROR] two"}})), "<ok: null>");
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib", "[strip] line one\\n[fake][ERROR] two"));
  EXPECT_EQ(error_of(harness_.call("log", Json{{"msg", ""}})), "<ok: null>");
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib", "[strip] "));
  EXPECT_FALSE(harness_.call("log", Json{{"msg", 5}}).is_ok());

  EXPECT_EQ(harness_.call("app_placement").value().dump(),
            R"({"translocated":false,"in_applications":true,"original_path":null})");
  EXPECT_EQ(error_of(harness_.call("move_to_applications")), "Only needed on macOS");
  EXPECT_EQ(error_of(harness_.call("app_icon", Json{{"name", "no-such-program-anywhere"}})), "<ok: null>");
}

TEST_F(AppParts, QuitAppEndsTheLoopWithCodeZero) {
  EXPECT_EQ(error_of(harness_.call("quit_app")), "<ok: null>");
  EXPECT_EQ(harness_.shell().run(), 0);
}

TEST(WhatsNew, ReleaseVersionsAndTheEntryForALimit) {
  auto v = [](std::string_view t) { return release_version_parse(t); };
  EXPECT_EQ(v("5.3"), (ReleaseVersion{5, 3, 0}));
  EXPECT_EQ(v(" 5.x.1 "), (ReleaseVersion{5, 0, 1}));
  EXPECT_EQ(v("+5.3.2.9"), (ReleaseVersion{5, 3, 2}));
  EXPECT_FALSE(v("x.1"));
  EXPECT_FALSE(v("99999999999999999999.1"));
  EXPECT_FALSE(v(""));

  EXPECT_EQ(release_notes_document().size(), 3136u);
  EXPECT_EQ(whats_new_load("5.3.2"), "5.3.1");
  EXPECT_EQ(whats_new_load("5.3.0"), "5.3.0");
  EXPECT_EQ(whats_new_load("5.2.9"), "5.0.0");
  EXPECT_EQ(whats_new_load("999999.0.0"), "5.3.1");
  EXPECT_FALSE(whats_new_load("4.9.0"));
  EXPECT_FALSE(whats_new_load("not a version"));
  EXPECT_FALSE(whats_new_load("5.3.2", "[1,2]"));
  // Entries without screens are skipped; of equal versions the greater key text wins.
  EXPECT_EQ(whats_new_load("6", R"({"5.3":{"screens":[[1]]},"5.3.0":{"screens":[[1]]},"6.0":{"screens":[]}})"),
            "5.3.0");
}

TEST_F(AppParts, WhatsNewShowsANewerEntryOnceAndRecordsIt) {
  add_panel(false);
  put("ui.onboarded", "1");
  put(kWhatsNewSeenKey, "5.3.0");
  run_whats_new("5.3.2");
  EXPECT_EQ(kv(kWhatsNewSeenKey), "5.3.2");
  EXPECT_EQ(kv(kWhatsNewPendingKey), "5.3.1|5.3.2");
  EXPECT_EQ(events(), (std::vector<std::string>{"panel:view@panel \"welcome\""}));
  EXPECT_TRUE(harness_.shell().window("panel")->visible);
}

TEST_F(AppParts, WhatsNewWithoutAPanelLeavesNothingPending) {
  put("ui.onboarded", "1");
  put(kWhatsNewSeenKey, "5.3.0");
  put(kWhatsNewPendingKey, "5.0.0|5.2.0");  // an older decision nobody read
  run_whats_new("5.3.2");
  EXPECT_EQ(kv(kWhatsNewSeenKey), "5.3.2");
  EXPECT_EQ(kv(kWhatsNewPendingKey), "");
  EXPECT_TRUE(events().empty());
  // The card stands in for the screens.
  const std::vector<core::Card> cards = core_->runtime().cards().with_block([](core::CardBlock& b) { return b.cards; });
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].tier, "whats-new");
  EXPECT_EQ(cards[0].title, "Vory 5.3.2");
  EXPECT_TRUE(cards[0].id.starts_with("whats-new::5.3.1::"));
}

TEST_F(AppParts, WhatsNewKeepsQuietWhenNothingIsNewer) {
  add_panel(false);
  put("ui.onboarded", "1");
  struct Case {
    const char* version;
    std::optional<std::string> seen;
  } cases[] = {{"5.3.2", "5.3.1"}, {"5.3.2", "5.3.2"}, {"5.2.9", "5.1.0"}, {"4.9.0", std::nullopt}};
  for (const Case& c : cases) {
    if (c.seen)
      put(kWhatsNewSeenKey, *c.seen);
    else
      core::store_delete_kv(core_->store(), kWhatsNewSeenKey);
    run_whats_new(c.version);
    EXPECT_EQ(kv(kWhatsNewSeenKey), c.seen) << c.version;
    EXPECT_FALSE(kv(kWhatsNewPendingKey)) << c.version;
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(error_of(harness_.call("whats_new_show")), "Nothing new to show for this version.");
}

TEST_F(AppParts, WhatsNewForANewUserOnlyNotesTheVersion) {
  add_panel(false);
  run_whats_new("5.3.2");
  EXPECT_EQ(kv(kWhatsNewSeenKey), "5.3.2");
  EXPECT_FALSE(kv(kWhatsNewPendingKey));
  // Next start: now counted as onboarded, same version, still nothing.
  run_whats_new("5.3.2");
  EXPECT_FALSE(kv(kWhatsNewPendingKey));
  EXPECT_TRUE(events().empty());
}

TEST_F(AppParts, WhatsNewShowAgainLeavesSeenAlone) {
  add_panel(false);
  put(kWhatsNewSeenKey, "5.3.2");
  EXPECT_EQ(error_of(harness_.call("whats_new_show")), "<ok: null>");
  harness_.shell().run_pending();
  EXPECT_EQ(kv(kWhatsNewSeenKey), "5.3.2");
  EXPECT_EQ(kv(kWhatsNewPendingKey), "5.3.1|5.3.2");
  EXPECT_EQ(events(), (std::vector<std::string>{"panel:view@panel \"welcome\""}));

  core::Card card = whats_new_card("5.3.1", "5.3.2", 1700);
  EXPECT_EQ(card.id, "whats-new::5.3.1::1700");
  EXPECT_EQ(card.tier, "whats-new");
  EXPECT_EQ(card.title, "Vory 5.3.2");
  EXPECT_EQ(whats_new_card("5.3.1", "5.3.2", -5).id, "whats-new::5.3.1::0");
}

TEST(PanelEntry, ParametersThatNameNoViewOpenTheAskView) {
  EXPECT_EQ(panel_params_normalised(Json("settings")), Json("settings"));
  // Kept whole, its keys sorted.
  EXPECT_EQ(panel_params_normalised(Json{{"view", "notes"}, {"id", "m1"}}), (Json{{"id", "m1"}, {"view", "notes"}}));
  for (const Json& other :
       {Json{{"id", "m1"}}, Json{{"view", 5}}, Json(nullptr), Json(true), Json(3), Json::array({"notes"})})
    EXPECT_EQ(panel_params_normalised(other), Json("ask")) << other.dump();
}

TEST_F(AppParts, PanelEntryPointsPostTheirWorkAndToggleHidesAnyView) {
  add_panel(false);
  panel_open_notes(app_, std::nullopt);
  panel_open_notes(app_, "m1");
  EXPECT_TRUE(events().empty());  // nothing until the main thread runs the posted work
  harness_.shell().run_pending();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"panel:view@panel \"notes\"", R"(panel:view@panel {"id":"m1","view":"notes"})"}));
  // Visible on the notes view: the toggle hides it; hidden: it shows the ask view.
  panel_toggle_ask(app_);
  harness_.shell().run_pending();
  EXPECT_FALSE(harness_.shell().window("panel")->visible);
  panel_toggle_ask(app_);
  harness_.shell().run_pending();
  EXPECT_TRUE(harness_.shell().window("panel")->visible);
  EXPECT_EQ(events().back(), "panel:view@panel \"ask\"");
}

TEST_F(AppParts, TheWelcomeViewComesAfterItsDelay) {
  add_panel(false);
  welcome_timer_start(app_);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(1199ms);
  harness_.shell().run_pending();
  EXPECT_TRUE(events().empty());
  clock_.advance(1ms);
  vory::testing::eventually([&] {
    harness_.shell().run_pending();
    return !events().empty();
  });
  EXPECT_EQ(events(), (std::vector<std::string>{"panel:view@panel \"welcome\""}));
}

TEST(Tray, TheMenuInDisplayOrder) {
  std::vector<std::string> shown;
  for (const shell::TrayItem& item : tray_menu_items("5.3.2"))
    shown.push_back(item.separator ? "--" : item.id + ":" + item.label + (item.enabled ? "" : " (off)"));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "ask:Ask Vory", "notes:Meeting notes", "history:Search and clipboard", "settings:Settings",
                       "meetings:Open meetings", "strip:Show or hide the strip", "--", "sign_out:Sign out",
                       "check_updates:Check for updates", "version:Vory 5.3.2 (off)", "--", "quit:Quit Vory"}));
}

TEST_F(AppParts, TrayItemsActOnTheStripTheWebAppAndThePanel) {
  add_panel(false);
  std::vector<std::string> opened;
  harness_.shell().set_opener([&opened](std::string_view url) {
    opened.emplace_back(url);
    return shell::Outcome::success();
  });
  const bool strip_was = harness_.shell().window("strip")->visible;
  tray_menu_on_event(app_, "strip");
  EXPECT_NE(harness_.shell().window("strip")->visible, strip_was);
  tray_menu_on_event(app_, "strip");
  EXPECT_EQ(harness_.shell().window("strip")->visible, strip_was);

  tray_menu_on_event(app_, "meetings");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], core_->runtime().endpoints().web_url + "/meetings");

  tray_menu_on_event(app_, "version");
  tray_menu_on_event(app_, "no-such-item");
  tray_menu_on_event(app_, "settings");
  harness_.shell().run_pending();
  EXPECT_EQ(events(), (std::vector<std::string>{"panel:view@panel \"settings\""}));
  EXPECT_EQ(opened.size(), 1u);

  // Without a desktop there is no tray, and the shell says so.
  EXPECT_EQ(tray_menu_build(app_).error(), shell::kNoDesktopTray);
}

class FakeAutostart final : public AutostartFacility {
 public:
  shell::Outcome enable() override {
    ++enables;
    if (fail) return shell::Outcome::failure("no autostart folder");
    on = true;
    return shell::Outcome::success();
  }
  shell::Outcome disable() override {
    on = false;
    return shell::Outcome::success();
  }
  std::optional<bool> is_enabled(std::string&) override { return on; }
  bool on = false;
  bool fail = false;
  int enables = 0;
};

TEST_F(AppParts, AutostartIsTurnedOnOnceByDefaultAndThenLeftToTheUser) {
  auto facility = std::make_shared<FakeAutostart>();
  app_.platform.autostart = facility;
  log::LogCapture logs;

  facility->fail = true;
  autostart_default_on(app_, *core_);
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kAutostartTarget, "[autostart] default enable failed: no autostart folder"));
  EXPECT_FALSE(kv(kAutostartDefaultedKey));

  facility->fail = false;
  autostart_default_on(app_, *core_);
  EXPECT_TRUE(facility->on);
  EXPECT_TRUE(logs.contains(log::Level::info, kAutostartTarget, "[autostart] enabled by default"));
  EXPECT_EQ(kv(kAutostartDefaultedKey), "1");

  // The user turns it off; later starts leave it off.
  EXPECT_EQ(harness_.call("autostart_set", Json{{"enabled", false}}).value(), Json(false));
  autostart_default_on(app_, *core_);
  EXPECT_FALSE(facility->on);
  EXPECT_EQ(facility->enables, 2);
  EXPECT_EQ(harness_.call("autostart_status").value(), Json(false));

  facility->fail = true;
  EXPECT_EQ(error_of(harness_.call("autostart_set", Json{{"enabled", true}})),
            "Could not change this. no autostart folder");
}

TEST(Autostart, OnlyTheExactArgumentCounts) {
  EXPECT_TRUE(launched_by_autostart({"/usr/bin/vory", "--autostart"}));
  EXPECT_TRUE(launched_by_autostart({"/usr/bin/vory", "x", "--autostart", "y"}));
  EXPECT_FALSE(launched_by_autostart({"/usr/bin/vory", "--autostart=1"}));
  EXPECT_FALSE(launched_by_autostart({"/usr/bin/vory"}));
}

TEST(StartupWindows, PanelModeAndWindowSizes) {
  EXPECT_TRUE(panel_mode_expanded(std::string("  expanded \n")));
  EXPECT_TRUE(panel_mode_expanded(std::string("\"expanded\"")));
  EXPECT_FALSE(panel_mode_expanded(std::string("Expanded")));
  EXPECT_FALSE(panel_mode_expanded(std::nullopt));
  EXPECT_EQ(panel_window_props(true).size, (shell::Size{948, 728}));
  EXPECT_EQ(panel_window_props(false).size, (shell::Size{488, 628}));
  EXPECT_FALSE(cards_window_props().focused);
}

TEST_F(AppParts, ADeepLinkIsLoggedWithoutItsSecrets) {
  log::LogCapture logs;
  handle_deep_link(app_, "deredodadoz://auth?token=s3cr3t-token&device=d1#frag");
  bool leaked = false;
  for (const auto& r : logs.records()) leaked |= r.message.find("s3cr3t") != std::string::npos;
  EXPECT_FALSE(leaked);
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib", "deep link arrived: deredodadoz://auth"));
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib", "deep link carried a token (len 12)"));
  EXPECT_EQ(link_for_log("deredodadoz://x#token=abc"), "deredodadoz://x");
  EXPECT_EQ(link_for_log("deredodadoz://x/y"), "deredodadoz://x/y");
  EXPECT_TRUE(is_program_link("deredodadoz://record?url=x"));
  EXPECT_FALSE(is_program_link("DEREDODADOZ://record?url=x"));
  EXPECT_FALSE(is_program_link("deredodadoz"));
}

// ---------------------------------------------------------------------------------------------------

TEST(AppIcons, KeysAndCandidates) {
  EXPECT_EQ(app_icon_cache_key("  Code.EXE ", std::nullopt), "|code.exe");
  EXPECT_EQ(app_icon_candidates("  Code.EXE ", std::nullopt), (std::vector<std::string>{"code"}));
  EXPECT_EQ(app_icon_candidates("C:\\Program Files\\Tool\\Tool.exe", std::nullopt), (std::vector<std::string>{"tool"}));
  EXPECT_EQ(app_icon_candidates("/usr/bin/Tool", std::nullopt), (std::vector<std::string>{"tool"}));
  EXPECT_EQ(app_icon_candidates("Tool.Exe", std::nullopt), (std::vector<std::string>{"tool.exe"}));
  EXPECT_TRUE(app_icon_candidates("a:b", std::nullopt).empty());
  EXPECT_EQ(app_icon_cache_key("chat.exe", "Chat"), "chat|chat.exe");
  EXPECT_EQ(app_icon_candidates("chat.exe", "Chat"), (std::vector<std::string>{"chat", "chat"}));
  EXPECT_FALSE(app_icon_for_program("  ", "  "));
  EXPECT_EQ(png_data_url("ab"), "data:image/png;base64,YWI=");
  EXPECT_EQ(png_data_url("abc"), "data:image/png;base64,YWJj");
}

TEST(AppIcons, FoundThroughDesktopEntriesAndIconThemes) {
  testing::TempDir dir;
  const std::filesystem::path share = dir.path() / "share";
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  write(share / "applications" / "org.example.Editor.desktop",
        "[Desktop Entry]\nName=Editor\nExec=/opt/editor/bin/editor-bin %F\nIcon=editor-icon\n");
  write(share / "icons" / "hicolor" / "48x48" / "apps" / "editor-icon.png", png);
  write(share / "applications" / "notes.desktop",
        "[Desktop Entry]\nExec=notes\nIcon=" + (share / "notes.png").string() + "\n");
  write(share / "notes.png", png);
  write(share / "applications" / "drawing.desktop", "[Desktop Entry]\nExec=drawing\nIcon=drawing\n");
  write(share / "icons" / "hicolor" / "scalable" / "apps" / "drawing.svg", "<svg/>");
  write(share / "pixmaps" / "bare.png", png);

  const std::vector<std::filesystem::path> dirs{share};
  const std::string url = png_data_url(png);
  EXPECT_EQ(app_icon_search({"editor"}, dirs), url);      // by the entry's name
  EXPECT_EQ(app_icon_search({"editor-bin"}, dirs), url);  // by the entry's program
  EXPECT_EQ(app_icon_search({"notes"}, dirs), url);       // an icon given as a path
  EXPECT_EQ(app_icon_search({"bare"}, dirs), url);        // no entry: the name as an icon
  EXPECT_FALSE(app_icon_search({"drawing"}, dirs));       // only a vector image: no PNG to give
  EXPECT_FALSE(app_icon_search({"missing"}, dirs));
  EXPECT_EQ(app_icon_search({"missing", "editor"}, dirs), url);  // the next candidate is tried
}

// The setup step over a headless shell: Core managed, the strip sized and shown in the taskbar, and
// the first fatal error passed on.
class Setup : public ::testing::Test {
 protected:
  Setup() : shell_(testing::test_config()), app_(shell_, fixture_.async, clock_, platform(), "5.3.2") {}
  // As the exit handler does: the speech engine the setup started ends, then the runtime's threads.
  ~Setup() override {
    if (app_.shutdown.engine_shutdown) app_.shutdown.engine_shutdown();
    fixture_.async.shutdown();
  }
  AppPlatform platform() {
    AppPlatform p;
    p.args = {"/usr/bin/vory", "--autostart"};
    // The listener's up-flag is process-wide and other tests of this process read it; the
    // program's own runs show the listener.
    p.handoff_listener = false;
    p.data_dir = [this] { return fixture_.data_dir(); };
    p.config_dir = [this] { return fixture_.dir.path() / "config"; };
    p.core_layers = [this] {
      CoreLayers layers;
      layers.registry = fixture_.registry;
      layers.policy_file = fixture_.policy_file();
      layers.consent = fixture_.consent;
      layers.opener = fixture_.opener;
      layers.credentials = fixture_.credentials;
      layers.endpoints.api_url = "http://127.0.0.1:9";
      layers.endpoints.web_url = "http://127.0.0.1:9";
      return layers;
    };
    return p;
  }
  ManualClock clock_;
  testing::CoreFixture fixture_;
  shell::HeadlessShell shell_;
  App app_;
};

TEST_F(Setup, ManagesCoreAndShowsTheStrip) {
  app_setup(app_);
  ASSERT_TRUE(shell_.try_state<Core>());
  EXPECT_TRUE(std::filesystem::exists(fixture_.data_dir() / "vory.db"));
  auto strip = shell_.window("strip");
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->size, (shell::Size{660, 200}));
  EXPECT_TRUE(strip->visible);
  EXPECT_FALSE(strip->skip_taskbar);
  EXPECT_TRUE(app_.deep_links);
  // Without a desktop the cards, panel, menu and capture windows are records.
  EXPECT_EQ(shell_.window_labels(), (std::vector<std::string>{"strip", "cards", "panel", "strip-menu", "capture"}));
}

// The program's end in its order: the runtime's threads stop, then the app and the shell go. The core
// must go with the shell: kept alive by a task the stopped runtime still holds, it would be torn down
// inside the runtime's own destruction, with its tasks' executors half gone.
TEST_F(Setup, TheCoreGoesWithTheShellNotWithTheRuntimesUnfinishedTasks) {
  std::weak_ptr<Core> core;
  {
    auto shell = std::make_unique<shell::HeadlessShell>(testing::test_config());
    App app(*shell, fixture_.async, clock_, platform(), "5.3.2");
    app_setup(app);
    core = shell->try_state<Core>();
    ASSERT_FALSE(core.expired());
    if (app.shutdown.engine_shutdown) app.shutdown.engine_shutdown();
    fixture_.async.shutdown();
  }
  EXPECT_TRUE(core.expired());
}

// The whole end in the program's order, the async runtime going last: then nothing may hold the core
// runtime any more, or its destructor, which stops the snapshot threads, never runs and they are still
// working while the process's static objects go.
TEST_F(Setup, NothingKeepsTheCoreRuntimePastTheProgramsEnd) {
  std::weak_ptr<core::Runtime> runtime;
  {
    auto async = std::make_unique<AsyncRuntime>();
    auto shell = std::make_unique<shell::HeadlessShell>(testing::test_config());
    auto app = std::make_unique<App>(*shell, *async, clock_, platform(), "5.3.2");
    app_setup(*app);
    std::shared_ptr<Core> core = shell->try_state<Core>();
    ASSERT_TRUE(core);
    runtime = core->runtime_handle();
    core.reset();
    if (app->shutdown.engine_shutdown) app->shutdown.engine_shutdown();
    async->shutdown();
    app.reset();
    shell.reset();
    async.reset();
  }
  EXPECT_TRUE(runtime.expired());
}

TEST_F(Setup, AFolderThatCannotBeFoundEndsTheStart) {
  app_.platform.config_dir = []() -> std::filesystem::path { throw std::runtime_error("no configuration folder"); };
  EXPECT_THROW(
      {
        try {
          app_setup(app_);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no configuration folder");
          throw;
        }
      },
      std::runtime_error);
  // The strip was not shown: the windows come after the folders.
  EXPECT_FALSE(shell_.window("strip")->visible);
}

}  // namespace
}  // namespace vory::desktop
