#include "settings/policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vory/base/log.h"
#include "vory/platform/fake_registry.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using nlohmann::json;
using platform::RegistryHive;
using platform::fake::FakeRegistry;
using vory::log::Level;
using vory::log::LogCapture;

constexpr const char* kKey = "SOFTWARE\\Policies\\Vory";
constexpr const char* kTarget = "vory_core::policy";

class PolicyTest : public ::testing::Test {
 protected:
  vory::testing::TempDir dir;
  std::filesystem::path file = dir / "policy.json";
  FakeRegistry registry;
  LogCapture logs;

  void write_file(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
  ManagedPolicy load() { return policy_load({&registry, file}); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.level == Level::warn && r.target == kTarget) out.push_back(r.message);
    }
    return out;
  }
};

TEST_F(PolicyTest, NoSourceGivesAnEmptyRecordAndNoSummary) {
  EXPECT_EQ(load(), ManagedPolicy{});
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(PolicyTest, EmptyMachineKeyIsListedAndSummarised) {
  registry.add_key(RegistryHive::local_machine, kKey);
  const ManagedPolicy p = load();
  EXPECT_EQ(p.sources, std::vector<std::string>{"HKLM\\SOFTWARE\\Policies\\Vory"});
  EXPECT_TRUE(logs.contains(Level::info, kTarget,
                            "[policy] managed config from [\"HKLM\\\\SOFTWARE\\\\Policies\\\\Vory\"]: "
                            "DisableUpdates=None UpdateChannel=None ApiUrl=None StreamUrl=None WebUrl=None "
                            "DisabledModules=None DisableCloudSpeech=None"));
}

TEST_F(PolicyTest, MergeTakesTheFirstSourceThatSetsAField) {
  registry.set_dword(RegistryHive::local_machine, kKey, "DisableUpdates", 0);
  registry.set_dword(RegistryHive::current_user, kKey, "disableupdates", 1);
  registry.set_string(RegistryHive::current_user, kKey, "UpdateChannel", "  Staging ");
  write_file(
      R"({"disableupdates":false,"UPDATECHANNEL":"beta","DisableCloudSpeech":"yes","WebUrl":"https://app.example.com/"})");
  const ManagedPolicy p = load();
  EXPECT_EQ(p.sources, (std::vector<std::string>{"HKLM\\SOFTWARE\\Policies\\Vory", "HKCU\\SOFTWARE\\Policies\\Vory",
                                                 file.string()}));
  EXPECT_EQ(p.disable_updates, false);  // a set false in a higher source is kept
  EXPECT_EQ(p.update_channel, "staging");
  EXPECT_EQ(p.disable_cloud_speech, true);
  EXPECT_EQ(p.web_url, "https://app.example.com");
  EXPECT_TRUE(logs.contains(Level::info, kTarget,
                            "DisableUpdates=false UpdateChannel=\"staging\" ApiUrl=None StreamUrl=None "
                            "WebUrl=\"https://app.example.com\" DisabledModules=None DisableCloudSpeech=true"));
}

TEST_F(PolicyTest, UserKeyBeatsTheFile) {
  registry.set_dword(RegistryHive::current_user, kKey, "DisableUpdates", 1);
  write_file(R"({"disableupdates":false})");
  EXPECT_EQ(load().disable_updates, true);
}

TEST_F(PolicyTest, RegistryValueForms) {
  registry.set_qword(RegistryHive::local_machine, kKey, "DisableCloudSpeech", 1);
  registry.set_multi_string(RegistryHive::local_machine, kKey, "DisabledModules", {"Ask", " nudges "});
  registry.set_string(RegistryHive::local_machine, kKey, "ApiUrl", "https://api.example.com/%APPDATA%/x",
                      platform::RegistryType::expand_string);
  // Skipped without a message: a QWORD of the wrong size, a binary value, a name that is not Unicode.
  registry.set_raw(RegistryHive::local_machine, kKey, {FakeRegistry::utf16("DisableUpdates"), 11, {1, 0, 0, 0}});
  registry.set_raw(RegistryHive::local_machine, kKey, {FakeRegistry::utf16("UpdateChannel"), 3, {'b', 0}});
  registry.set_raw(RegistryHive::local_machine, kKey,
                   {std::u16string{u'W', u'e', u'b', u'U', u'r', u'l', char16_t(0xD800)}, 1,
                    FakeRegistry::utf16le_bytes("https://x.example")});
  const ManagedPolicy p = load();
  EXPECT_EQ(p.disable_cloud_speech, true);
  EXPECT_EQ(p.disabled_modules, (std::vector<std::string>{"Ask", "nudges"}));
  EXPECT_EQ(p.api_url, "https://api.example.com/%APPDATA%/x");  // not expanded
  EXPECT_EQ(p.disable_updates, std::nullopt);
  EXPECT_EQ(p.update_channel, std::nullopt);
  EXPECT_EQ(p.web_url, std::nullopt);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PolicyTest, NamesDifferingOnlyInCaseLeaveTheDecisionToTheLaterInByteOrder) {
  // "DisableUpdates" sorts before "disableupdates"; the later one decides, even when it is unset.
  registry.set_dword(RegistryHive::local_machine, kKey, "disableupdates", 1);
  registry.set_string(RegistryHive::local_machine, kKey, "DisableUpdates", "0");
  EXPECT_EQ(load().disable_updates, true);

  FakeRegistry other;
  other.set_dword(RegistryHive::local_machine, kKey, "DisableUpdates", 1);
  other.set_string(RegistryHive::local_machine, kKey, "disableupdates", "maybe");
  EXPECT_EQ(policy_load({&other, {}}).disable_updates, std::nullopt);
}

TEST_F(PolicyTest, FileProblems) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> warning;  // nothing: no warning and the file counts
  };
  const Case cases[] = {
      {"bom", "\xEF\xBB\xBF{\"DisableUpdates\":true}", std::nullopt},
      {"blank_after", "{\"DisableUpdates\":true}\n\t ", std::nullopt},
      {"array_root", "[1]", "unreadable: policy.json root is not an object; ignored"},
      {"trailing", "{} x", "unreadable: "},
      {"malformed", "{\"a\":", "unreadable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    write_file(c.text);
    const ManagedPolicy p = policy_load({nullptr, file});
    bool warned = false;
    for (const auto& r : capture.records()) {
      if (r.level == Level::warn && r.message.starts_with("[policy] " + file.string() + " unreadable: ")) {
        warned = true;
        if (c.warning) {
          EXPECT_NE(r.message.find(*c.warning), std::string::npos) << r.message;
        }
      }
    }
    EXPECT_EQ(warned, c.warning.has_value());
    EXPECT_EQ(p.sources.empty(), c.warning.has_value());
  }
}

TEST_F(PolicyTest, MissingFileContributesNothingSilently) {
  EXPECT_TRUE(policy_load({nullptr, dir / "absent.json"}).sources.empty());
  EXPECT_TRUE(policy_load({nullptr, dir.make_dir("folder.json")}).sources.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(PolicyTest, ValueReaders) {
  struct Case {
    const char* name;
    const char* value;  // JSON
    std::optional<bool> result;
  };
  const Case bools[] = {
      {"true", "true", true},
      {"one", "1", true},
      {"zero", "0", false},
      {"minus_one", "-1", true},
      {"yes", "\" Yes \"", true},
      {"no", "\"NO\"", false},
      {"text_true", "\"true\"", true},
      {"off", "\"off\"", std::nullopt},
      {"empty", "\"\"", std::nullopt},
      {"fraction", "2.5", std::nullopt},
      {"huge", "18446744073709551615", std::nullopt},
      {"null", "null", std::nullopt},
      {"array", "[true]", std::nullopt},
  };
  for (const Case& c : bools) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_EQ(policy_parse_bool("DisableCloudSpeech", json::parse(c.value)), c.result);
    const bool warned = capture.contains(Level::warn, kTarget,
                                         std::string("[policy] DisableCloudSpeech: expected a boolean, got ") +
                                             json::parse(c.value).dump() + "; ignored");
    EXPECT_EQ(warned, !c.result.has_value());
  }
  EXPECT_EQ(policy_parse_string("X", json("  a b  ")), "a b");
  EXPECT_EQ(policy_parse_string("X", json("\u00A0\u3000")), "");
  EXPECT_EQ(policy_parse_string("X", json(5)), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::warn, kTarget, "[policy] X: expected a string, got 5; ignored"));
}

TEST_F(PolicyTest, UpdateChannelOfBlanksIsUnsetWithoutAMessage) {
  write_file(R"({"UpdateChannel":"   "})");
  EXPECT_EQ(load().update_channel, std::nullopt);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PolicyTest, Addresses) {
  const std::vector<std::string_view> http = {"https://", "http://"};
  const std::vector<std::string_view> ws = {"wss://", "ws://"};
  EXPECT_EQ(policy_parse_url("ApiUrl", json("HTTPS://API.Example.com//"), http), "HTTPS://API.Example.com");
  EXPECT_EQ(policy_parse_url("ApiUrl", json(" http://localhost:8080/v1 "), http), "http://localhost:8080/v1");
  EXPECT_EQ(policy_parse_url("StreamUrl", json("wss://stream.example.com/"), ws), "wss://stream.example.com");

  EXPECT_EQ(policy_parse_url("StreamUrl", json("https://stream.example.com"), ws), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::warn, kTarget,
                            "[policy] StreamUrl: \"https://stream.example.com\" is not a [\"wss://\", \"ws://\"] URL; "
                            "ignored"));
  // Texts WHATWG accepts although RFC 3986 does not: they are kept as written.
  for (const char* good : {"https://api.example.com/a b", "https://api.example.com/%zz", "https://b\u00FCcher.example/",
                           "https://api.example.com/x#frag", "https://api.example.com\\v1"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(policy_parse_url("ApiUrl", json(good), http).has_value());
  }
  for (const char* bad :
       {"https://", "https://exa mple.com", "https://[::1", "ftp://x.example", "https://%HOST%/api"}) {
    SCOPED_TRACE(bad);
    LogCapture capture;
    EXPECT_EQ(policy_parse_url("ApiUrl", json(bad), http), std::nullopt);
    EXPECT_TRUE(capture.contains(Level::warn, kTarget, "is not a [\"https://\", \"http://\"] URL; ignored"));
  }
  EXPECT_EQ(policy_parse_url("ApiUrl", json(true), http), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::warn, kTarget, "[policy] ApiUrl: expected a string, got true; ignored"));
}

TEST_F(PolicyTest, Lists) {
  EXPECT_EQ(policy_parse_list("DisabledModules", json("Ask; ,nudges,")), (std::vector<std::string>{"Ask", "nudges"}));
  EXPECT_EQ(policy_parse_list("DisabledModules", json::parse(R"(["ask",3,"search"])")),
            (std::vector<std::string>{"ask", "search"}));
  EXPECT_EQ(policy_parse_list("DisabledModules", json(" ; ")), std::vector<std::string>{});  // empty, but set
  EXPECT_EQ(policy_parse_list("DisabledModules", json::parse(R"({"a":1})")), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::warn, kTarget, "[policy] DisabledModules: expected a list, got {\"a\":1}; ignored"));
}

TEST(PolicyOverlay, ModulesAndCloudSpeech) {
  Prefs p;
  p.dictation_language = "de";
  p.meeting_languages = {"de"};
  p.folders = {"/a"};
  p.watch_downloads = true;
  ManagedPolicy policy;
  policy.disabled_modules = std::vector<std::string>{"DICTATION", "clipboards", "Search"};
  policy.disable_cloud_speech = true;
  policy_overlay_prefs(policy, p);
  EXPECT_FALSE(p.dictation_enabled);
  EXPECT_EQ(p.dictation_language, "en");
  EXPECT_EQ(p.meeting_languages, std::vector<std::string>{"en"});
  EXPECT_TRUE(p.clipboard_history);  // "clipboards" is not "clipboard"
  EXPECT_TRUE(p.folders.empty());
  EXPECT_FALSE(p.watch_downloads);
  EXPECT_TRUE(p.ask_sees_screen);
  EXPECT_TRUE(policy_module_disabled(policy, "search"));
  EXPECT_FALSE(policy_module_disabled(ManagedPolicy{}, "search"));
}

TEST(PolicyFileReader, SurvivesMalformedInput) {
  // A small corpus of inputs of the kind that break readers; only that it returns matters.
  const std::string corpus[] = {
      "",
      "\xEF\xBB\xBF",
      "{",
      "}",
      "{\"ApiUrl\":\"\\ud800\"}",
      "{\"DisabledModules\":[[[[[]]]]]}",
      std::string(1, '\0'),
      "{\"a\":1e999}",
      std::string(10000, '['),
      "{\"ApiUrl\":\"http://\xff\"}",
      "{\"UpdateChannel\":\"\xC3\"}",
      "{\"DisableUpdates\":-9223372036854775808}",
  };
  for (const std::string& text : corpus) (void)policy_parse_file_text(text, "policy.json");
  // Nested without end: unreadable, like any other malformed file, rather than a stack overflow.
  EXPECT_EQ(policy_parse_file_text(
                R"({"ApiUrl":"https://a.example","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
                "policy.json"),
            std::nullopt);
}

}  // namespace
}  // namespace vory::core
