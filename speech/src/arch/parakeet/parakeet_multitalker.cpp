// Multi-talker transcription: the embedded diarizer finds who talks when, each active speaker is transcribed
// with its activity conditioning the encoder, and the per-speaker results merge into one result whose
// segments carry their speaker, with the speaker turns beside them.
//
// Each speaker is transcribed by one offline pass over the whole clip. The chunked cache-aware strategy (one
// stream per speaker) is not built, so TRANSCRIBE_MULTITALKER_OFFLINE makes no difference yet.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/sortformer.h"
#include "core.h"
#include "dump.h"

namespace transcribe {
namespace parakeet {

namespace {

struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::string text;
  std::string raw_text;
};

struct DumpScope {
  explicit DumpScope(const std::string& name) { dump_push_scope(name.c_str()); }
  ~DumpScope() { dump_pop_scope(); }
  DumpScope(const DumpScope&) = delete;
  DumpScope& operator=(const DumpScope&) = delete;
};

float max_over(const std::vector<float>& p, int32_t S, int32_t s, int64_t lo, int64_t hi) {
  float best = 0.0f;
  for (int64_t f = lo; f < hi; ++f) best = std::max(best, p[static_cast<size_t>(f * S + s)]);
  return best;
}

// The diarizer's chunks follow the recogniser's streaming chunks; a recogniser without a right attention
// context has no chunk geometry, and its diarizer keeps its own.
sortformer::SortformerStreamConfig diarizer_config(const Model* m) {
  sortformer::SortformerStreamConfig c;
  sortformer::sortformer_stream_config(c, m->diarizer->hp, 0);
  const Hparams& hp = m->hp;
  const int32_t R = hp.att_context_right;
  if (R < 0) return c;
  const int32_t sub = hp.subsampling_factor > 0 ? hp.subsampling_factor : 8;
  c.chunk_len = R + 1;
  c.left_context = c.right_context = 0;
  c.fifo_len = c.spkcache_len = c.spkcache_update_period = 188;
  c.first_chunk_mel_frames = R * sub + hp.sampling_frames_first;
  c.mel_overlap_frames = hp.pre_encode_cache_size;
  c.drop_frames = hp.drop_extra_pre_encoded;
  return c;
}

void map_gathered_times(SpeakerResult& r, const std::vector<int32_t>& keep, double u) {
  const int64_t m = static_cast<int64_t>(u);
  if (m <= 0 || keep.empty()) return;
  const int64_t last = static_cast<int64_t>(keep.size()) - 1;
  auto start = [&](int64_t t) { return m * keep[static_cast<size_t>(std::min(std::max<int64_t>(t, 0) / m, last))]; };
  auto end = [&](int64_t t) {
    return m * (keep[static_cast<size_t>(std::min(std::max<int64_t>(t - 1, 0) / m, last))] + 1);
  };
  for (TokenEntry& e : r.tokens) e.start_ms = start(e.start_ms), e.end_ms = end(e.end_ms);
  for (WordEntry& e : r.words) e.start_ms = start(e.start_ms), e.end_ms = end(e.end_ms);
  for (SegmentEntry& e : r.segments) e.start_ms = start(e.start_ms), e.end_ms = end(e.end_ms);
}

void merge(Session* s, std::vector<SpeakerResult>& results) {
  session_result_reset(s);
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t r = 0; r < results.size(); ++r)
    for (size_t k = 0; k < results[r].segments.size(); ++k) order.emplace_back(r, k);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return results[a.first].segments[a.second].start_ms < results[b.first].segments[b.second].start_ms;
  });
  for (const auto& [r, k] : order) {
    const SpeakerResult& res = results[r];
    const SegmentEntry& seg = res.segments[k];
    const auto t = static_cast<int32_t>(s->tokens.size());
    const auto w = static_cast<int32_t>(s->words.size());
    const auto index = static_cast<int32_t>(s->segments.size());
    for (int32_t i = 0; i < seg.n_tokens; ++i) {
      const size_t at = static_cast<size_t>(seg.first_token + i);
      if (at >= res.tokens.size()) break;
      TokenEntry e = res.tokens[at];
      e.segment = index;
      if (e.word >= 0) e.word = e.word - seg.first_word + w;
      s->tokens.push_back(std::move(e));
    }
    for (int32_t i = 0; i < seg.n_words; ++i) {
      const size_t at = static_cast<size_t>(seg.first_word + i);
      if (at >= res.words.size()) break;
      WordEntry e = res.words[at];
      e.segment = index;
      e.first_token = e.first_token - seg.first_token + t;
      s->words.push_back(std::move(e));
    }
    SegmentEntry e = seg;
    e.first_word = w;
    e.first_token = t;
    e.speaker = res.speaker + 1;
    s->segments.push_back(e);
    if (!seg.text.empty()) s->text += (s->text.empty() ? "" : " ") + seg.text;
    if (k == 0 && !res.raw_text.empty()) s->raw_text += (s->raw_text.empty() ? "" : " ") + res.raw_text;
  }
}

void apply_granularity(Session* s, int32_t g) {
  if (g == TRANSCRIBE_TIMESTAMPS_TOKEN) return;
  s->tokens.clear();
  if (g == TRANSCRIBE_TIMESTAMPS_WORD) {
    for (WordEntry& w : s->words) w.first_token = w.n_tokens = 0;
    for (SegmentEntry& e : s->segments) e.first_token = e.n_tokens = 0;
    return;
  }
  s->words.clear();
  for (SegmentEntry& e : s->segments) {
    e.first_word = e.n_words = e.first_token = e.n_tokens = 0;
    if (g == TRANSCRIBE_TIMESTAMPS_NONE) e.start_ms = e.end_ms = 0;
  }
}

}  // namespace

int run_multitalker(Session* s, const Model* m, const float* pcm, int32_t n, const transcribe_run_params* params) {
  if (m->diarizer == nullptr || !m->diarizer_mel_built || !m->frontend_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const std::optional<std::string> mode_env = env_value("TRANSCRIBE_MULTITALKER_MODE");
  const bool gather = !(mode_env && *mode_env == "masked");
  const sortformer::DiarizerParams& dp = *m->diarizer;
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (int st = m->diarizer_mel.compute(pcm, n, mel, mels, frames, s->n_threads); st != TRANSCRIBE_OK) return st;
  if (int st = ensure_sched(s, m, "parakeet multitalker"); st != TRANSCRIBE_OK) return st;
  const int64_t t_diar = now_us();
  sortformer::SortformerStreamState state;
  struct StateFree {
    sortformer::SortformerStreamState& st;
    ~StateFree() { sortformer::sortformer_stream_state_destroy(st); }
  } state_free{state};
  {
    DumpScope scope("mt.diar");
    if (int st = sortformer::sortformer_stream_infer(state, dp, m->backend_name.c_str(), s->sched, s->n_threads,
                                                     diarizer_config(m), mel.data(), mels, frames, s);
        st != TRANSCRIBE_OK) {
      return st;
    }
  }
  const int64_t diar_us = now_us() - t_diar;
  const int32_t S = dp.hp.max_speakers;
  const int32_t g_sub = dp.hp.subsampling_factor > 0 ? dp.hp.subsampling_factor : 8;
  const int32_t F = std::min((frames + g_sub - 1) / g_sub, state.out_frames);
  const std::vector<float> p(state.out_preds.begin(), state.out_preds.begin() + static_cast<std::ptrdiff_t>(F) * S);
  if (dump_enabled() && F > 0) {
    const int64_t shape[2] = {F, S};
    dump_host_f32("mt.diar.probs", p.data(), static_cast<int64_t>(p.size()), shape, 2, "diarize");
  }
  const double u = static_cast<double>(dp.hp.frame_hop) * 1000.0 / dp.hp.sample_rate;
  std::vector<int32_t> active;
  for (int32_t sp = 0; sp < S; ++sp) {
    if (max_over(p, S, sp, 0, F) > 0.5f) active.push_back(sp);
  }
  int32_t g = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
  if (g == TRANSCRIBE_TIMESTAMPS_AUTO) g = TRANSCRIBE_TIMESTAMPS_TOKEN;
  int64_t fe_us = 0, enc_us = 0, dec_us = 0;
  std::vector<SpeakerResult> results;
  const int32_t c = std::max(m->hp.att_context_right + 1, 1);
  for (int32_t sp : active) {
    SpeakerSupervision sup;
    sup.mode = gather ? 1 : 0;
    sup.speaker.resize(static_cast<size_t>(F));
    sup.background.assign(static_cast<size_t>(F), 0.0f);
    for (int32_t f = 0; f < F; ++f) {
      sup.speaker[static_cast<size_t>(f)] = p[static_cast<size_t>(f * S + sp)];
      for (int32_t other : active) {
        if (other != sp && p[static_cast<size_t>(f * S + other)] > 0.5f) sup.background[static_cast<size_t>(f)] = 1.0f;
      }
    }
    if (gather) {
      const int32_t windows = (F + c - 1) / c;
      for (int32_t w = 0; w < windows; ++w) {
        const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(c) * (w - 1));
        const int64_t hi = std::min<int64_t>(F, static_cast<int64_t>(c) * (w + 1));
        if (lo >= hi || !(max_over(p, S, sp, lo, hi) > 0.5f)) continue;
        const int64_t stop = w == windows - 1 ? hi + 1 : hi;
        for (int64_t f = static_cast<int64_t>(c) * w; f < stop; ++f) {
          if (sup.keep.empty() || sup.keep.back() < f) sup.keep.push_back(static_cast<int32_t>(f));
        }
      }
      if (sup.keep.empty()) continue;
    }
    transcribe_run_params inner = params != nullptr ? *params : transcribe_run_params{};
    inner.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    session_result_reset(s);
    {
      DumpScope scope("mt.spk" + std::to_string(sp));
      if (int st = transcribe_pass(s, m, pcm, n, &inner, &sup); st != TRANSCRIBE_OK) return st;
    }
    fe_us += s->frontend_us;
    enc_us += s->encoder_us;
    dec_us += s->decoder_us;
    SpeakerResult r;
    r.speaker = sp;
    r.tokens = std::move(s->tokens);
    r.words = std::move(s->words);
    r.segments = std::move(s->segments);
    r.text = std::move(s->text);
    r.raw_text = std::move(s->raw_text);
    if (gather) map_gathered_times(r, sup.keep, u);
    results.push_back(std::move(r));
  }
  merge(s, results);
  sortformer::sortformer_activity_turns(p.data(), F, S, u, s->speaker_turns);
  apply_granularity(s, results.empty() ? TRANSCRIBE_TIMESTAMPS_NONE : g);
  s->frontend_us = fe_us;
  s->encoder_us = enc_us + diar_us;
  s->decoder_us = dec_us;
  s->timestamps = results.empty() ? 0 : g;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace parakeet
}  // namespace transcribe
