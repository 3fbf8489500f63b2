#include <fstream>

#include <gtest/gtest.h>

#include "runtime/front_end_commands.h"
#include "fixture.h"
#include "store/sqlite.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using test::kv;
using test::RuntimeFixture;

PolicySources no_policy(const RuntimeFixture& f) { return PolicySources{nullptr, f.homes.dir() / "no-policy.json"}; }

TEST(PrefsSet, StoresTheWholeRecordInTheWritersFormAndChangesTheTimeoutLive) {
  RuntimeFixture f;
  auto rt = f.open();
  Prefs before = prefs_default();
  before.dictation_engine = "online";
  before.silence_minutes = 7;
  store_put_kv(rt->store(), "prefs", prefs_save(before));

  auto prefs_follower = rt->prefs_watch();
  const CommandReply reply = prefs_set(*rt, nlohmann::json::parse(R"({"silence_minutes":5})"), no_policy(f));
  ASSERT_TRUE(reply.is_ok()) << reply.error;

  Prefs want = prefs_default();
  want.silence_minutes = 5;  // the other fields take their defaults, not their stored values
  EXPECT_EQ(kv(*rt, "prefs"), prefs_save(want));
  EXPECT_EQ(rt->recorder().silence().timeout_ms, 300'000);
  EXPECT_TRUE(prefs_follower.has_changed());
  EXPECT_EQ(rt->prefs(), want);
  EXPECT_EQ((*reply.value)["prefs"]["silence_minutes"], 5);
}

TEST(PrefsSet, PublicationUpdatesTheValueWithoutFollowers) {
  RuntimeFixture f;
  auto rt = f.open();
  ASSERT_TRUE(prefs_set(*rt, nlohmann::json::parse(R"({"watch_downloads":true})"), no_policy(f)).is_ok());
  EXPECT_TRUE(rt->prefs().watch_downloads);
}

TEST(PrefsSet, SilenceEnvironmentKeepsTheRunningTimeout) {
  for (const char* value : {"", "3"}) {
    SCOPED_TRACE(value);
    RuntimeFixture f;
    auto rt = f.open();
    f.homes.env().set("VORY_SILENCE_MINUTES", value);
    const std::int64_t running = rt->recorder().silence().timeout_ms;
    ASSERT_TRUE(prefs_set(*rt, nlohmann::json::parse(R"({"silence_minutes":9})"), no_policy(f)).is_ok());
    EXPECT_EQ(load_prefs(rt->store())->silence_minutes, 9u);
    EXPECT_EQ(rt->recorder().silence().timeout_ms, running);
  }
}

TEST(PrefsSet, WatchdogStates) {
  struct Case {
    const char* name;
    int code;
    std::uint32_t minutes;
    int want_code;
    bool clock_restarted;
  };
  const Case cases[] = {
      {"asking, turned off", 3, 0, 1, true},
      {"asking, longer", 3, 30, 3, false},
      {"watching", 1, 30, 1, true},
      {"paused", 2, 30, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    auto rt = f.open();
    rt->recorder().with_silence([&](SilenceBlock& b) {
      b.code = c.code;
      b.last_voice_ms = 1;
      b.deadline_ms = 42;
    });
    f.clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(prefs_set(*rt, nlohmann::json{{"silence_minutes", c.minutes}}, no_policy(f)).is_ok());
    const SilenceBlock b = rt->recorder().silence();
    EXPECT_EQ(b.timeout_ms, static_cast<std::int64_t>(c.minutes) * 60'000);
    EXPECT_EQ(b.code, c.want_code);
    EXPECT_EQ(b.last_voice_ms, c.clock_restarted ? f.clock.now_ms() : 1);
    EXPECT_EQ(b.deadline_ms, 42);
  }
}

TEST(PrefsSet, ShortcutTextsWakeWatchersOnlyWhenChanged) {
  RuntimeFixture f;
  auto rt = f.open();
  auto watcher = rt->status_watcher();
  ASSERT_TRUE(prefs_set(*rt, nlohmann::json::object(), no_policy(f)).is_ok());
  EXPECT_FALSE(watcher.has_changed());
  ASSERT_TRUE(prefs_set(*rt, nlohmann::json{{"ask_shortcut", "Alt+Space"}}, no_policy(f)).is_ok());
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(rt->status().shortcuts.ask_shortcut, "Alt+Space");
}

TEST(PrefsSet, PolicyForcesWhatItGoverns) {
  RuntimeFixture f;
  auto rt = f.open();
  const auto policy_file = f.homes.dir() / "policy.json";
  { std::ofstream(policy_file) << R"({"DisabledModules":["dictation"]})"; }
  const CommandReply reply = prefs_set(*rt, nlohmann::json{{"dictation_enabled", true}, {"dictation_language", "de"}},
                                       PolicySources{nullptr, policy_file});
  ASSERT_TRUE(reply.is_ok());
  const Prefs stored = *load_prefs(rt->store());
  EXPECT_FALSE(stored.dictation_enabled);
  EXPECT_EQ(stored.dictation_language, "en");
}

TEST(PrefsSet, UnreadableArgumentChangesNothing) {
  RuntimeFixture f;
  auto rt = f.open();
  EXPECT_THROW(prefs_set(*rt, nlohmann::json{{"silence_minutes", "five"}}, no_policy(f)), PrefsArgumentError);
  EXPECT_THROW(prefs_set(*rt, nlohmann::json(nullptr), no_policy(f)), PrefsArgumentError);
  EXPECT_EQ(kv(*rt, "prefs"), std::nullopt);
}

TEST(PrefsSet, FailedSaveAnswersASentenceAndAppliesNothing) {
  RuntimeFixture f;
  auto rt = f.open();
  {
    auto lock = rt->store().lock();
    lock.db().exec(
        "CREATE TRIGGER refuse_prefs BEFORE INSERT ON kv WHEN NEW.k = 'prefs' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  auto follower = rt->prefs_watch();
  log::LogCapture capture;
  const CommandReply reply = prefs_set(*rt, nlohmann::json{{"silence_minutes", 1}}, no_policy(f));
  EXPECT_FALSE(reply.is_ok());
  EXPECT_EQ(reply.error, kPrefsSaveFailed);
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime", "disk full"));
  EXPECT_EQ(rt->recorder().silence().timeout_ms, 1'200'000);
  EXPECT_FALSE(follower.has_changed());
}

TEST(LanguageMigration, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool european;
    std::optional<std::string> want;  // nothing: the document stays as it was
  };
  const Case cases[] = {
      {"languages only, european", R"({"languages":["de-DE","en"]})", true,
       R"({"dictation_language":"de","meeting_languages":["de-DE","en"]})"},
      {"languages only, no european model", R"({"languages":["de-DE","en"]})", false,
       R"({"dictation_language":"en","meeting_languages":["de-DE","en"]})"},
      {"both keys: languages dropped", R"({"languages":["fr"],"meeting_languages":["it"],"dictation_language":"it"})",
       true, R"({"dictation_language":"it","meeting_languages":["it"]})"},
      {"first european code, lower-cased", R"({"meeting_languages":["ga","FR"],"zz":1})", true,
       R"({"dictation_language":"fr","meeting_languages":["ga","FR"],"zz":1})"},
      {"already migrated", R"({"dictation_language":"en"})", true, std::nullopt},
      {"empty object", "{}", true, R"({"dictation_language":"en"})"},
      {"not an object", "[1]", true, std::nullopt},
      {"not json", "{", true, std::nullopt},
      {"absent", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    auto rt = f.open();
    if (c.stored) store_put_kv(rt->store(), "prefs", *c.stored);
    auto follower = rt->prefs_watch();
    rt->migrate_language_prefs(c.european);
    EXPECT_EQ(kv(*rt, "prefs"), c.want ? c.want : c.stored);
    EXPECT_EQ(follower.has_changed(), c.want.has_value());
  }
}

TEST(LanguageMigration, LogsTheNewLanguages) {
  RuntimeFixture f;
  auto rt = f.open();
  store_put_kv(rt->store(), "prefs", R"({"languages":["de-DE","en"]})");
  log::LogCapture capture;
  rt->migrate_language_prefs(true);
  EXPECT_TRUE(capture.contains(log::Level::info, "vory_core::runtime",
                               R"(prefs: dictation language de, meeting languages ["de-DE", "en"])"));
  EXPECT_EQ(rt->prefs().dictation_language, "de");
}

}  // namespace
}  // namespace vory::core
