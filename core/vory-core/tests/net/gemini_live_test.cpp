#include "gemini_live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

LiveChunk chunk(std::uint64_t start, std::size_t n, std::int16_t value) {
  return LiveChunk{std::vector<std::int16_t>(n, value), start};
}

TEST(LiveRing, KeepsThirtySecondsBehindTheNewestEnd) {
  LiveRing ring;
  // 31 one-second chunks.
  for (std::uint64_t s = 0; s < 31; ++s) ring.push(chunk(s * 16'000, 16'000, 1));
  // Newest end 496,000: chunks ending before 16,000 go; the one ending exactly there stays.
  ASSERT_EQ(ring.size(), 31u - 0u);
  EXPECT_EQ(ring.chunks().front().end(), 16'000u);
  ring.push(chunk(31 * 16'000, 16'000, 1));
  EXPECT_EQ(ring.chunks().front().end(), 32'000u);

  const auto since = ring.since(40'000);  // the chunk 32,000..48,000 straddles it and comes whole
  ASSERT_FALSE(since.empty());
  EXPECT_EQ(since.front().start, 32'000u);
  EXPECT_TRUE(ring.since(512'000).empty());
}

TEST(LiveWire, SetupAddressAndAudio) {
  EXPECT_EQ(live_setup_message("gemini-x"),
            R"({"setup":{"generationConfig":{"responseModalities":["TEXT"]},)"
            R"("inputAudioTranscription":{"languageCodes":[]},"model":"models/gemini-x"}})");
  EXPECT_NE(live_setup_message("models/gemini-x").find(R"("model":"models/gemini-x")"), std::string::npos);
  EXPECT_EQ(live_address("wss://h/ws", "a b+/"), "wss://h/ws?access_token=a+b%2B%2F");

  const std::int16_t samples[] = {1, -2, 0x1234};  // bytes 01 00 FE FF 34 12
  EXPECT_EQ(live_audio_message(samples, 3),
            R"({"realtimeInput":{"audio":{"data":"AQD+/zQS","mimeType":"audio/pcm;rate=16000"}}})");
  const std::int16_t one[] = {0x4142};  // "BA" needs padding
  EXPECT_NE(live_audio_message(one, 1).find(R"("data":"QkE=")"), std::string::npos);
  EXPECT_NE(live_audio_message(nullptr, 0).find(R"("data":"")"), std::string::npos);
}

TEST(LiveServerMessage, Parsing) {
  EXPECT_FALSE(live_parse_server_message("[1]").has_value());
  EXPECT_FALSE(live_parse_server_message("nope").has_value());
  EXPECT_TRUE(live_parse_server_message(R"({"setupComplete":{}})")->setup_complete);
  EXPECT_TRUE(live_parse_server_message(R"({"goAway":{"timeLeft":"5s"}})")->go_away);
  EXPECT_EQ(*live_parse_server_message(R"({"error":{"code":400}})")->error, nlohmann::json({{"code", 400}}));

  const auto m =
      live_parse_server_message(R"({"serverContent":{"interimInputTranscription":{"text":"  hel"},)"
                                R"("inputTranscription":{"text":" hello ","startOffset":"0.5s","endOffset":"1.5s"}}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->interim, "  hel");
  EXPECT_EQ(m->final_text, " hello ");
  EXPECT_EQ(*m->end_offset, "1.5s");
  EXPECT_FALSE(
      live_parse_server_message(R"({"serverContent":{"inputTranscription":{"text":5}}})")->final_text.has_value());
}

TEST(LiveVoiceGate, SilenceHoldAndEndOfSpeech) {
  LiveSessionState st;
  const auto t0 = Steady::time_point{} + 100s;
  EXPECT_EQ(live_voice_gate(st, chunk(0, 1600, 0), t0), GateAction::Nothing);
  EXPECT_EQ(live_voice_gate(st, chunk(1600, 1600, 2000), t0 + 100ms), GateAction::SendAudio);
  EXPECT_EQ(live_voice_gate(st, chunk(3200, 1600, 0), t0 + 400ms), GateAction::SendAudio);
  EXPECT_EQ(live_voice_gate(st, chunk(4800, 1600, 0), t0 + 899ms), GateAction::SendAudio);
  EXPECT_EQ(live_voice_gate(st, chunk(6400, 1600, 0), t0 + 900ms), GateAction::SendEndOfSpeech);
  EXPECT_EQ(live_voice_gate(st, chunk(8000, 1600, 0), t0 + 1s), GateAction::Nothing);
  EXPECT_EQ(st.sent, 4800u);
  ASSERT_EQ(st.time_map.size(), 3u);
  EXPECT_EQ(st.time_map[1], (std::pair<std::uint64_t, std::uint64_t>{1600, 3200}));
  // Level is measured on the samples: about -50 dBFS is the threshold.
  EXPECT_LT(live_level(chunk(0, 100, 103).samples.data(), 100), kLiveVoiceLevel);
  EXPECT_GE(live_level(chunk(0, 100, 104).samples.data(), 100), kLiveVoiceLevel);
}

TEST(LiveLineTimes, MapsStreamPositionsToTheTimeline) {
  LiveSessionState st;
  st.time_map = {{0, 160'000}, {16'000, 400'000}};
  st.sent = 32'000;
  const nlohmann::json start = "0.5s", end = "1.5s", exact = "1.0s";
  LiveLineTimes t = live_line_times(st, &start, &end, 0);
  EXPECT_EQ(t.start_ms, 10'500u);
  EXPECT_EQ(t.end_ms, 25'500u);
  EXPECT_EQ(t.end_sample, 408'000u);
  EXPECT_EQ(live_line_times(st, &exact, &exact, 0).end_sample, 400'000u);

  // No offsets after 48,000 samples: the end is the end of the sent audio, the start two seconds earlier.
  LiveSessionState three;
  three.time_map = {{0, 0}, {16'000, 100'000}, {32'000, 200'000}};
  three.sent = 48'000;
  t = live_line_times(three, nullptr, nullptr, 0);
  EXPECT_EQ(t.end_sample, 216'000u);
  EXPECT_EQ(t.start_ms, 100'000u / 16);

  // Nothing sent in this session: both ends are the resume position.
  t = live_line_times(LiveSessionState{}, &start, &end, 32'000);
  EXPECT_EQ(t.start_ms, 2'000u);
  EXPECT_EQ(t.end_ms, 2'000u);
}

TEST(LiveLineTimes, BogusOffsetsAreClampedNotOverflowed) {
  LiveSessionState st;
  st.time_map = {{0, ~0ull - 10}};
  st.sent = 16'000;
  struct Case {
    const char* name;
    nlohmann::json offset;
    std::optional<std::uint64_t> samples;
  };
  const Case cases[] = {
      {"huge", "1e300s", 16'000}, {"inf", "infs", 16'000},          {"negative", "-3s", 0},
      {"nan", "nans", 0},         {"no_unit", "1.5", std::nullopt}, {"number", 1.5, std::nullopt},
      {"plus", "+0.5s", 8'000},   {"empty", "s", std::nullopt},     {"spaces", " 1s", std::nullopt},
      {"within", "0.25s", 4'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_offset_samples(&c.offset, st.sent), c.samples);
  }
  const nlohmann::json huge = "1e300s";
  const LiveLineTimes t = live_line_times(st, &huge, &huge, 0);
  EXPECT_EQ(t.end_sample, ~0ull);  // saturates instead of wrapping
}

}  // namespace
}  // namespace vory::core
