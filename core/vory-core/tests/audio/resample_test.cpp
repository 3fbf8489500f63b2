#include "audio/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vory::core {
namespace {

using testing::ElementsAre;

std::vector<float> run_blocks(Resampler& r, const std::vector<std::vector<float>>& blocks) {
  std::vector<float> out;
  for (const auto& b : blocks) resampler_process(r, b, out);
  return out;
}

TEST(Resampler, UpsamplingInterpolatesAcrossBlocks) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> blocks;
  };
  const Case cases[] = {
      {"one_block", {{1, 2, 3, 4}}},
      {"two_blocks", {{1, 2}, {3, 4}}},
      {"with_empty_block", {{1}, {}, {2, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resampler r(24000, 48000);
    EXPECT_THAT(run_blocks(r, c.blocks), ElementsAre(1, 1, 1, 1.5, 2, 2.5, 3, 3.5));
    EXPECT_EQ(r.pos, 0.0);
    EXPECT_EQ(r.last, 4.0f);
  }
}

TEST(Resampler, DownsamplingSkipsSamples) {
  Resampler r(48000, 16000);
  EXPECT_THAT(run_blocks(r, {{0, 3, 6, 9, 12, 15}}), ElementsAre(0, 6));
  EXPECT_EQ(r.pos, 0.0);
  // 960 samples at 48 kHz always give 320 at 16 kHz.
  for (int i = 0; i < 50; ++i) {
    std::vector<float> out;
    resampler_process(r, std::vector<float>(960, 0.25f), out);
    ASSERT_EQ(out.size(), 320u);
  }
}

TEST(Resampler, EqualRatesCopyWithoutPriming) {
  Resampler r(48000, 48000);
  std::vector<float> out = {9};
  resampler_process(r, std::vector<float>{0.5f, -0.5f}, out);
  EXPECT_THAT(out, ElementsAre(9, 0.5f, -0.5f));
  EXPECT_FALSE(r.primed);
}

TEST(Resampler, OutputCountFollowsTheRateRatio) {
  Resampler r(44100, 48000);
  size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    std::vector<float> out;
    resampler_process(r, std::vector<float>(441, 0.0f), out);
    ASSERT_TRUE(out.size() == 480 || out.size() == 481) << out.size();
    total += out.size();
  }
  EXPECT_NEAR(static_cast<double>(total), 1000 * 480.0, 1.0);
}

TEST(Resampler, ZeroRateIsRefused) {
  EXPECT_ANY_THROW(Resampler(0, 48000));
  EXPECT_ANY_THROW(Resampler(48000, 0));
}

}  // namespace
}  // namespace vory::core
