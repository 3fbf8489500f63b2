// Multi-talker transcription: the embedded diarizer finds who talks when, each active speaker is transcribed
// with its activity conditioning the encoder, and the per-speaker results merge into one result whose
// segments carry their speaker, with the speaker turns beside them.
//
// Each speaker is transcribed either by one offline pass over the whole clip, or (the default, when the model
// streams cache-aware) by a stream of its own whose caches advance only over the chunks where it talks.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_cache_stream.h"
#include "arch/parakeet/parakeet_vocab.h"
#include "arch/sortformer/sortformer.h"
#include "core.h"
#include "dump.h"

namespace transcribe {
namespace parakeet {

namespace {

constexpr float kActive = 0.5f;
constexpr float kMelFloor = -16.6355f;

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

// Whether speaker `sp` talks in window (or chunk) `w` of `c` frames or in the one before it.
bool talks_around(const SpeakerActivity& act, int32_t sp, int64_t c, int64_t w) {
  const int64_t lo = std::max<int64_t>(0, c * (w - 1));
  const int64_t hi = std::min<int64_t>(act.frames, c * (w + 1));
  return lo < hi && max_over(act.p, act.speakers, sp, lo, hi) > kActive;
}

// The speaker's activity, and 1 wherever another active speaker talks.
void speaker_masks(const SpeakerActivity& act, int32_t sp, std::vector<float>& speaker, std::vector<float>& bg) {
  const auto F = static_cast<size_t>(act.frames);
  const auto S = static_cast<size_t>(act.speakers);
  speaker.resize(F);
  bg.assign(F, 0.0f);
  for (size_t f = 0; f < F; ++f) {
    speaker[f] = act.p[f * S + static_cast<size_t>(sp)];
    for (int32_t other : act.active) {
      if (other != sp && act.p[f * S + static_cast<size_t>(other)] > kActive) bg[f] = 1.0f;
    }
  }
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

SpeakerResult take_result(Session* s, int32_t sp) {
  SpeakerResult r;
  r.speaker = sp;
  r.tokens = std::move(s->tokens);
  r.words = std::move(s->words);
  r.segments = std::move(s->segments);
  r.text = std::move(s->text);
  r.raw_text = std::move(s->raw_text);
  return r;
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

// ---- the streaming strategy

// A speaker's stream while another one holds the session: the stream counters and decoder state, and the
// contents of the session's caches when they were last swapped out.
struct SpeakerStream {
  int32_t speaker = 0;
  std::vector<float> spk, bg;
  int64_t channel_len = 0;
  int32_t chunks = 0;
  LstmState lstm;
  int32_t last = -1;
  int64_t decoded_frames = 0;
  std::vector<TokenRecord> records;
  std::vector<std::vector<float>> caches;
  std::vector<int32_t> frame_map;
  bool initialised = false;
};

// Every cache tensor of the runtime, in one fixed order.
std::vector<ggml_tensor*> cache_tensors(const CacheStreamRuntime& rt) {
  std::vector<ggml_tensor*> all;
  for (const auto* list : {&rt.last_channel, &rt.last_time, &rt.last_k, &rt.last_v}) {
    for (ggml_tensor* t : *list) {
      if (t != nullptr) all.push_back(t);
    }
  }
  return all;
}

void save_caches(const CacheStreamRuntime& rt, std::vector<std::vector<float>>& out) {
  const std::vector<ggml_tensor*> all = cache_tensors(rt);
  out.resize(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    out[i].resize(static_cast<size_t>(ggml_nelements(all[i])));
    ggml_backend_tensor_get(all[i], out[i].data(), 0, ggml_nbytes(all[i]));
  }
}

void restore_caches(CacheStreamRuntime& rt, const std::vector<std::vector<float>>& in) {
  const std::vector<ggml_tensor*> all = cache_tensors(rt);
  for (size_t i = 0; i < all.size() && i < in.size(); ++i) {
    ggml_backend_tensor_set(all[i], in[i].data(), 0, ggml_nbytes(all[i]));
  }
}

// What of the session's own stream the speakers' streams take over for the run, given back at its end: a
// stream the session had begun goes on where it was.
struct SessionStreamSave {
  Session* s;
  CacheStream cs;
  LstmState lstm;
  int32_t last;
  int64_t decoded_frames;
  std::vector<TokenRecord> records;
  std::shared_ptr<StreamVocab> vocab;
  bool buffered;
  std::vector<std::vector<float>> caches;
  explicit SessionStreamSave(Session* session)
      : s(session),
        cs(session->cache_stream),
        lstm(std::move(session->stream_state_lstm)),
        last(session->stream_last),
        decoded_frames(session->decoded_frames),
        records(std::move(session->records)),
        vocab(std::move(session->stream_vocab)),
        buffered(session->buffered) {
    if (cs.rt != nullptr && cs.rt->cache_buffer != nullptr) save_caches(*cs.rt, caches);
  }
  ~SessionStreamSave() {
    std::shared_ptr<CacheStreamRuntime> rt = std::move(s->cache_stream.rt);
    if (rt != nullptr && !caches.empty()) restore_caches(*rt, caches);
    s->cache_stream = cs;
    s->cache_stream.rt = std::move(rt);
    s->buffered = buffered;
    s->stream_state_lstm = std::move(lstm);
    s->stream_last = last;
    s->decoded_frames = decoded_frames;
    s->records = std::move(records);
    s->stream_vocab = std::move(vocab);
  }
  SessionStreamSave(const SessionStreamSave&) = delete;
  SessionStreamSave& operator=(const SessionStreamSave&) = delete;
};

// TRANSCRIBE_MULTITALKER_REF_BG_COMPAT, read once.
bool reference_background() {
  static const bool on = env_value("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT").has_value();
  return on;
}

}  // namespace

bool multitalker_can_stream(const Model* m) {
  return m->hp.att_context_style == kStyleChunkedLimited && m->decoder.head_kind == kHeadRnnt &&
         m->hp.att_context_right >= 0;
}

transcribe_status multitalker_offline(Session* s, const Model* m, const float* pcm, int32_t n,
                                      const transcribe_run_params* params, const SpeakerActivity& act, bool gather,
                                      std::vector<SpeakerResult>& out, MultitalkerTimes& times) {
  const int32_t c = std::max(m->hp.att_context_right + 1, 1);
  const int32_t F = act.frames;
  for (int32_t sp : act.active) {
    SpeakerSupervision sup;
    sup.mode = gather ? 1 : 0;
    sup.floor = kMelFloor;
    speaker_masks(act, sp, sup.speaker, sup.background);
    if (gather) {
      const int32_t windows = (F + c - 1) / c;
      for (int32_t w = 0; w < windows; ++w) {
        if (!talks_around(act, sp, c, w)) continue;
        const int64_t hi = std::min<int64_t>(F, static_cast<int64_t>(c) * (w + 1));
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
      if (transcribe_status st = transcribe_pass(s, m, pcm, n, &inner, &sup); st != TRANSCRIBE_OK) return st;
    }
    times.frontend_us += s->frontend_us;
    times.encoder_us += s->encoder_us;
    times.decoder_us += s->decoder_us;
    SpeakerResult r = take_result(s, sp);
    if (gather) map_gathered_times(r, sup.keep, act.frame_ms);
    out.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

transcribe_status multitalker_stream(Session* s, const Model* m, const float* pcm, int32_t n,
                                     const transcribe_run_params* params, const SpeakerActivity& act, bool gather,
                                     std::vector<SpeakerResult>& out, MultitalkerTimes& times) {
  const Hparams& hp = m->hp;
  if (gather && !hp.speaker_kernel) {
    log_printf(kLogError, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int64_t t_fe = now_us();
  std::vector<float> mel;
  int32_t mels = 0, T = 0;
  if (transcribe_status st = m->frontend.compute(pcm, n, mel, mels, T, s->n_threads); st != TRANSCRIBE_OK) return st;
  times.frontend_us += now_us() - t_fe;

  SessionStreamSave saved(s);
  // The geometry and the caches of a stream begin with the model's own contexts; each speaker's stream
  // starts from zeroed caches.
  transcribe_stream_params sp{};
  if (transcribe_status st = cache_stream_begin(s, m, sp); st != TRANSCRIBE_OK) return st;
  CacheStream& cs = s->cache_stream;
  CacheStreamRuntime& rt = *cs.rt;
  const int32_t sub = std::max(hp.subsampling_factor, 1);
  const int64_t mm = cs.right + 1;
  const int64_t first = cs.first, chunk = cs.chunk, cache = cs.pre_cache;
  const int32_t drop = cs.drop;
  const int32_t F = act.frames;
  const auto S = static_cast<size_t>(act.speakers);
  const int32_t pred_layers = static_cast<int32_t>(m->decoder.pred.layers.size());

  std::vector<SpeakerStream> streams(act.active.size());
  for (size_t k = 0; k < streams.size(); ++k) {
    streams[k].speaker = act.active[k];
    speaker_masks(act, act.active[k], streams[k].spk, streams[k].bg);
  }
  int resident = -1;  // the stream whose caches the runtime holds
  const auto swap_in = [&](size_t k) {
    SpeakerStream& st = streams[k];
    if (resident != static_cast<int>(k)) {
      if (resident >= 0) save_caches(rt, streams[static_cast<size_t>(resident)].caches);
      if (st.initialised) {
        restore_caches(rt, st.caches);
      } else {
        ggml_backend_buffer_clear(rt.cache_buffer, 0);
      }
      resident = static_cast<int>(k);
    }
    if (!st.initialised) {
      lstm_state_init(st.lstm, pred_layers, m->decoder.pred.hidden);
      st.last = -1;
    }
    cs.channel_len = st.channel_len;
    cs.chunks = st.chunks;
    s->stream_state_lstm = std::move(st.lstm);
    s->stream_last = st.last;
    s->decoded_frames = st.decoded_frames;
    s->records = std::move(st.records);
  };
  const auto swap_out = [&](size_t k) {
    SpeakerStream& st = streams[k];
    st.channel_len = cs.channel_len;
    st.chunks = cs.chunks;
    st.lstm = std::move(s->stream_state_lstm);
    st.last = s->stream_last;
    st.decoded_frames = s->decoded_frames;
    st.records = std::move(s->records);
    st.initialised = true;
  };

  const int64_t t_loop = now_us();
  std::vector<float> spk_chunk, bg_chunk;
  for (int64_t i = 0;; ++i) {
    const int64_t start = i == 0 ? 0 : first + chunk * (i - 1);
    if (start >= T) break;
    const int64_t cached = i == 0 ? 0 : cache;
    const int64_t end = std::min<int64_t>(T, start + (i == 0 ? first : chunk));
    if (end - (start - cached) < 1 || end - start < 1) break;
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t fresh = end - start;
    const auto a = static_cast<int32_t>(cached + fresh);
    const int64_t f0 = mm * i;
    const auto nmask = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(F - f0, mm)));
    bool tail_too_short = false;
    for (size_t k = 0; k < streams.size(); ++k) {
      SpeakerStream& st = streams[k];
      if (!talks_around(act, st.speaker, mm, i)) continue;
      std::vector<float> window =
          stream_chunk_input(mel, mels, T, 0, start, static_cast<int32_t>(cached), static_cast<int32_t>(fresh));
      ChunkSpeakerMasks masks;
      if (gather) {
        spk_chunk.assign(st.spk.begin() + f0, st.spk.begin() + f0 + nmask);
        bg_chunk.assign(st.bg.begin() + f0, st.bg.begin() + f0 + nmask);
        if (reference_background()) {
          // As the reference builds it: the speakers around this chunk are counted, and the first that many
          // speaker indices (other than this one) mark the background.
          int32_t L = 0;
          for (size_t other = 0; other < S; ++other) {
            if (talks_around(act, static_cast<int32_t>(other), mm, i)) ++L;
          }
          bg_chunk.assign(static_cast<size_t>(nmask), 0.0f);
          for (int32_t o = 0; o < L; ++o) {
            if (o == st.speaker) continue;
            for (int32_t l = 0; l < nmask; ++l) {
              if (act.p[static_cast<size_t>(f0 + l) * S + static_cast<size_t>(o)] > kActive) {
                bg_chunk[static_cast<size_t>(l)] = 1.0f;
              }
            }
          }
        }
        masks.speaker = spk_chunk.data();
        masks.background = bg_chunk.data();
        masks.n = nmask;
      } else {
        for (int32_t b = 0; b < mels; ++b) {
          for (int32_t col = 0; col < a; ++col) {
            float& v = window[static_cast<size_t>(b) * static_cast<size_t>(a) + static_cast<size_t>(col)];
            const int64_t f = f0 + (col - cached) / sub;
            const bool on = col >= cached && f < F && st.spk[static_cast<size_t>(f)] > kActive;
            if (v == 0.0f) {
              v = kMelFloor;
            } else if (!on) {
              v = 0.0f;
            }
          }
        }
      }
      swap_in(k);
      const int64_t before = s->decoded_frames;
      transcribe_status status = TRANSCRIBE_OK;
      {
        DumpScope scope("mt.spk" + std::to_string(st.speaker));
        status = stream_encode_chunk(s, m, window, a, i == 0 ? 0 : drop, fresh, gather ? &masks : nullptr);
      }
      for (int64_t j = 0; j < s->decoded_frames - before; ++j) st.frame_map.push_back(static_cast<int32_t>(f0 + j));
      swap_out(k);
      // A last chunk too short to outlast the dropped frames carries nothing new, as at a stream's end.
      if (status == TRANSCRIBE_ERR_GGUF && fresh < (i == 0 ? first : chunk)) {
        tail_too_short = true;
        continue;
      }
      if (status != TRANSCRIBE_OK) return status;
    }
    if (tail_too_short) break;
  }
  times.encoder_us += now_us() - t_loop;

  const int64_t t_res = now_us();
  transcribe_run_params inner = params != nullptr ? *params : transcribe_run_params{};
  inner.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  for (SpeakerStream& st : streams) {
    if (st.records.empty()) continue;
    const auto last = static_cast<int32_t>(st.frame_map.size()) - 1;
    for (TokenRecord& r : st.records)
      r.frame = last < 0 ? r.frame : st.frame_map[static_cast<size_t>(std::clamp(r.frame, 0, last))];
    session_result_reset(s);
    s->records = std::move(st.records);
    const transcribe_status status = build_result(s, m, &inner);
    st.records = std::move(s->records);
    if (status != TRANSCRIBE_OK) return status;
    out.push_back(take_result(s, st.speaker));
  }
  times.decoder_us += now_us() - t_res;
  return TRANSCRIBE_OK;
}

transcribe_status run_multitalker(Session* s, const Model* m, const float* pcm, int32_t n,
                                  const transcribe_run_params* params) {
  if (m->diarizer == nullptr || !m->diarizer_mel_built || !m->frontend_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const std::optional<std::string> mode_env = env_value("TRANSCRIBE_MULTITALKER_MODE");
  const bool gather = !(mode_env && *mode_env == "masked");
  const sortformer::DiarizerParams& dp = *m->diarizer;
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m->diarizer_mel.compute(pcm, n, mel, mels, frames, s->n_threads); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = ensure_sched(s, m, "parakeet multitalker"); st != TRANSCRIBE_OK) return st;
  const int64_t t_diar = now_us();
  sortformer::SortformerStreamState state;
  struct StateFree {
    sortformer::SortformerStreamState& st;
    ~StateFree() { sortformer::sortformer_stream_state_destroy(st); }
  } state_free{state};
  {
    DumpScope scope("mt.diar");
    if (transcribe_status st =
            sortformer::sortformer_stream_infer(state, dp, m->backend_name.c_str(), s->sched, s->n_threads,
                                                diarizer_config(m), mel.data(), mels, frames, s);
        st != TRANSCRIBE_OK) {
      return st;
    }
  }
  const int64_t diar_us = now_us() - t_diar;
  SpeakerActivity act;
  act.speakers = dp.hp.max_speakers;
  const int32_t g_sub = dp.hp.subsampling_factor > 0 ? dp.hp.subsampling_factor : 8;
  act.frames = std::min((frames + g_sub - 1) / g_sub, state.out_frames);
  act.p.assign(state.out_preds.begin(),
               state.out_preds.begin() + static_cast<std::ptrdiff_t>(act.frames) * act.speakers);
  if (dump_enabled() && act.frames > 0) {
    const int64_t shape[2] = {act.frames, act.speakers};
    dump_host_f32("mt.diar.probs", act.p.data(), static_cast<int64_t>(act.p.size()), shape, 2, "diarize");
  }
  act.frame_ms = static_cast<double>(dp.hp.frame_hop) * 1000.0 / dp.hp.sample_rate;
  for (int32_t sp = 0; sp < act.speakers; ++sp) {
    if (max_over(act.p, act.speakers, sp, 0, act.frames) > kActive) act.active.push_back(sp);
  }
  int32_t g = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
  if (g == TRANSCRIBE_TIMESTAMPS_AUTO) g = TRANSCRIBE_TIMESTAMPS_TOKEN;
  MultitalkerTimes times;
  std::vector<SpeakerResult> results;
  if (!act.active.empty()) {
    // A model that cannot stream cache-aware has only the offline strategy.
    const bool offline = env_value("TRANSCRIBE_MULTITALKER_OFFLINE").has_value() || !multitalker_can_stream(m);
    const transcribe_status st = offline ? multitalker_offline(s, m, pcm, n, params, act, gather, results, times)
                                         : multitalker_stream(s, m, pcm, n, params, act, gather, results, times);
    if (st != TRANSCRIBE_OK) {
      session_result_reset(s);
      return st;
    }
  }
  merge(s, results);
  sortformer::sortformer_activity_turns(act.p.data(), act.frames, act.speakers, act.frame_ms, s->speaker_turns);
  apply_granularity(s, results.empty() ? TRANSCRIBE_TIMESTAMPS_NONE : g);
  s->frontend_us = times.frontend_us;
  s->encoder_us = times.encoder_us + diar_us;
  s->decoder_us = times.decoder_us;
  s->timestamps = results.empty() ? 0 : g;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace parakeet
}  // namespace transcribe
