#include "speech_region.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

namespace fs = std::filesystem;
using R = SpeechRegion;

TEST(SpeechRegion, DetectionFromTimeZoneAndLocale) {
  struct Case {
    const char* name;
    std::optional<std::string_view> tz;
    std::optional<std::string_view> locale;
    R region;
  };
  const Case cases[] = {
      {"berlin", "Europe/Berlin", std::nullopt, R::Eu},
      {"london", "Europe/London", "en_US", R::Eu},
      {"moscow", "Europe/Moscow", std::nullopt, R::Other},
      {"istanbul", "Europe/Istanbul", std::nullopt, R::Other},
      {"canary", "Atlantic/Canary", std::nullopt, R::Eu},
      {"toronto", "America/Toronto", "de_DE", R::Other},
      {"us_eastern", "US/Eastern", std::nullopt, R::Us},
      {"honolulu", "Pacific/Honolulu", std::nullopt, R::Us},
      {"calcutta", "Asia/Calcutta", std::nullopt, R::India},
      {"utc_hi_in", "UTC", "hi-IN", R::India},
      {"utc_en", "UTC", "en", R::Other},
      {"utc_none", "UTC", std::nullopt, R::Other},
      {"etc_gmt", "Etc/GMT", "de_DE", R::Other},
      {"padded", "  Europe/Paris ", std::nullopt, R::Eu},
      {"lower_case", "europe/berlin", "de_DE", R::Other},
      {"empty_tz", "", "fr_FR", R::Eu},
      {"zh_hans_cn", std::nullopt, "zh-Hans-CN", R::Other},
      {"de_utf8", std::nullopt, "de_DE.UTF-8", R::Eu},
      {"en_419", std::nullopt, "en-419", R::Other},
      {"en_gb_lower", std::nullopt, "en_gb", R::Eu},
      {"en_us", std::nullopt, "en_US.UTF-8", R::Us},
      {"modifier", std::nullopt, "ca_ES@valencia", R::Eu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(region_from_time_zone(c.tz, c.locale), c.region);
  }
}

TEST(SpeechRegion, StoredChoiceRoundTripsThroughItsFile) {
  testing::TempDir dir;
  EXPECT_EQ(speech_region_read(std::nullopt), std::nullopt);
  EXPECT_EQ(speech_region_read(dir.path()), std::nullopt);

  speech_region_write(dir.path(), R::India);
  std::ifstream in(dir / "speech_region.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\"india\"");
  EXPECT_EQ(speech_region_read(dir.path()), R::India);
  EXPECT_FALSE(fs::exists(dir / "speech_region.json.tmp"));

  speech_region_write(dir.path(), std::nullopt);
  EXPECT_EQ(speech_region_read(dir.path()), std::nullopt);

  for (const char* stored : {"\"EU\"", "\"in\"", "eu", "\"eu\" x", "7", "{\"region\":\"eu\"}"}) {
    SCOPED_TRACE(stored);
    std::ofstream(dir / "speech_region.json", std::ios::trunc) << stored;
    EXPECT_EQ(speech_region_read(dir.path()), std::nullopt);
  }
  std::ofstream(dir / "speech_region.json", std::ios::trunc) << " \"us\"\n";
  EXPECT_EQ(speech_region_read(dir.path()), R::Us);
}

TEST(SpeechRegion, WriteFailureIsAFileErrorAndLeavesTheOldChoice) {
  testing::TempDir dir;
  speech_region_write(dir.path(), R::Eu);
  fs::create_directory(dir / "speech_region.json.tmp");  // the temporary file cannot be created
  EXPECT_THROW(speech_region_write(dir.path(), R::Us), SttError);
  EXPECT_EQ(speech_region_read(dir.path()), R::Eu);
}

TEST(SpeechRegion, NamesParseExactly) {
  EXPECT_EQ(stt_region_parse("other"), R::Other);
  EXPECT_THROW(stt_region_parse("Eu"), Error);
  EXPECT_THROW(stt_region_parse(" us"), Error);
  EXPECT_EQ(speech_region_label(R::Us), "United States");
  EXPECT_EQ(speech_region_label(R::Other), "Elsewhere");
}

TEST(SpeechRegion, AddressOfARegion) {
  testing::ScopedEnv env;
  env.unset(std::string(kEuSpeechUrlEnv));
  EXPECT_EQ(region_speech_url(R::Eu, "https://chat.example/"), "https://chat.example");
  env.set(std::string(kEuSpeechUrlEnv), " https://eu.example// ");
  EXPECT_EQ(region_eu_speech_url(), "https://eu.example");
  EXPECT_EQ(region_speech_url(R::Eu, "https://chat.example"), "https://eu.example");
  EXPECT_EQ(region_speech_url(R::Us, "https://chat.example"), "https://chat.example");
  env.set(std::string(kEuSpeechUrlEnv), " // ");
  EXPECT_EQ(region_eu_speech_url(), std::nullopt);
  EXPECT_EQ(region_speech_url(R::Eu, ""), "");
}

TEST(SpeechRegion, SpeechModelForLanguage) {
  struct Case {
    const char* tag;
    std::optional<ModelId> model;
  };
  const Case cases[] = {
      {"de-AT", ModelId::ParakeetTdtV3},
      {"PT_br", ModelId::ParakeetTdtV3},
      {"uk", ModelId::ParakeetTdtV3},
      {"EN", ModelId::ParakeetUnifiedEn},
      {"en-GB", ModelId::ParakeetUnifiedEn},
      {"ja", std::nullopt},
      {"zh", std::nullopt},
      {"", std::nullopt},
      {"eng", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(speech_model_for_language(c.tag), c.model);
  }
}

}  // namespace
}  // namespace vory::stt
