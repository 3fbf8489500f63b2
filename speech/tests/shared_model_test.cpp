// Two sessions of one model transcribing at the same time on two threads: a model is read-only after load,
// so each session must compute on state of its own (ggml's CPU backend keeps one work buffer per backend).
// Under the thread sanitizer a shared buffer shows as a race; otherwise as outputs that differ from a run
// on one session alone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "test_support.h"
#include "transcribe.h"
#include "vory/testing/lm_asr_model_builders.h"
#include "vory/testing/medasr_model_builders.h"
#include "vory/testing/moonshine_model_builders.h"
#include "vory/testing/speech_model_builders.h"
#include "vory/testing/whisper_model_builders.h"

namespace transcribe::test {
namespace {

std::vector<float> speechlike(int32_t n) {
  std::mt19937 g(17);
  std::normal_distribution<float> d(0.0f, 0.15f);
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.4f * std::sin(0.021f * static_cast<float>(i)) + d(g);
  return v;
}

transcribe_session* open_session(transcribe_model* m) {
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;  // more than one thread makes ggml plan a work buffer for most operations
  transcribe_session* s = nullptr;
  return transcribe_session_init(m, &sp, &s) == TRANSCRIBE_OK ? s : nullptr;
}

struct Outcome {
  int status = -1;
  std::string raw;
  bool operator==(const Outcome&) const = default;
};

Outcome run_once(transcribe_session* s, const std::vector<float>& pcm) {
  transcribe_run_params p = default_run_params();
  Outcome o;
  o.status = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  if (o.status >= 0) o.raw = transcribe_result_raw_text(s);
  return o;
}

// Loads the model written by `write`, takes one session's output alone, then runs two sessions at once
// several times and expects the same output from each.
void expect_sessions_independent(const std::function<void(const std::filesystem::path&)>& write, int32_t samples) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  write(path);
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session* a = open_session(model);
  transcribe_session* b = open_session(model);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto pcm = speechlike(samples);
  const Outcome alone = run_once(a, pcm);
  EXPECT_GE(alone.status, 0);
  for (int round = 0; round < 4; ++round) {
    Outcome oa, ob;
    std::thread ta([&] { oa = run_once(a, pcm); });
    std::thread tb([&] { ob = run_once(b, pcm); });
    ta.join();
    tb.join();
    EXPECT_EQ(oa, alone) << "round " << round;
    EXPECT_EQ(ob, alone) << "round " << round;
  }
  transcribe_session_free(a);
  transcribe_session_free(b);
  transcribe_model_free(model);
}

TEST(SharedModelSessions, ParakeetSessionsComputeApart) {
  for (const char* head : {"tdt", "ctc"}) {
    SCOPED_TRACE(head);
    vory::testing::TinyParakeet s;
    s.head = head;
    s.matrix_type = GGML_TYPE_F16;  // the tiny widths are below a quantised block
    expect_sessions_independent([&](const auto& p) { vory::testing::parakeet_builder(s).write(p); }, 16000);
  }
}

TEST(SharedModelSessions, MoonshineSessionsComputeApart) {
  vory::testing::TinyMoonshine s;
  s.matrix_type = GGML_TYPE_Q8_0;
  expect_sessions_independent([&](const auto& p) { vory::testing::moonshine_builder(s).write(p); }, 16000);
}

TEST(SharedModelSessions, WhisperSessionsComputeApart) {
  // Scripted: a random decoder falls back to sampling at a higher temperature, whose draws differ run to run.
  vory::testing::TinyWhisper s;
  s.script = {vory::testing::whisper_byte_token('h'), vory::testing::whisper_byte_token('i')};
  s.matrix_type = GGML_TYPE_Q8_0;
  expect_sessions_independent([&](const auto& p) { vory::testing::whisper_gguf_builder(s).write(p); }, 16000);
}

TEST(SharedModelSessions, MedAsrSessionsComputeApart) {
  vory::testing::TinyMedAsr s;
  s.hidden = 32;
  s.intermediate = 64;
  s.sub_channels = 32;
  s.matrix_type = GGML_TYPE_Q8_0;
  expect_sessions_independent([&](const auto& p) { vory::testing::medasr_builder(s).write(p); }, 16000);
}

TEST(SharedModelSessions, MossAndFunAsrNanoSessionsComputeApart) {
  // Random weights: each decodes its own token sequence, which both sessions must reproduce.
  expect_sessions_independent([](const auto& p) { vory::testing::moss_builder(vory::testing::TinyMoss{}).write(p); },
                              16000);
  expect_sessions_independent(
      [](const auto& p) { vory::testing::funasr_nano_builder(vory::testing::TinyFunAsrNano{}).write(p); }, 16000);
}

}  // namespace
}  // namespace transcribe::test
