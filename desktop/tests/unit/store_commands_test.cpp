// The commands over the local store, the settings view and the permission state, through the
// dispatcher.

#include "commands/store_commands.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "core_fixture.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;

class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() : harness_(rows()) {
    core_ = fixture_.manage(harness_.shell());
    harness_.shell().listen([this](const shell::EmittedEvent& e) {
      MutexLock lock(events_mutex_);
      events_.push_back(e);
    });
  }

  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_store_commands(r);
    return r;
  }
  shell::Response call(const std::string& command, Json args = Json::object()) {
    return harness_.call(command, std::move(args));
  }
  std::vector<shell::EmittedEvent> events() {
    MutexLock lock(events_mutex_);
    return events_;
  }
  void write_policy(std::string_view text) { std::ofstream(fixture_.policy_file(), std::ios::binary) << text; }

  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
  Mutex events_mutex_;
  std::vector<shell::EmittedEvent> events_ VORY_GUARDED_BY(events_mutex_);
};

TEST_F(StoreCommands, TheStoreIsOpenedInTheDataFolder) {
  EXPECT_EQ(core_->store().path(), fixture_.data_dir() / "vory.db");
  EXPECT_TRUE(std::filesystem::exists(fixture_.data_dir() / "vory.db"));
}

TEST_F(StoreCommands, KeyValueRoundTripAnnouncesEachChange) {
  EXPECT_EQ(call("kv_get", {{"key", "ui.panel_mode"}}).value(), Json(nullptr));
  shell::Response set = call("kv_set", {{"key", "ui.panel_mode"}, {"value", "compact"}});
  ASSERT_TRUE(set.is_ok()) << error_of(set);
  EXPECT_EQ(set.value(), Json(nullptr));
  EXPECT_EQ(call("kv_get", {{"key", "ui.panel_mode"}}).value(), Json("compact"));
  ASSERT_TRUE(call("kv_set", {{"key", "ui.panel_mode"}, {"value", ""}}).is_ok());
  EXPECT_EQ(call("kv_get", {{"key", "ui.panel_mode"}}).value(), Json(""));

  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);  // one window, two changes
  for (const auto& e : seen) {
    EXPECT_EQ(e.event, "kv:changed");
    EXPECT_EQ(e.window, "strip");
    EXPECT_EQ(e.payload, Json({{"key", "ui.panel_mode"}}));
  }
}

TEST_F(StoreCommands, TheNativeSidesKeysAreOutOfReach) {
  core::store_put_kv(core_->store(), "prefs", "{}");
  for (const char* key : {"prefs", "ui.", "UI.panel", "ui.a b", "device_id"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(error_of(call("kv_set", {{"key", key}, {"value", "x"}})), "That setting can't be saved here.");
    const shell::Response got = call("kv_get", {{"key", key}});
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(got.value(), Json(nullptr));
  }
  EXPECT_EQ(core::store_get_kv(core_->store(), "prefs"), "{}");
  EXPECT_FALSE(core::store_get_kv(core_->store(), "device_id"));
  EXPECT_TRUE(events().empty());
}

TEST_F(StoreCommands, TooLongAValueIsRefused) {
  const std::string big(core::kKvValueMaxBytes + 1, 'v');
  EXPECT_EQ(error_of(call("kv_set", {{"key", "ui.big"}, {"value", big}})), "That's too much to save.");
  EXPECT_EQ(call("kv_get", {{"key", "ui.big"}}).value(), Json(nullptr));
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(StoreCommands, SettingsViewKeepsItsMemberOrder) {
  const shell::Response got = call("prefs_get");
  ASSERT_TRUE(got.is_ok()) << error_of(got);
  const Json& view = got.value();
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"prefs", "locks", "managed", "screen_context", "version", "os"}));
  EXPECT_EQ(keys_of(view["prefs"]), (std::vector<std::string>{"dictation_enabled",
                                                              "dictation_key",
                                                              "handsfree_shortcut",
                                                              "dictation_cleanup",
                                                              "dictation_language",
                                                              "dictation_engine",
                                                              "meeting_languages",
                                                              "clipboard_history",
                                                              "folders",
                                                              "watch_downloads",
                                                              "ask_sees_screen",
                                                              "ask_shortcut",
                                                              "capture_shortcut",
                                                              "meeting_snapshots",
                                                              "silence_minutes",
                                                              "keep_model_warm",
                                                              "labs",
                                                              "screen_activity",
                                                              "screen_activity_summarise",
                                                              "screen_activity_excluded"}));
  EXPECT_EQ(view["locks"], Json::object());
  EXPECT_EQ(view["managed"], false);
  EXPECT_EQ(view["screen_context"], false);
  EXPECT_EQ(view["version"], "1.2.3");
  EXPECT_EQ(view["os"], "windows");
  EXPECT_TRUE(view["prefs"]["silence_minutes"].is_number_unsigned());
}

TEST_F(StoreCommands, SettingsViewReadsThePolicyAfresh) {
  write_policy(R"({"DisabledModules":["Dictation","SEARCH"]})");
  Json view = call("prefs_get").value();
  EXPECT_EQ(view["managed"], true);
  EXPECT_EQ(view["prefs"]["dictation_enabled"], false);
  EXPECT_EQ(view["prefs"]["folders"], Json::array());
  for (const char* key : {"dictation_enabled", "dictation_cleanup", "dictation_language", "keep_model_warm", "folders",
                          "watch_downloads"})
    EXPECT_EQ(view["locks"].value(key, ""), "Set by your IT team") << key;
  EXPECT_EQ(view["locks"].size(), 6u);

  write_policy(R"({"DisableCloudSpeech":true})");
  view = call("prefs_get").value();
  EXPECT_EQ(view["prefs"]["meeting_languages"], Json::array({"en"}));
  EXPECT_EQ(view["locks"],
            Json({{"meeting_languages", "Your IT team keeps speech on this device, so meetings are English only"}}));
}

TEST_F(StoreCommands, SavingTheSettingsAnswersTheViewOfWhatWasStored) {
  write_policy(R"({"DisabledModules":["clipboard"]})");
  const shell::Response saved = call("prefs_set", {{"prefs", {{"silence_minutes", 5}, {"clipboard_history", true}}}});
  ASSERT_TRUE(saved.is_ok()) << error_of(saved);
  EXPECT_EQ(keys_of(saved.value()),
            (std::vector<std::string>{"prefs", "locks", "managed", "screen_context", "version", "os"}));
  EXPECT_EQ(saved.value()["prefs"]["silence_minutes"], 5);
  EXPECT_EQ(saved.value()["prefs"]["clipboard_history"], false);  // the policy's overlay is what is stored
  EXPECT_EQ(saved.value()["locks"], Json({{"clipboard_history", "Set by your IT team"}}));
  EXPECT_EQ(call("prefs_get").value(), saved.value());

  const std::string unreadable = error_of(call("prefs_set", {{"prefs", {{"silence_minutes", "five"}}}}));
  EXPECT_EQ(unreadable.rfind("invalid args `prefs` for command `prefs_set`: ", 0), 0u) << unreadable;
  EXPECT_EQ(call("prefs_get").value()["prefs"]["silence_minutes"], 5);
}

TEST_F(StoreCommands, SnapshotIsTheRuntimesStatus) {
  const shell::Response got = call("snapshot");
  ASSERT_TRUE(got.is_ok()) << error_of(got);
  EXPECT_EQ(got.value()["version"], "1.2.3");
}

// The sign-in renews the link scheme where the shell registers one; a shell that registers none says
// nothing about it, and a failure is a warning that does not stop the sign-in.
TEST_F(StoreCommands, SignInRenewsTheLinkSchemeWhereTheShellHasOne) {
  struct Case {
    const char* name;
    bool registers;
    std::optional<std::string> failure;
    bool warned;
  };
  App app(harness_.shell(), fixture_.async, SystemClock::instance(), AppPlatform{}, "1.2.3");
  harness_.shell().manage(std::shared_ptr<App>(&app, [](App*) {}));
  for (const Case& c : {Case{"headless", false, std::nullopt, false}, Case{"desktop", true, std::nullopt, false},
                        Case{"desktop, refused", true, std::string("read-only home"), true}}) {
    SCOPED_TRACE(c.name);
    int registrations = 0;
    app.platform.register_schemes = nullptr;
    if (c.registers) {
      app.platform.register_schemes = [&registrations, &c]() {
        ++registrations;
        return c.failure;
      };
    }
    log::LogCapture logs;
    // Headless has no browser; the answer says so whatever the registration did.
    EXPECT_EQ(error_of(call("sign_in")), "There is no desktop to open this with.");
    EXPECT_EQ(registrations, c.registers ? 1 : 0);
    bool any_warning = false;
    for (const auto& r : logs.records()) any_warning |= r.level == log::Level::warn;
    EXPECT_EQ(any_warning, c.warned);
    if (c.warned) {
      EXPECT_TRUE(
          logs.contains(log::Level::warn, "vory_desktop_lib", "deep link register before sign-in: read-only home"));
    }
  }
}

TEST_F(StoreCommands, PermissionState) {
  Json status = call("permissions_status").value();
  EXPECT_EQ(status.dump(), R"({"microphone":"granted","accessibility":"granted","screen_recording":"granted"})");
  fixture_.consent->set_microphone_consent({"Allow", "Deny"});
  EXPECT_EQ(call("permissions_status").value()["microphone"], "denied");
  EXPECT_EQ(call("request_microphone").value(), "denied");
  EXPECT_EQ(call("request_accessibility").value(), true);
}

TEST_F(StoreCommands, PrivacySettingsPanes) {
  EXPECT_EQ(error_of(call("open_privacy_settings", {{"pane", "camera"}})), "Unknown settings pane.");
  EXPECT_EQ(call("open_privacy_settings", {{"pane", "accessibility"}}).value(), Json(nullptr));
  EXPECT_TRUE(fixture_.opener->opened().empty());
  // No desktop page xdg-open could show: the press opens nothing and so cannot fail with the opener's text.
  fixture_.opener->fail_with("no handler for ms-settings");
  EXPECT_EQ(call("open_privacy_settings", {{"pane", "microphone"}}).value(), Json(nullptr));
  EXPECT_TRUE(fixture_.opener->opened().empty());
}

TEST_F(StoreCommands, ClipListPinnedFirstThenNewest) {
  EXPECT_EQ(call("clips").value(), Json::array());
  std::string script = "BEGIN;";
  for (int i = 0; i < 250; ++i)
    script += "INSERT INTO clip(text,kind,pinned,at_ms) VALUES('t" + std::to_string(i) + "','text'," +
              (i == 3 ? "1" : "0") + "," + std::to_string(1000 + i) + ");";
  script += "COMMIT;";
  core_->store().lock().db().exec(script);
  const Json list = call("clips").value();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["text"], "t3");
  EXPECT_EQ(list[1]["text"], "t249");
  EXPECT_EQ(list[1].dump(),
            R"({"id":250,"text":"t249","app":null,"kind":"text","pinned":false,"at_ms":1249,"title":null,)"
            R"("width":null,"height":null})");
}

}  // namespace
}  // namespace vory::desktop
