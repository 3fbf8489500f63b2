#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"
#include "store/sessions.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using test::kv;
using test::RuntimeFixture;

TEST(RuntimeOpen, FirstStartOnAnEmptyFolder) {
  RuntimeFixture f;
  auto rt = f.open();
  EXPECT_TRUE(std::filesystem::exists(f.data_dir() / "vory.db"));
  EXPECT_EQ(kv(*rt, "prefs.migrated.r3"), "1");
  EXPECT_EQ(kv(*rt, "prefs"), std::nullopt);
  EXPECT_EQ(rt->cards().state().installed_ms, static_cast<std::uint64_t>(f.clock.now_ms()));
  EXPECT_TRUE(rt->cards().state().fired.empty());
  EXPECT_EQ(rt->recorder().silence().timeout_ms, 1'200'000);
  EXPECT_EQ(rt->recorder().silence().grace_ms, 300'000);
  const RuntimeStatus s = rt->status();
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_EQ(s.auth.status, "signed_out");
  EXPECT_EQ(s.shortcuts.ask_shortcut, "Control+Space");
  EXPECT_EQ(rt->prefs(), prefs_default());
  EXPECT_FALSE(rt->is_signed_in());
  EXPECT_FALSE(rt->recorder().recording_busy());
}

TEST(RuntimeOpen, DataFolderThatCannotBeCreatedIsFatal) {
  RuntimeFixture f;
  std::filesystem::create_directories(f.data_dir().parent_path());
  { std::ofstream(f.data_dir()) << "a file"; }
  EXPECT_THROW(f.open(), Error);
}

TEST(RuntimeOpen, DamagedDatabaseIsFatalAndLeftAsItWas) {
  RuntimeFixture f;
  std::filesystem::create_directories(f.data_dir());
  const std::string junk(4096, 'x');
  { std::ofstream(f.data_dir() / "vory.db", std::ios::binary) << junk; }
  EXPECT_THROW(f.open(), Error);
  std::ifstream in(f.data_dir() / "vory.db", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST(RuntimeOpen, EndsRecordingAndPausedSessionsOnly) {
  RuntimeFixture g;
  {
    std::filesystem::create_directories(g.data_dir());
    auto store = Store::open(g.data_dir() / "vory.db");
    for (auto [id, status] : {std::pair{"s-rec", "recording"}, {"s-pause", "paused"}, {"s-fin", "finishing"}}) {
      SessionRow row;
      row.id = id;
      row.title = "t";
      row.status = status;
      row.started_at_ms = 1000;
      row.dir = "d";
      store_put_session(*store, row);
    }
  }
  log::LogCapture capture;
  auto rt = g.open();
  EXPECT_EQ(store_get_session(rt->store(), "s-rec")->status, "ended");
  EXPECT_EQ(store_get_session(rt->store(), "s-rec")->ended_at_ms, g.clock.now_ms());
  EXPECT_EQ(store_get_session(rt->store(), "s-pause")->status, "ended");
  EXPECT_EQ(store_get_session(rt->store(), "s-fin")->status, "finishing");
  EXPECT_EQ(store_get_session(rt->store(), "s-fin")->ended_at_ms, std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime",
                               "session s-rec was cut off; ending it and uploading what was saved"));
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime",
                               "session s-pause was cut off; ending it and uploading what was saved"));
  EXPECT_FALSE(capture.contains(log::Level::warn, "vory_core::runtime", "session s-fin"));
}

TEST(Endpoints, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    EndpointBuiltins builtins;
    Endpoints want;
  };
  const Case cases[] = {
      {"nothing set, no built-ins",
       {},
       {},
       {"http://localhost:8000", "ws://localhost:8000/api/v1/meetings/stream", "", "http://localhost:8000", ""}},
      {"api with blanks and final slash",
       {{"VORY_API_URL", "  http://127.0.0.1:9000/  "}},
       {},
       {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/api/v1/meetings/stream", "", "http://127.0.0.1:9000", ""}},
      {"https api, chat follows web",
       {{"VORY_API_URL", "https://api.test"}, {"VORY_WEB_URL", "https://web.test/"}},
       {},
       {"https://api.test", "wss://api.test/api/v1/meetings/stream", "https://web.test", "https://api.test",
        "https://web.test"}},
      {"blank and slash count as unset",
       {{"VORY_API_URL", " \t "}, {"VORY_WEB_URL", "/"}},
       {{"https://gw.test"}, {"https://app.test"}, {"wss://meet.test/api/v1/meetings/stream"}, {"https://site.test"}},
       {"https://gw.test", "wss://meet.test/api/v1/meetings/stream", "https://app.test", "https://site.test",
        "https://app.test"}},
      {"every variable",
       {{"VORY_API_URL", "http://a"},
        {"VORY_WEB_URL", "http://w"},
        {"VORY_CHAT_API_URL", "http://c"},
        {"VORY_STREAM_URL", "ws://s"},
        {"VORY_AUTH_URL", "http://au"}},
       {},
       {"http://a", "ws://s", "http://w", "http://au", "http://c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHomes homes;
    for (const auto& [k, v] : c.env) homes.env().set(k, v);
    EXPECT_EQ(endpoints_from_env(c.builtins), c.want);
  }
  EXPECT_EQ(endpoints_debug({"a", "b", "c", "d", "e"}),
            R"(Endpoints { api_url: "a", stream_url: "b", web_url: "c", auth_url: "d", chat_url: "e" })");
}

TEST(SilenceTimeout, OverrideAndBase) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::uint32_t> stored_minutes;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, 1'200'000},
      {"stored", std::nullopt, 5, 300'000},
      {"stored zero", std::nullopt, 0, 0},
      {"half minute", "0.5", 20, 30'000},
      {"exponent", "1e1", std::nullopt, 600'000},
      {"fraction cut to ms", "0.00001", std::nullopt, 0},
      {"fraction kept to ms", "0.0001", std::nullopt, 6},
      {"leading blank ignored", " 3", 5, 300'000},
      {"word ignored", "ten", 5, 300'000},
      {"negative ignored", "-1", 5, 300'000},
      {"infinite ignored", "inf", 5, 300'000},
      {"too large ignored", "1e300", 5, 300'000},
      {"empty ignored", "", 5, 300'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Prefs> stored;
    if (c.stored_minutes) {
      stored = prefs_default();
      stored->silence_minutes = *c.stored_minutes;
    }
    EXPECT_EQ(silence_timeout_ms(stored, c.env), c.want_ms);
  }
}

TEST(SilenceTimeout, EnvironmentAppliesAtOpening) {
  RuntimeFixture f;
  f.homes.env().set("VORY_SILENCE_MINUTES", "0.5");
  EXPECT_EQ(f.open()->recorder().silence().timeout_ms, 30'000);
}

TEST(CardState, ReadOrDefault) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool kept;  // the stored fields survive
  };
  const std::string full =
      R"({"installed_ms":5,"last_promo_ms":6,"backoff":{"k":[1,2]},"nudge_ignores":{},"fired":{"f":9},"x":1})";
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"full object, unknown key ignored", full, true},
      {"array form", R"([5,6,{"k":[1,2]},{},{"f":9}])", true},
      {"missing field", R"({"installed_ms":5,"last_promo_ms":6,"backoff":{},"nudge_ignores":{}})", false},
      {"trailing text", full + " x", false},
      {"negative time", R"({"installed_ms":-5,"last_promo_ms":6,"backoff":{},"nudge_ignores":{},"fired":{}})", false},
      {"count beyond 32 bits",
       R"({"installed_ms":5,"last_promo_ms":6,"backoff":{"k":[4294967296,2]},"nudge_ignores":{},"fired":{}})", false},
      {"not json", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    {
      auto store = Store::open((std::filesystem::create_directories(f.data_dir()), f.data_dir() / "vory.db"));
      if (c.stored) store_put_kv(*store, "cards", *c.stored);
      const CardState s = card_state_load(*store, now);
      if (c.kept) {
        EXPECT_EQ(s.installed_ms, 5u);
        EXPECT_EQ(s.last_promo_ms, 6u);
        EXPECT_EQ(s.backoff.at("k"), (std::pair<std::uint32_t, std::uint64_t>{1, 2}));
        EXPECT_EQ(s.fired.at("f"), 9u);
      } else {
        EXPECT_EQ(s, (CardState{static_cast<std::uint64_t>(now), 0, {}, {}, {}}));
      }
    }
  }
  auto zero = card_state_parse(R"({"installed_ms":0,"last_promo_ms":6,"backoff":{},"nudge_ignores":{},"fired":{}})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->installed_ms, 0u);  // the loader puts the opening's time there
}

TEST(CardState, SavedStateReadsBackTheSame) {
  RuntimeFixture f;
  auto store = Store::open((std::filesystem::create_directories(f.data_dir()), f.data_dir() / "vory.db"));
  const CardState empty{7, 0, {}, {}, {}};
  const CardState full{5, 6, {{"k", {4'294'967'295u, 2}}}, {{"n", {1, 3}}}, {{"f", 18'446'744'073'709'551'615ull}}};
  for (const CardState& state : {empty, full}) {
    card_state_save(*store, state);
    EXPECT_EQ(card_state_load(*store, 99), state);
    EXPECT_EQ(card_state_parse(card_state_json(state)), state);
  }
}

TEST(ShortcutMigration, MovesOldDefaultsOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::string dictation_key;
    std::string ask;
    std::string want_key;
    std::string want_ask;
    bool logged;
  };
  const Case cases[] = {
      {"both old", std::nullopt, "right_ctrl", "CommandOrControl+;", "left_ctrl", "Control+Space", true},
      {"other case untouched", std::nullopt, "Right_Ctrl", "x", "Right_Ctrl", "x", false},
      {"marker 0 counts as migrated", "0", "right_ctrl", "CommandOrControl+;", "right_ctrl", "CommandOrControl+;",
       false},
      {"empty marker counts too", "", "right_ctrl", "x", "right_ctrl", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    {
      std::filesystem::create_directories(f.data_dir());
      auto store = Store::open(f.data_dir() / "vory.db");
      Prefs p = prefs_default();
      p.dictation_key = c.dictation_key;
      p.ask_shortcut = c.ask;
      store_put_kv(*store, "prefs", prefs_save(p));
      if (c.marker) store_put_kv(*store, "prefs.migrated.r3", *c.marker);
    }
    log::LogCapture capture;
    auto rt = f.open();
    const Prefs p = *load_prefs(rt->store());
    EXPECT_EQ(p.dictation_key, c.want_key);
    EXPECT_EQ(p.ask_shortcut, c.want_ask);
    EXPECT_EQ(rt->status().shortcuts.dictation_key, c.want_key);
    EXPECT_EQ(capture.contains(log::Level::info, "vory_core::runtime",
                               "prefs: moved the old default keys to Left Control and Control+Space"),
              c.logged);
    EXPECT_EQ(kv(*rt, "prefs.migrated.r3"), c.marker.value_or("1"));
  }
}

}  // namespace
}  // namespace vory::core
