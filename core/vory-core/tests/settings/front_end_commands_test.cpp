#include "runtime/front_end_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "settings/permissions.h"
#include "vory/platform/fake_consent.h"
#include "vory/platform/fake_opener.h"
#include "vory/platform/fake_registry.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using nlohmann::ordered_json;
using vory::testing::TempDir;

// Lock order carries no meaning.
nlohmann::json unordered(const ordered_json& v) { return nlohmann::json::parse(v.dump()); }

struct Emitted {
  std::string event;
  ordered_json payload;
};

class CommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
  std::vector<Emitted> emitted;
  EmitEvent emit = [this](std::string_view event, const ordered_json& payload) {
    emitted.push_back({std::string(event), payload});
    return true;
  };
};

TEST_F(CommandsTest, KeyRule) {
  struct Case {
    std::string key;
    bool allowed;
  };
  const Case cases[] = {
      {"ui.a", true},
      {"ui.panel_mode", true},
      {"ui.A-b.c_9", true},
      {"ui." + std::string(125, 'x'), true},   // 128 bytes
      {"ui." + std::string(126, 'x'), false},  // 129 bytes
      {"ui.", false},
      {"UI.abc", false},
      {"prefs", false},
      {"ui.a b", false},
      {"ui.caf\xC3\xA9", false},
      {"ui.a/b", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kv_key_allowed(c.key), c.allowed) << c.key;
}

TEST_F(CommandsTest, SetThenGetRoundTripsAndEmitsOnlyTheKey) {
  EXPECT_EQ(kv_get(*store, "ui.x"), nullptr);
  CommandReply reply = kv_set(*store, emit, "ui.x", "");
  ASSERT_TRUE(reply.is_ok());
  EXPECT_EQ(*reply.value, nullptr);
  EXPECT_EQ(kv_get(*store, "ui.x"), "");  // the empty text, not null
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "kv:changed");
  EXPECT_EQ(emitted[0].payload.dump(), R"({"key":"ui.x"})");

  ASSERT_TRUE(kv_set(*store, emit, "ui.x", "{\"a\":1}").is_ok());
  EXPECT_EQ(kv_get(*store, "ui.x"), "{\"a\":1}");
}

TEST_F(CommandsTest, RefusalsStoreNothingAndEmitNothing) {
  store_put_kv(*store, "prefs", "{}");
  EXPECT_EQ(kv_get(*store, "prefs"), nullptr);  // exists, but not the front end's
  EXPECT_EQ(kv_set(*store, emit, "prefs", "x").error, "That setting can't be saved here.");
  EXPECT_EQ(kv_set(*store, emit, "ui.", "x").error, "That setting can't be saved here.");
  EXPECT_TRUE(kv_set(*store, emit, "ui.big", std::string(16384, 'v')).is_ok());
  EXPECT_EQ(kv_set(*store, emit, "ui.big2", std::string(16385, 'v')).error, "That's too much to save.");
  EXPECT_EQ(store_get_kv(*store, "prefs"), "{}");
  EXPECT_EQ(store_get_kv(*store, "ui.big2"), std::nullopt);
  EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(CommandsTest, FailedWriteIsReportedAndNotEmitted) {
  {
    auto lock = store->lock();
    lock.db().exec("CREATE TRIGGER ro BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'readonly'); END;");
  }
  EXPECT_EQ(kv_set(*store, emit, "ui.x", "1").error, "Couldn't save that.");
  EXPECT_TRUE(emitted.empty());
}

TEST_F(CommandsTest, AFailedEmitStillAnswersNull) {
  EmitEvent failing = [](std::string_view, const ordered_json&) { return false; };
  EXPECT_TRUE(kv_set(*store, failing, "ui.x", "1").is_ok());
  EXPECT_EQ(kv_get(*store, "ui.x"), "1");
}

class PrefsViewTest : public CommandsTest {
 protected:
  std::filesystem::path policy_file = dir / "policy.json";
  platform::fake::FakeRegistry registry;
  PolicySources sources{&registry, policy_file};

  void write_policy(std::string_view text) { std::ofstream(policy_file) << text; }
  ordered_json view() { return prefs_get(*store, sources, "1.2.3"); }
};

TEST_F(PrefsViewTest, WithoutPolicyTheViewIsTheStoredPrefs) {
  Prefs stored;
  stored.silence_minutes = 9;
  stored.folders = {"/home/u/work"};
  store_put_kv(*store, "prefs", prefs_save(stored));
  const ordered_json v = view();
  EXPECT_EQ(v.dump(), std::string(R"({"prefs":)") + prefs_save(stored) +
                          R"(,"locks":{},"managed":false,"screen_context":false,"version":"1.2.3","os":"windows"})");
}

TEST_F(PrefsViewTest, UnreadableStoredPrefsGiveTheDefaults) {
  store_put_kv(*store, "prefs", "{\"silence_minutes\":\"5\"}");
  EXPECT_EQ(view()["prefs"].dump(), prefs_save(prefs_default()));
}

TEST_F(PrefsViewTest, PolicyFileThatSetsNothingHereIsStillManaged) {
  write_policy(R"({"UpdateChannel":"beta"})");
  const ordered_json v = view();
  EXPECT_TRUE(v["managed"].get<bool>());
  EXPECT_EQ(v["locks"].dump(), "{}");
}

TEST_F(PrefsViewTest, DisabledModulesForceAndLockTheirSettings) {
  Prefs stored;
  stored.dictation_cleanup = false;
  stored.keep_model_warm = false;
  stored.dictation_language = "de";
  stored.folders = {"/a"};
  stored.watch_downloads = true;
  store_put_kv(*store, "prefs", prefs_save(stored));
  write_policy(R"({"DisabledModules":"Dictation;SEARCH;dictations"})");

  const ordered_json v = view();
  const ordered_json& p = v["prefs"];
  EXPECT_FALSE(p["dictation_enabled"].get<bool>());
  EXPECT_EQ(p["dictation_language"], "en");
  EXPECT_EQ(p["folders"].dump(), "[]");
  EXPECT_FALSE(p["watch_downloads"].get<bool>());
  EXPECT_FALSE(p["dictation_cleanup"].get<bool>());  // locked, kept as stored
  EXPECT_FALSE(p["keep_model_warm"].get<bool>());
  EXPECT_TRUE(p["clipboard_history"].get<bool>());
  EXPECT_EQ(unordered(v["locks"]), nlohmann::json::parse(R"({"dictation_enabled":"Set by your IT team",
      "dictation_cleanup":"Set by your IT team","dictation_language":"Set by your IT team",
      "keep_model_warm":"Set by your IT team","folders":"Set by your IT team","watch_downloads":"Set by your IT team"})"));
  // The view never rewrites what is stored.
  EXPECT_EQ(store_get_kv(*store, "prefs"), prefs_save(stored));
}

TEST_F(PrefsViewTest, EachModuleLocksItsOwnSetting) {
  write_policy(R"({"DisabledModules":["clipboard","Snapshots","ask","nudges"]})");
  const ordered_json v = view();
  EXPECT_EQ(unordered(v["locks"]), nlohmann::json::parse(R"({"clipboard_history":"Set by your IT team",
      "meeting_snapshots":"Set by your IT team","ask_sees_screen":"Set by your IT team"})"));
  EXPECT_FALSE(v["prefs"]["clipboard_history"].get<bool>());
  EXPECT_FALSE(v["prefs"]["meeting_snapshots"].get<bool>());
  EXPECT_FALSE(v["prefs"]["ask_sees_screen"].get<bool>());
}

TEST_F(PrefsViewTest, CloudSpeechOffKeepsMeetingsEnglishOnly) {
  Prefs stored;
  stored.meeting_languages = {"de", "fr"};
  stored.dictation_language = "de";
  store_put_kv(*store, "prefs", prefs_save(stored));
  registry.set_dword(platform::RegistryHive::current_user, "SOFTWARE\\Policies\\Vory", "DisableCloudSpeech", 1);
  ordered_json v = view();
  EXPECT_EQ(v["prefs"]["meeting_languages"].dump(), R"(["en"])");
  EXPECT_EQ(v["prefs"]["dictation_language"], "de");
  EXPECT_EQ(v["locks"].dump(),
            R"({"meeting_languages":"Your IT team keeps speech on this device, so meetings are English only"})");
  EXPECT_EQ(v["prefs"]["silence_minutes"].dump(), "20");
}

TEST_F(PrefsViewTest, CloudSpeechAllowedChangesNothing) {
  write_policy(R"({"DisableCloudSpeech":false})");
  ordered_json v = view();
  EXPECT_EQ(v["locks"].dump(), "{}");
  EXPECT_EQ(v["prefs"].dump(), prefs_save(prefs_default()));
}

TEST(Permissions, MicrophoneConsentCases) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"no_record", {}, "granted"},
      {"allow", {"Allow"}, "granted"},
      {"deny_in_last_place", {"Allow", "Prompt", "Deny"}, "denied"},
      {"allow_then_deny", {"Allow", "Deny"}, "denied"},
      {"capitals", {"DENY"}, "denied"},
      {"denied_is_not_deny", {"Denied"}, "granted"},
      {"blank_around", {" Deny "}, "granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeConsent consent;
    consent.set_microphone_consent(c.texts);
    EXPECT_EQ(permissions_status(consent).dump(), std::string(R"({"microphone":")") + c.state +
                                                      R"(","accessibility":"granted","screen_recording":"granted"})");
    EXPECT_EQ(request_microphone(consent), c.state);
  }
}

TEST(Permissions, ConsentIsReadAfreshEveryTime) {
  platform::fake::FakeConsent consent;
  EXPECT_EQ(request_microphone(consent), "granted");
  consent.set_microphone_consent({"Deny"});
  EXPECT_EQ(request_microphone(consent), "denied");
  EXPECT_EQ(request_accessibility(), true);
}

TEST(Permissions, OpenPrivacySettings) {
  platform::fake::FakeOpener opener;
  EXPECT_EQ(open_privacy_settings(opener, "Microphone").error, "Unknown settings pane.");
  EXPECT_EQ(open_privacy_settings(opener, "camera").error, "Unknown settings pane.");
  EXPECT_EQ(*open_privacy_settings(opener, "accessibility").value, nullptr);
  EXPECT_EQ(*open_privacy_settings(opener, "screen_recording").value, nullptr);
  EXPECT_TRUE(opener.opened().empty());
  // xdg-open cannot open another system's settings address, and no Linux desktop has one for this page.
  opener.fail_with("xdg-open: no tool to open it was found (exit status 3)");
  EXPECT_EQ(*open_privacy_settings(opener, "microphone").value, nullptr);
  EXPECT_TRUE(opener.opened().empty());
  for (const char* pane : {"microphone", "accessibility", "screen_recording"}) {
    EXPECT_EQ(permissions_settings_uri(pane), std::nullopt) << pane;
  }
}

}  // namespace
}  // namespace vory::core
