// The parakeet decoders' loops on scripted joint rows, token confidence, sequence scoring and the long-form
// segmentation plan.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "run_loops.h"

namespace transcribe {
namespace {

namespace pk = parakeet;

// One joint call: the frame the loop must ask for, the token to win and the duration index to win.
struct Step {
  int32_t t;
  int32_t token;
  int32_t dur = 0;
};

// Answers joint calls from a script; the last entry repeats when the loop asks for more.
class ScriptedSteps final : public pk::TransducerSteps {
 public:
  ScriptedSteps(std::vector<Step> script, int32_t vocab, int32_t n_dur)
      : script_(std::move(script)), vocab_(vocab), n_dur_(n_dur) {}
  bool predict(int32_t token, const pk::LstmState&, pk::LstmState& out) override {
    fed.push_back(token);
    out.h.assign(1, std::vector<float>(1, static_cast<float>(fed.size())));
    out.c = out.h;
    return true;
  }
  bool joint(int32_t t, const pk::LstmState&, std::vector<float>& row) override {
    const Step& s = script_[std::min(calls, script_.size() - 1)];
    asked.push_back(t);
    ++calls;
    row.assign(static_cast<size_t>(vocab_ + n_dur_), 0.0f);
    row[static_cast<size_t>(s.token)] = 5.0f;
    if (n_dur_ > 0) row[static_cast<size_t>(vocab_ + s.dur)] = 5.0f;
    return true;
  }
  std::vector<int32_t> fed;
  std::vector<int32_t> asked;
  size_t calls = 0;

 private:
  std::vector<Step> script_;
  int32_t vocab_;
  int32_t n_dur_;
};

constexpr int32_t kVocab = 5;  // tokens 0..3, blank 4
constexpr int32_t kBlank = 4;

pk::GreedyConfig config(int32_t t_enc, int32_t max_symbols, std::vector<int32_t> durations = {}, bool global = false) {
  pk::GreedyConfig c;
  c.t_enc = t_enc;
  c.vocab = kVocab;
  c.blank = kBlank;
  c.max_symbols = max_symbols;
  c.durations = std::move(durations);
  c.global_budget = global;
  return c;
}

std::vector<std::pair<int32_t, int32_t>> tokens_and_frames(const std::vector<pk::TokenRecord>& r) {
  std::vector<std::pair<int32_t, int32_t>> v;
  for (const auto& x : r) v.emplace_back(x.token, x.frame);
  return v;
}

TEST(ParakeetGreedy, RnntEmitsPerFrameAndFeedsOnlyAfterTokens) {
  // Frame 0: tokens 2 and 3 then blank; frame 1: blank; frame 2: token 1 then blank.
  ScriptedSteps steps({{0, 2}, {0, 3}, {0, kBlank}, {1, kBlank}, {2, 1}, {2, kBlank}}, kVocab, 0);
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome oc;
  ASSERT_EQ(pk::greedy_rnnt_loop(steps, config(3, 10), out, nullptr, oc, "test"), TRANSCRIBE_OK);
  EXPECT_EQ(tokens_and_frames(out), (std::vector<std::pair<int32_t, int32_t>>{{2, 0}, {3, 0}, {1, 2}}));
  EXPECT_EQ(steps.asked, (std::vector<int32_t>{0, 0, 0, 1, 2, 2}));
  // The first step feeds no token (not the blank's row); then each emitted token once.
  EXPECT_EQ(steps.fed, (std::vector<int32_t>{-1, 2, 3, 1}));
  EXPECT_EQ(oc.iterations, 6);
  for (const auto& r : out) EXPECT_EQ(r.duration, 1);
}

TEST(ParakeetGreedy, RnntSymbolCapMovesOnWithoutAskingForBlank) {
  ScriptedSteps steps({{0, 1}}, kVocab, 0);  // always token 1
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome oc;
  ASSERT_EQ(pk::greedy_rnnt_loop(steps, config(2, 10), out, nullptr, oc, "test"), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[9].frame, 0);
  EXPECT_EQ(out[10].frame, 1);
  EXPECT_EQ(oc.iterations, 20);
}

TEST(ParakeetGreedy, RnntTraceCheckpointsEveryEighthToken) {
  ScriptedSteps steps({{0, 1}}, kVocab, 0);
  std::vector<pk::TokenRecord> out;
  pk::DecodeTrace trace;
  pk::GreedyOutcome oc;
  ASSERT_EQ(pk::greedy_rnnt_loop(steps, config(2, 10), out, &trace, oc, "test"), TRANSCRIBE_OK);
  std::vector<int32_t> at;
  for (const auto& c : trace.checkpoints) at.push_back(c.token_index);
  EXPECT_EQ(at, (std::vector<int32_t>{0, 8, 16}));
  EXPECT_EQ(trace.checkpoints[0].prev_token, -1);
  EXPECT_EQ(trace.checkpoints[1].prev_token, 1);
}

TEST(ParakeetGreedy, TdtDurationsAdvanceFramesAndAreRecorded) {
  const std::vector<int32_t> durs{0, 1, 2};
  // t=0: token 2 for 2 frames; t=2: token 3 for 0 frames, then token 1 for 1 frame; t=3: blank for 2.
  ScriptedSteps steps({{0, 2, 2}, {2, 3, 0}, {2, 1, 1}, {3, kBlank, 2}}, kVocab, 3);
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome oc;
  ASSERT_EQ(pk::greedy_tdt_loop(steps, config(5, 10, durs), out, nullptr, oc), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].token, 2);
  EXPECT_EQ(out[0].duration, 2);
  EXPECT_EQ(out[1].frame, 2);
  EXPECT_EQ(out[1].duration, 0);
  EXPECT_EQ(out[2].frame, 2);
  EXPECT_EQ(steps.asked, (std::vector<int32_t>{0, 2, 2, 3}));
}

TEST(ParakeetGreedy, TdtBlankWithZeroDurationTakesTheShortcut) {
  const std::vector<int32_t> durs{0, 1};
  ScriptedSteps steps({{0, kBlank, 0}, {1, kBlank, 1}}, kVocab, 2);
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome oc;
  ASSERT_EQ(pk::greedy_tdt_loop(steps, config(2, 10, durs), out, nullptr, oc), TRANSCRIBE_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(steps.calls, 2u);    // one real joint per frame
  EXPECT_EQ(oc.iterations, 11);  // 1 + 9 charged for the skipped blanks, then 1
}

TEST(ParakeetGreedy, TdtWithoutSymbolLimitStopsAtTheIterationCap) {
  const std::vector<int32_t> durs{0, 1};
  ScriptedSteps steps({{0, kBlank, 0}}, kVocab, 2);
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome oc;
  EXPECT_EQ(pk::greedy_tdt_loop(steps, config(1, 0, durs), out, nullptr, oc), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(oc.iterations, (1 + 64) * 16);
}

TEST(ParakeetGreedy, TdtGlobalBudgetReportsTruncation) {
  const std::vector<int32_t> durs{0, 1};
  // Token 1 with duration 0 forever: the budget T x max_symbols = 3 x 2 ends the decode on frame 0.
  ScriptedSteps steps({{0, 1, 0}}, kVocab, 2);
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome oc;
  ASSERT_EQ(pk::greedy_tdt_loop(steps, config(3, 2, durs, true), out, nullptr, oc), TRANSCRIBE_OK);
  EXPECT_EQ(out.size(), 6u);
  EXPECT_TRUE(oc.truncated);

  // A blank of duration 0 counts as one frame in global mode, so the same budget reaches the end.
  ScriptedSteps blanks({{0, kBlank, 0}}, kVocab, 2);
  std::vector<pk::TokenRecord> none;
  pk::GreedyOutcome oc2;
  ASSERT_EQ(pk::greedy_tdt_loop(blanks, config(3, 2, durs, true), none, nullptr, oc2), TRANSCRIBE_OK);
  EXPECT_FALSE(oc2.truncated);
  EXPECT_EQ(blanks.calls, 3u);
}

TEST(ParakeetGreedy, CtcCollapsesRepeatsAndBlanks) {
  const int32_t c = 3;  // a=0, b=1, blank=2
  const std::vector<int32_t> argmax{0, 0, 2, 0, 1, 1};
  std::vector<float> rows(argmax.size() * c, std::log(0.1f));
  for (size_t t = 0; t < argmax.size(); ++t) rows[t * c + static_cast<size_t>(argmax[t])] = std::log(0.8f);
  std::vector<pk::TokenRecord> out;
  pk::ctc_greedy_collapse(rows.data(), static_cast<int32_t>(argmax.size()), c, 2, out);
  EXPECT_EQ(tokens_and_frames(out), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 3}, {1, 4}}));
  EXPECT_NEAR(out[0].confidence, 0.8f, 1e-6);
}

// Confidence is one minus the normalised entropy of the row's softmax, computed here term by term from its
// definition: rows of lengths around a vector's (tails of 1 to 15 entries, followed in memory by values that
// would change the answer if read, or by memory that cannot be read), flat, peaked, with a far outlier whose
// neighbours' probabilities underflow, and of large logits.
TEST(ParakeetNumeric, ConfidenceIsTheNormalisedEntropyOfTheSoftmax) {
  const auto reference = [](const std::vector<float>& row) {
    const float mx = *std::max_element(row.begin(), row.end());
    std::vector<float> e(row.size());
    double sum = 0.0;
    for (size_t i = 0; i < row.size(); ++i) sum += e[i] = std::exp(row[i] - mx);
    const float inv = static_cast<float>(1.0 / sum);
    double h = 0.0;
    for (const float v : e) h -= static_cast<double>(inv * v) * std::log(static_cast<double>(inv * v) + 1e-10);
    return 1.0 - h / std::log(static_cast<double>(row.size()));
  };
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  std::vector<float> scratch;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Two readable pages (room for the longest row), then one that is not.
  void* pages = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(pages) + 2 * page, page, PROT_NONE), 0);
  for (const int32_t n : {2, 15, 16, 17, 37, 1025}) {
    for (const float spread : {0.01f, 3.0f, 30.0f}) {
      SCOPED_TRACE(std::to_string(n) + " " + std::to_string(spread));
      std::vector<float> row(static_cast<size_t>(n));
      for (float& v : row) v = spread * (next() - 0.5f) + 50.0f;
      for (const float outlier : {0.0f, 150.0f}) {
        row[static_cast<size_t>(n) / 2] += outlier;
        std::vector<float> padded = row;
        padded.resize(row.size() + 16, 400.0f);
        EXPECT_NEAR(pk::token_confidence(padded.data(), n, scratch), reference(row), 2e-6) << outlier;
        float* at_end = reinterpret_cast<float*>(static_cast<char*>(pages) + 2 * page) - n;
        std::copy(row.begin(), row.end(), at_end);
        EXPECT_NEAR(pk::token_confidence(at_end, n, scratch), reference(row), 2e-6) << outlier;
      }
    }
  }
  munmap(pages, 3 * page);
}

TEST(ParakeetNumeric, ArgmaxConfidenceAndLogAdd) {
  const float ties[] = {1.0f, 3.0f, 3.0f};
  EXPECT_EQ(argmax_f32(ties, 3), 1);
  EXPECT_EQ(argmax_f32(ties, 1), 0);
  std::vector<float> scratch;
  const std::vector<float> uniform(8, 0.5f);
  EXPECT_NEAR(pk::token_confidence(uniform.data(), 8, scratch), 0.0f, 1e-6);
  std::vector<float> peaked(8, 0.0f);
  peaked[3] = 40.0f;
  EXPECT_GT(pk::token_confidence(peaked.data(), 8, scratch), 0.999f);
  EXPECT_EQ(pk::token_confidence(peaked.data(), 1, scratch), 1.0f);
  EXPECT_EQ(pk::log_add(-1e30, 1.25), 1.25);
  EXPECT_NEAR(pk::log_add(std::log(0.25), std::log(0.5)), std::log(0.75), 1e-12);
  const float one = 2.5f;
  const pk::LogSumExp l = pk::log_sum_exp_f32(&one, 1);
  EXPECT_EQ(l.lse, 2.5);
  EXPECT_EQ(l.max, 2.5);
}

// Rows fixed per consumed-token count: every frame gets the same row.
class FixedScorer final : public pk::SequenceScorer {
 public:
  FixedScorer(std::vector<std::vector<float>> rows_per_m, int32_t window) : rows_(std::move(rows_per_m)), w_(window) {}
  bool step(int32_t, const pk::LstmState&, pk::LstmState& out, std::vector<float>& rows) override {
    const auto& r = rows_[std::min(steps, rows_.size() - 1)];
    ++steps;
    rows.clear();
    for (int32_t i = 0; i < w_; ++i) rows.insert(rows.end(), r.begin(), r.end());
    out.h.assign(1, {0.0f});
    return true;
  }
  size_t steps = 0;

 private:
  std::vector<std::vector<float>> rows_;
  int32_t w_;
};

TEST(ParakeetScoring, RnntEmptyCandidateIsTheBlankPath) {
  const std::vector<float> row{0.0f, 1.0f, 2.0f};  // blank = 2
  FixedScorer scorer({row}, 4);
  const pk::SequenceScoreConfig cfg{
      .head_kind = pk::kHeadRnnt, .vocab = 3, .blank = 2, .row_width = 3, .window = 4, .durations = {}};
  double score = 0.0;
  int64_t evals = 0;
  ASSERT_TRUE(pk::sequence_logprob(scorer, cfg, {}, -1, {}, -1, 0.0, score, &evals));
  const double lp_blank = 2.0 - pk::log_sum_exp_f32(row.data(), 3).lse;
  EXPECT_NEAR(score, 4 * lp_blank, 1e-9);
  EXPECT_EQ(evals, 4);
  EXPECT_EQ(scorer.steps, 1u);
}

TEST(ParakeetScoring, ThresholdStopsAfterTheFirstToken) {
  const std::vector<float> row{0.0f, 1.0f, 2.0f};
  FixedScorer scorer({row}, 3);
  const pk::SequenceScoreConfig cfg{
      .head_kind = pk::kHeadRnnt, .vocab = 3, .blank = 2, .row_width = 3, .window = 3, .durations = {}};
  double score = 0.0;
  ASSERT_TRUE(pk::sequence_logprob(scorer, cfg, {}, -1, {1, 0}, -1, 0.5, score, nullptr));
  EXPECT_NEAR(score, 1.0 - pk::log_sum_exp_f32(row.data(), 3).lse, 1e-9);
  EXPECT_EQ(scorer.steps, 1u);
}

TEST(ParakeetScoring, TdtSingleTokenOneFrameWindow) {
  // One frame, durations {0, 1}: emit token 0 with duration 0 or 1 ends at (0 or 1, U=1).
  const std::vector<float> row{1.0f, 0.0f, 0.5f, -0.5f};  // tokens 0, blank 1, then two duration logits
  FixedScorer scorer({row}, 1);
  const pk::SequenceScoreConfig cfg{
      .head_kind = pk::kHeadTdt, .vocab = 2, .blank = 1, .row_width = 4, .window = 1, .durations = {0, 1}};
  double score = 0.0;
  ASSERT_TRUE(pk::sequence_logprob(scorer, cfg, {}, -1, {0}, -1, -1e9, score, nullptr));
  const double lp_tok = 1.0 - pk::log_sum_exp_f32(row.data(), 2).lse;
  // Both durations land in the summed cells, so the duration terms sum to probability 1.
  EXPECT_NEAR(score, lp_tok, 1e-9);
}

// ---------------------------------------------------------------------------------------------------
// Long-form plan

pk::LongformConfig lf_config() {
  pk::LongformConfig c;
  c.sample_rate = 16000;
  c.frame_seconds = 0.08;
  c.speech_threshold = 0.5f;
  c.min_speech_seconds = 0.0;
  c.min_gap_seconds = 0.1;
  c.max_segment_seconds = 30.0;
  c.min_segment_seconds = 1.0;
  c.min_pause_seconds = 0.2;
  c.scan_block_seconds = 30.0;
  return c;
}

TEST(ParakeetLongform, ScanBlocksLeaveAtLeastTheTail) {
  std::vector<int64_t> blocks;
  pk::scan_blocks(75 * 16000, lf_config(), blocks);
  EXPECT_EQ(blocks, (std::vector<int64_t>{480000, 480000, 240000}));
  pk::scan_blocks(964800, lf_config(), blocks);  // 60.3 s
  EXPECT_EQ(blocks, (std::vector<int64_t>{480000, 476800, 8000}));
}

TEST(ParakeetLongform, SpeechIntervalsMergeShortGaps) {
  const float p[] = {0.9f, 0.9f, 0.1f, 0.5f};
  const auto v = pk::speech_intervals(p, 4, lf_config());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NEAR(v[0].start, 0.0, 1e-12);
  EXPECT_NEAR(v[0].end, 0.32, 1e-12);
  const auto pauses = pk::find_pauses({{0.0, 1.0}, {1.2, 2.0}}, 2.2, lf_config());
  ASSERT_EQ(pauses.size(), 2u);  // exactly min_pause long, both
  EXPECT_NEAR(pauses[0].start, 1.0, 1e-12);
  EXPECT_NEAR(pauses[1].end, 2.2, 1e-12);
}

struct FakeScan {
  std::vector<pk::Interval> speech;  // seconds from the start of the audio
  int calls = 0;
};

transcribe_status fake_scan(void* user, int64_t first, int64_t count, std::vector<pk::Interval>& out) {
  auto* f = static_cast<FakeScan*>(user);
  ++f->calls;
  const double b0 = first / 16000.0, b1 = (first + count) / 16000.0;
  for (const auto& iv : f->speech) {
    const double s = std::max(iv.start, b0), e = std::min(iv.end, b1);
    if (e > s) out.push_back({s - b0, e - b0});
  }
  return TRANSCRIBE_OK;
}

TEST(ParakeetLongform, CutsInPausesAndDropsSilence) {
  FakeScan scan;
  scan.speech = {{0.0, 10.0}, {12.0, 25.0}, {26.0, 40.0}, {50.0, 55.0}};
  std::vector<pk::Segment> segs;
  ASSERT_EQ(pk::longform_segments(60 * 16000, lf_config(), &fake_scan, &scan, segs), TRANSCRIBE_OK);
  ASSERT_FALSE(segs.empty());
  // The first cut falls in the middle of the last pause inside 30 s: (25 + 26) / 2.
  EXPECT_EQ(segs[0].first, 0);
  EXPECT_EQ(segs[0].count, int64_t{408000});
  int64_t end = 0;
  for (const auto& s : segs) {
    EXPECT_GE(s.first, end);
    EXPECT_LE(s.count, 30 * 16000);
    end = s.first + s.count;
  }
  EXPECT_LE(end, 60 * 16000);
  EXPECT_EQ(scan.calls, 2);

  FakeScan quiet;
  ASSERT_EQ(pk::longform_segments(60 * 16000, lf_config(), &fake_scan, &quiet, segs), TRANSCRIBE_OK);
  EXPECT_TRUE(segs.empty());
  ASSERT_EQ(pk::longform_segments(30 * 16000, lf_config(), &fake_scan, &quiet, segs), TRANSCRIBE_OK);
  ASSERT_EQ(segs.size(), 1u);  // needs no cut: one segment without a scan, even when silent
  EXPECT_EQ(quiet.calls, 2);
}

TEST(ParakeetLongform, PlansThatCannotAdvanceAreNamed) {
  pk::LongformConfig c = lf_config();
  EXPECT_TRUE(pk::longform_progress_problem(c).empty());
  c.scan_block_seconds = 0.4;  // not longer than the 0.5 s tail
  EXPECT_NE(pk::longform_progress_problem(c).find("scan block"), std::string::npos);
  c = lf_config();
  c.min_segment_seconds = 0.0;
  EXPECT_NE(pk::longform_progress_problem(c).find("minimum segment"), std::string::npos);
}

}  // namespace
}  // namespace transcribe
