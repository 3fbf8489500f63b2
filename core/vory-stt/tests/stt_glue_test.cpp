// The engine's start-up glue: the vocabulary from the dictation dictionary, the model that follows the
// dictation language, and the model status of the settings page.
#include "stt_glue.h"

#include <gtest/gtest.h>

#include "test_recogniser.h"
#include "vory/base/log.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

TEST(SttVocabulary, TermsAreDistinctAndBoundedAndAliasesDifferFromTheirTerms) {
  std::vector<DictionaryEntry> entries;
  for (int i = 0; i < 150; ++i) entries.push_back({"heard " + std::to_string(i), "Term" + std::to_string(i)});
  Vocabulary v = stt_build_vocabulary(entries);
  ASSERT_EQ(v.terms.size(), 100u);
  EXPECT_EQ(v.terms[99], "Term99");
  EXPECT_EQ(v.aliases.size(), 100u);  // the 50 entries past the limit add neither term nor alias

  Vocabulary w = stt_build_vocabulary(
      {{"ai", "AI"}, {"   ", "Vory"}, {" flory ", " Vory "}, {"vori", "Vory"}, {"vori", "Vory"}, {"x", ""}});
  EXPECT_EQ(w.terms, (std::vector<std::string>{"AI", "Vory"}));
  EXPECT_EQ(w.aliases, (std::vector<VocabularyAlias>{{1, "flory"}, {1, "vori"}, {1, "vori"}}));

  std::vector<DictionaryEntry> many;
  for (int i = 0; i < 400; ++i) many.push_back({"h" + std::to_string(i), "T"});
  EXPECT_EQ(stt_build_vocabulary(many).aliases.size(), 300u);
}

class GlueTest : public ::testing::Test {
 protected:
  GlueTest() {
    EngineConfig config;
    config.models = ModelsFolder{dir_.path(), ModelCatalog::builtin()};
    config.backend = std::make_shared<test::TestBackend>(std::make_shared<test::RecogniserScript>());
    shared_ = std::make_shared<EngineShared>(std::move(config));
    handle_ = EngineHandle::start(shared_);
  }
  ModelId chosen() {
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status.chosen_model;
  }

  testing::TempDir dir_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineHandle> handle_;
};

TEST_F(GlueTest, TheDictationLanguageChoosesTheModel) {
  struct Case {
    const char* language;
    ModelId model;
  };
  for (const Case& c : {Case{"de-DE", ModelId::ParakeetTdtV3}, Case{"ja", ModelId::ParakeetUnifiedEn},
                        Case{"", ModelId::ParakeetUnifiedEn}, Case{"fr", ModelId::ParakeetTdtV3},
                        Case{"en-GB", ModelId::ParakeetUnifiedEn}}) {
    stt_apply_dictation_language(*handle_, c.language);
    EXPECT_EQ(chosen(), c.model) << c.language;
  }
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.last_error = "couldn't load the speech model: x";
  }
  log::LogCapture logs;
  stt_apply_dictation_language(*handle_, "en");  // already chosen: nothing happens
  EXPECT_TRUE(logs.records().empty());
  {
    std::lock_guard lock(shared_->status_mutex);
    EXPECT_TRUE(shared_->status.last_error.has_value());
  }
  stt_apply_dictation_language(*handle_, "de");
  EXPECT_TRUE(
      logs.contains(log::Level::info, "vory_desktop_lib::stt", "stt: dictation language de uses ParakeetTdtV3"));
  std::lock_guard lock(shared_->status_mutex);
  EXPECT_FALSE(shared_->status.last_error.has_value());
}

TEST_F(GlueTest, TheModelStatusFollowsTheEngineState) {
  ModelStatus m = model_status_build(*handle_);
  EXPECT_EQ(m.state, "missing");
  EXPECT_EQ(m.name, "Parakeet English 0.6B");
  EXPECT_EQ(m.required_bytes, 759'292'256u);
  EXPECT_EQ(m.done_bytes, 0u);
  EXPECT_FALSE(m.loaded);
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.chosen_model = ModelId::ParakeetTdtV3;
    shared_->status.download_model = model_index(ModelId::ParakeetTdtV3);
    shared_->status.download_done_bytes = 1000;
    shared_->status.download_total_bytes = 5000;
  }
  m = model_status_build(*handle_);
  EXPECT_EQ(m.state, "downloading");
  EXPECT_EQ(m.name, "Parakeet European 0.6B");
  EXPECT_EQ(m.required_bytes, 767'443'264u);
  EXPECT_EQ(m.done_bytes, 1000u);
  EXPECT_EQ(m.total_bytes, 5000u);
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.last_error = "couldn't reach the hub: refused";
  }
  m = model_status_build(*handle_);
  EXPECT_EQ(m.state, "failed");  // a stored error wins over a running download
  EXPECT_EQ(m.reason, "couldn't reach the hub: refused");
  EXPECT_EQ(m.done_bytes, 0u);
}

}  // namespace
}  // namespace vory::stt
