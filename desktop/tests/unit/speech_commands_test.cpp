// The speech commands through the dispatcher: their answers before the engine starts, then with the
// engine started on generated models installed in the data folder. Start-up fills process-wide cells
// once, so the tests run in order over one started engine.

#include "commands/speech_commands.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/speech_engine.h"
#include "settings/prefs.h"
#include "speech_models.h"
#include "store/store.h"
#include "stt_test_support.h"
#include "core_fixture.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;

using stt::test::ScopedEnv;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// One world for the whole file: the cells outlive every test.
struct World {
  testing::CoreFixture fixture;
  testing::DispatchHarness harness{rows()};
  std::shared_ptr<Core> core;
  std::array<std::string, stt::kModelCount> contents;
  std::shared_ptr<stt::EngineHandle> engine;

  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_speech_commands(r);
    return r;
  }
  World() { core = fixture.manage(harness.shell()); }

  stt::ModelCatalog install_models() {
    const auto scratch = fixture.dir.path() / "scratch";
    std::filesystem::create_directories(scratch);
    stt::test::write_parakeet(scratch / "pk.gguf");
    stt::test::write_silero(scratch / "vad.gguf", true);
    stt::test::write_ecapa(scratch / "lid.gguf", 1);
    const std::string pk = stt::test::read_file(scratch / "pk.gguf");
    contents = {pk, pk, stt::test::read_file(scratch / "vad.gguf"), stt::test::read_file(scratch / "lid.gguf")};
    stt::ModelsFolder folder{fixture.data_dir() / "models", stt::test::catalog_for(contents)};
    std::filesystem::create_directories(folder.dir);
    // The English model and its two companions; the European one is not installed.
    for (stt::ModelId id : {stt::ModelId::ParakeetUnifiedEn, stt::ModelId::SileroVad, stt::ModelId::LangId}) {
      stt::test::write_file(folder.model_path(id), contents[stt::model_index(id)]);
      stt::models_write_receipt(folder, id);
    }
    return folder.catalog;
  }
  void start() {
    if (engine) return;
    SttStartOptions options;
    options.catalog = install_models();
    options.threads = 1;
    ScopedEnv lang("LANG", nullptr);
    // Downloads go to a local address where nothing listens.
    ScopedEnv hub("VORY_STT_HUB_URL", "http://127.0.0.1:9");
    engine = stt_engine_start(core->runtime_handle(), fixture.data_dir(), options);
  }
};

World* made_world = nullptr;

World& world() {
  static World* w = made_world = new World;
  return *w;
}

// The engine's threads stop before the process ends, as the program's exit handler stops them: a
// loader still reading a model while the process tears down would crash it.
class StopTheEngine : public ::testing::Environment {
 public:
  void TearDown() override {
    if (made_world && made_world->engine) stt::engine_shutdown(*made_world->engine);
  }
};
[[maybe_unused]] ::testing::Environment* const stop_the_engine = ::testing::AddGlobalTestEnvironment(new StopTheEngine);

shell::Response call(const std::string& command, Json args = Json::object()) {
  return world().harness.call(command, std::move(args));
}

TEST(SpeechCommands, BeforeStartUpEveryCommandAnswersItsEmptyForm) {
  Json catalog = call("speech_catalog").value();
  EXPECT_EQ(catalog["model"], Json(nullptr));
  EXPECT_EQ(catalog["dictation"]["european_installed"], false);
  EXPECT_EQ(catalog["dictation"]["selected"], "en");
  EXPECT_EQ(call("speech_model_status").value(), Json(nullptr));
  EXPECT_EQ(call("speech_model_download").value(), false);
  EXPECT_EQ(call("speech_model_retry").value(), false);
  EXPECT_EQ(error_of(call("speech_region_set", {{"region", "eu"}})), "not started");
}

TEST(SpeechCommands, TheModelStatusOfAnInstalledModelSet) {
  world().start();
  Json status;
  // Real loads of generated models: twice the usual bound.
  vory::testing::eventually(
      [&] {
        status = call("speech_model_status").value();
        return status["loaded"] == true;
      },
      2 * vory::testing::kEventuallyBound, std::chrono::milliseconds(10));
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"state", "done_bytes", "total_bytes", "required_bytes",
                                                       "have_bytes", "reason", "loaded", "name"}));
  const std::uint64_t required = world().contents[0].size() + 27'934'688u;
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["loaded"], true);
  EXPECT_EQ(status["name"], "Parakeet English 0.6B");
  EXPECT_EQ(status["required_bytes"], required);
  EXPECT_EQ(status["done_bytes"], required);
  EXPECT_EQ(status["have_bytes"], required);
  EXPECT_EQ(status["reason"], Json(nullptr));
  // Ready: nothing to fetch.
  EXPECT_EQ(call("speech_model_download").value(), false);
  EXPECT_EQ(call("speech_model_retry").value(), false);
}

TEST(SpeechCommands, TheRegionChoiceIsStoredAndDrivesTheCatalogue) {
  world().start();
  const auto file = world().fixture.data_dir() / "speech_region.json";
  struct Case {
    const char* sent;
    const char* stored;
  };
  for (const Case& c : {Case{" EU ", "\"eu\""}, Case{"IN", "\"india\""}, Case{"us", "\"us\""}, Case{"auto", "null"},
                        Case{"", "null"}}) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(call("speech_region_set", {{"region", c.sent}}).is_ok());
    EXPECT_EQ(stt::test::read_file(file), c.stored);
  }
  EXPECT_EQ(error_of(call("speech_region_set", {{"region", "Auto"}})), "unknown region Auto");
  EXPECT_EQ(error_of(call("speech_region_set", {{"region", "  "}})), "unknown region   ");
  ASSERT_TRUE(call("speech_region_set", {{"region", nullptr}}).is_ok());
  EXPECT_EQ(stt::test::read_file(file), "null");

  ScopedEnv eu("VORY_EU_SPEECH_URL", nullptr);
  Json catalog = call("speech_catalog", {{"timeZone", "Europe/Berlin"}}).value();
  EXPECT_EQ(keys_of(catalog),
            (std::vector<std::string>{"dictation", "meeting_languages", "model", "wanted", "provider", "region"}));
  EXPECT_EQ(keys_of(catalog["region"]), (std::vector<std::string>{"detected", "chosen", "effective", "label"}));
  EXPECT_EQ(catalog["region"]["chosen"], Json(nullptr));
  EXPECT_EQ(catalog["region"]["effective"], catalog["region"]["detected"]);
  EXPECT_EQ(catalog["region"]["effective"], "eu");
  EXPECT_EQ(catalog["wanted"]["id"], "eu_hosted");
  EXPECT_EQ(catalog["wanted"]["configured"], false);
  EXPECT_EQ(catalog["provider"]["id"], "openai_realtime");
  EXPECT_EQ(keys_of(catalog["provider"]),
            (std::vector<std::string>{"id", "name", "model", "domain", "sends", "configured"}));
  EXPECT_EQ(catalog["dictation"]["suggest_european"], true);
  EXPECT_EQ(catalog["dictation"]["options"].size(), 25u);
  EXPECT_EQ(catalog["dictation"]["european_bytes"], 739'508'576u);
  EXPECT_EQ(catalog["dictation"]["european_installed"], false);
  EXPECT_EQ(catalog["meeting_languages"].size(), 12u);
  EXPECT_EQ(catalog["meeting_languages"][11], Json({{"code", "or"}, {"name", "Odia"}}));
  {
    ScopedEnv set("VORY_EU_SPEECH_URL", "https://speech.example.eu/v1/");
    Json with = call("speech_catalog", {{"timeZone", "Europe/Berlin"}}).value();
    EXPECT_EQ(with["wanted"]["id"], "eu_hosted");
    EXPECT_EQ(with["wanted"]["configured"], true);
    EXPECT_EQ(with["provider"]["id"], "eu_hosted");
    EXPECT_EQ(with["provider"]["configured"], true);
    EXPECT_EQ(world().core->runtime().speech_region(), "https://speech.example.eu/v1");
  }
}

TEST(SpeechCommands, TheDictationLanguageChoosesTheOfferedListAndTheModel) {
  world().start();
  ASSERT_TRUE(call("speech_region_set", {{"region", "us"}}).is_ok());
  core::Prefs prefs = core::load_prefs_or_default(world().core->store());
  for (const char* language : {"de", "ja"}) {
    SCOPED_TRACE(language);
    prefs.dictation_language = language;
    core::store_put_kv(world().core->store(), "prefs", core::prefs_to_json_value(prefs).dump());
    Json catalog = call("speech_catalog").value();
    EXPECT_EQ(catalog["dictation"]["selected"], language);
    EXPECT_EQ(catalog["dictation"]["suggest_european"], false);
    EXPECT_EQ(catalog["dictation"]["options"].size(), std::string(language) == "de" ? 25u : 1u);
  }
  // Downloading follows the current language first: German needs the European model, which is missing.
  prefs.dictation_language = "de";
  core::store_put_kv(world().core->store(), "prefs", core::prefs_to_json_value(prefs).dump());
  EXPECT_EQ(call("speech_model_status").value()["name"], "Parakeet English 0.6B");
  EXPECT_EQ(call("speech_model_download").value(), true);
  Json status = call("speech_model_status").value();
  EXPECT_EQ(status["name"], "Parakeet European 0.6B");
  EXPECT_EQ(status["required_bytes"], world().contents[1].size() + 27'934'688u);
  EXPECT_NE(status["state"], "ready");
}

}  // namespace
}  // namespace vory::desktop
