// voxtral_realtime's offline runs: the delay-conditioned norm table, one utterance with greedy or
// prompt-lookup speculative decoding, and the batched run that encodes and decodes every utterance at once.
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "audio_lm_batch.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "kv_tensors.h"
#include "run_loops.h"
#include "voxtral_realtime.h"

namespace transcribe {
namespace voxtral_realtime {

namespace {

constexpr int kSiteEncoder = 560;
constexpr int kSitePrefill = 721;
constexpr int kSiteStep = 795;
constexpr int kSiteVerify = 853;
constexpr int kSiteAda = 416;
constexpr int kSiteTail = 1036;
constexpr int kSiteBatchEncoder = 2308;
constexpr int kSiteBatchPrefill = 2485;
constexpr int kSiteBatchStep = 2576;
constexpr int32_t kNoGuess = 32;
constexpr int32_t kMaxSpec = 8;

bool compute(Session* s, ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(s->sched, graph) == GGML_STATUS_SUCCESS;
}

template <class T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kClosed = ggml_fp32_to_fp16(-INFINITY);

// A decoder pass of one row per entry of `ids`: the ids, their audio rows from `audio`, the positions, the cache
// rows and the mask uploaded, the graph computed and each row's greedy token read into `argmax`; false when the
// compute fails.
bool decode_pass(Session* s, const DecoderGraph& g, const std::vector<int32_t>& ids, const float* audio,
                 size_t audio_floats, const std::vector<int32_t>& positions, const std::vector<int64_t>& rows,
                 const std::vector<ggml_fp16_t>& mask, std::vector<int32_t>& argmax) {
  upload(g.ids, ids);
  ggml_backend_tensor_set(g.audio, audio, 0, audio_floats * sizeof(float));
  upload(g.positions, positions);
  upload(g.kv_idx, rows);
  upload(g.mask, mask);
  if (!compute(s, g.graph)) return false;
  ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
  return true;
}

// Padded clip: 32 silent tokens, the clip, then delay + 11 silent tokens and the rounding to whole tokens.
std::vector<float> padded_clip(const HParams& hp, const float* pcm, int32_t n, int32_t delay) {
  const int64_t T = voxtral_realtime_token_samples(hp);
  const int64_t total = (kLeftPadTokens + delay + 11) * T + (n + T - 1) / T * T;
  std::vector<float> out(static_cast<size_t>(total), 0.0f);
  std::memcpy(out.data() + kLeftPadTokens * T, pcm, static_cast<size_t>(n) * sizeof(float));
  return out;
}

// Mel features of `pcm` as frames of contiguous mel values.
transcribe_status frame_major_mel(Session* s, const Model& m, const std::vector<float>& pcm, std::vector<float>& frames,
                                  int32_t& n_frames, bool log) {
  int32_t mels = 0;
  const transcribe_status st = m.mel.compute(pcm.data(), static_cast<int64_t>(pcm.size()), s->mel_out, mels, n_frames,
                                             backend_thread_count(s->n_threads));
  if (st != TRANSCRIBE_OK) {
    if (log) log_printf(kLogError, "voxtral_realtime run: mel compute failed (%s)", status_name(st));
    return st;
  }
  if (mels != m.hparams.num_mel_bins) {
    if (log) log_printf(kLogError, "voxtral_realtime run: mel bins %d != %d", mels, m.hparams.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF;
  }
  frames.resize(static_cast<size_t>(mels) * n_frames);
  for (int32_t f = 0; f < n_frames; ++f)
    for (int32_t k = 0; k < mels; ++k)
      frames[static_cast<size_t>(f) * mels + k] = s->mel_out[static_cast<size_t>(k) * n_frames + f];
  return TRANSCRIBE_OK;
}

std::vector<int32_t> iota(int32_t first, int32_t count) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

transcribe_status ensure_dec_kv(Session* s, const Model& m, KvCache& kv, int32_t need, int32_t n_seq,
                                const char* what) {
  const HParams& hp = m.hparams;
  if (kv.k != nullptr && kv.capacity >= need && kv.n_seq == std::max(n_seq, 1)) return TRANSCRIBE_OK;
  int64_t size = n_seq > 1 ? 1024 : kInitialKvPositions;
  while (size < need) size *= 2;
  if (n_seq > 1 && hp.dec_max_position > 0 && hp.dec_max_position < size) size = hp.dec_max_position;
  if (n_seq > 1)
    causal_lm_kv_free_batched(kv);
  else
    causal_lm_kv_free(kv);
  if (!kv_init_batched(kv, m.primary_backend, static_cast<int32_t>(size), hp.dec_head_dim, hp.dec_n_kv_heads,
                       hp.dec_n_layers, audio_lm_kv_type(s), n_seq))
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", what);
  return TRANSCRIBE_OK;
}

// The encoder's positions and sliding-window mask over its whole input, then the graph computed.
bool compute_encoder(Session* s, const EncoderGraph& g, const HParams& hp) {
  upload(g.positions, iota(0, g.t_enc));
  std::vector<ggml_fp16_t> mask;
  voxtral_realtime_window_mask(mask, g.t_enc, g.t_enc, 0, 0, hp.enc_sliding_window);
  upload(g.mask, mask);
  return compute(s, g.graph);
}

// Encodes the mel frames of one clip into s->audio_embeds; n_audio receives the token count.
transcribe_status encode_clip(Session* s, const Model& m, const std::vector<float>& frames, int32_t n_frames,
                              int32_t& n_audio) {
  const HParams& hp = m.hparams;
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
  EncoderGraph g = voxtral_realtime_build_encoder(s->graph_ctx, m.weights, hp, n_frames, s->enc_flash);
  if (transcribe_status st = voxtral_realtime_graph_built(
          s, m, g.graph, g.out, "voxtral_realtime run: encoder graph allocation failed — out of memory.", kSiteEncoder,
          n_frames);
      st != TRANSCRIBE_OK)
    return st;
  upload(g.mel_in, frames);
  if (!compute_encoder(s, g, hp))
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime run: encoder compute failed");
  if (dump_enabled()) {
    for (size_t i = 0; i < g.blocks.size(); ++i) dump_tensor(ggml_get_name(g.blocks[i]), g.blocks[i], "enc.block");
    dump_tensor("enc.embedder.out", g.embedder_out, "enc");
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.out, "proj");
  }
  n_audio = g.n_tokens;
  s->audio_embeds.resize(static_cast<size_t>(n_audio) * hp.dec_hidden_size);
  ggml_backend_tensor_get(g.out, s->audio_embeds.data(), 0, s->audio_embeds.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The prompt through the decoder; the first output token.
// What a prefill pass differs in: its context size, whether every position's logits are kept, and its texts.
struct PrefillPass {
  size_t ctx_mib;
  bool all_logits;
  const char* alloc_failed;
  int site;
  const char* compute_failed;
};

// The ids with audio rows 0 .. ids.size() - 1 through the decoder from position 0 with a causal mask.
transcribe_status prefill_pass(Session* s, const Model& m, const std::vector<int32_t>& ids, const PrefillPass& pass,
                               DecoderGraph& g) {
  const HParams& hp = m.hparams;
  const auto T = static_cast<int32_t>(ids.size());
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, pass.ctx_mib); st != TRANSCRIBE_OK) return st;
  g = voxtral_realtime_build_prefill(s->graph_ctx, m.weights, hp, s->dec_kv, s->ada_table, T, s->dec_flash,
                                     pass.all_logits);
  if (transcribe_status st = voxtral_realtime_graph_built(s, m, g.graph, g.logits, pass.alloc_failed, pass.site, T);
      st != TRANSCRIBE_OK)
    return st;
  upload(g.ids, ids);
  ggml_backend_tensor_set(g.audio, s->audio_embeds.data(), 0, static_cast<size_t>(T) * hp.dec_hidden_size * 4);
  upload(g.positions, iota(0, T));
  upload(g.mask, causal_lm_square_mask(T));
  if (!compute(s, g.graph)) return log_error_status(TRANSCRIBE_ERR_BACKEND, "%s", pass.compute_failed);
  return TRANSCRIBE_OK;
}

transcribe_status prefill(Session* s, const Model& m, const std::vector<int32_t>& prompt, int32_t& first) {
  const HParams& hp = m.hparams;
  const auto P = static_cast<int32_t>(prompt.size());
  DecoderGraph g;
  if (transcribe_status st =
          prefill_pass(s, m, prompt,
                       {64, false, "voxtral_realtime run: prefill graph allocation failed — out of memory.",
                        kSitePrefill, "voxtral_realtime run: prefill compute failed"},
                       g);
      st != TRANSCRIBE_OK)
    return st;
  s->dec_kv.n_used = P;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = argmax_vector(logits);
  return TRANSCRIBE_OK;
}

transcribe_status decode_greedy(Session* s, const Model& m, int32_t P, int32_t n_audio, std::vector<int32_t>& out) {
  const HParams& hp = m.hparams;
  DecoderGraph g =
      voxtral_realtime_build_step(s->graph_ctx, m.weights, hp, s->dec_kv, s->ada_table, n_audio, s->dec_flash);
  if (transcribe_status st = voxtral_realtime_graph_built(
          s, m, g.graph, g.argmax, "voxtral_realtime run: step graph allocation failed — out of memory.", kSiteStep,
          n_audio);
      st != TRANSCRIBE_OK)
    return st;
  std::vector<ggml_fp16_t> mask = kv_step_mask(n_audio, P);
  const KvStepInputs in{g.ids, g.positions, g.kv_idx, g.mask};
  const size_t E = static_cast<size_t>(hp.dec_hidden_size);
  for (int32_t pos = P; pos < n_audio; ++pos) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    ggml_backend_tensor_set(g.audio, s->audio_embeds.data() + pos * E, 0, E * sizeof(float));
    kv_step_upload(in, out.back(), pos, mask);
    if (!compute(s, g.graph))
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime run: step compute failed");
    const int32_t next = kv_last_row_token(g.argmax, g.logits, 1);
    s->dec_kv.n_used = pos + 2;
    if (next == hp.eos_id) break;
    out.push_back(next);
  }
  return TRANSCRIBE_OK;
}

// Prompt-lookup speculation: guesses are the tokens that followed the last occurrence of the current token,
// checked in one verify pass of n_spec + 1 rows. Greedy-identical: a guess is accepted only where greedy
// decoding would have produced it.
transcribe_status decode_speculative(Session* s, const Model& m, const std::vector<int32_t>& prompt, int32_t n_audio,
                                     int32_t n_spec, std::vector<int32_t>& out) {
  const HParams& hp = m.hparams;
  const size_t E = static_cast<size_t>(hp.dec_hidden_size);
  const int32_t T = n_spec + 1;
  s->audio_embeds.resize(s->audio_embeds.size() + static_cast<size_t>(n_spec) * E, 0.0f);
  DecoderGraph g =
      voxtral_realtime_build_verify(s->graph_ctx, m.weights, hp, s->dec_kv, s->ada_table, T, n_audio, s->dec_flash);
  if (transcribe_status st = voxtral_realtime_graph_built(
          s, m, g.graph, g.argmax, "voxtral_realtime run: verify graph allocation failed — out of memory.", kSiteVerify,
          n_audio);
      st != TRANSCRIBE_OK)
    return st;
  std::vector<int32_t> history = prompt;
  history.push_back(out.back());
  std::unordered_map<int32_t, int32_t> where;
  for (size_t i = 0; i < prompt.size(); ++i) where[prompt[i]] = static_cast<int32_t>(i);
  int32_t cur = static_cast<int32_t>(prompt.size()), t = out.back();
  std::vector<int32_t> ids(static_cast<size_t>(T)), positions(static_cast<size_t>(T)),
      predicted(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * n_audio);
  while (cur < n_audio) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const auto found = where.find(t);
    ids[0] = t;
    for (int32_t j = 0; j < n_spec; ++j) {
      const int64_t at = found == where.end() ? -1 : int64_t{found->second} + 1 + j;
      ids[static_cast<size_t>(j) + 1] =
          at >= 0 && at < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(at)] : kNoGuess;
    }
    for (int32_t r = 0; r < T; ++r) {
      positions[static_cast<size_t>(r)] = cur + r;
      rows[static_cast<size_t>(r)] = cur + r;
      const int32_t last = std::min(cur + r, n_audio - 1);
      for (int32_t c = 0; c < n_audio; ++c) mask[static_cast<size_t>(r) * n_audio + c] = c <= last ? kOpen : kClosed;
    }
    if (!decode_pass(s, g, ids, s->audio_embeds.data() + static_cast<size_t>(cur) * E, static_cast<size_t>(T) * E,
                     positions, rows, mask, predicted))
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime run: verify compute failed");
    int32_t accepted = 0;
    while (accepted < n_spec && ids[static_cast<size_t>(accepted) + 1] == predicted[static_cast<size_t>(accepted)] &&
           cur + accepted + 2 <= n_audio)
      ++accepted;
    int32_t committed = 0;
    bool eos = false;
    for (int32_t i = 0; i <= accepted && cur + 1 + i <= n_audio; ++i) {
      const int32_t tok = predicted[static_cast<size_t>(i)];
      if (tok == hp.eos_id) {
        eos = true;
        break;
      }
      history.push_back(tok);
      out.push_back(tok);
      where[tok] = cur + 1 + i;
      ++committed;
    }
    where[t] = cur;
    if (committed == 0) {
      if (!eos)
        log_printf(kLogInfo, "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                   cur, n_audio, predicted[0]);
      break;
    }
    s->dec_kv.n_used = static_cast<int32_t>(history.size());
    if (eos) break;
    t = history.back();
    cur = static_cast<int32_t>(history.size()) - 1;
  }
  return TRANSCRIBE_OK;
}

void publish(transcribe_session* s, const std::string& text, const std::string& raw, int64_t end_ms) {
  s->text = text;
  s->raw_text = raw;
  s->has_result = true;
  SegmentEntry seg;
  seg.text = text;
  seg.end_ms = end_ms;
  s->segments.push_back(seg);
}

}  // namespace

transcribe_status voxtral_realtime_graph_alloc(Session* s, const Model& m, ggml_cgraph* graph, const char* what,
                                               int site, int64_t extent) {
  return audio_lm_graph_alloc(s, m.storage.backends.backends, graph, kFamily, what, nullptr, site, extent);
}

transcribe_status voxtral_realtime_graph_built(Session* s, const Model& m, ggml_cgraph* graph, const ggml_tensor* out,
                                               const char* what, int site, int64_t extent) {
  if (graph == nullptr || out == nullptr) return TRANSCRIBE_ERR_GGUF;
  return voxtral_realtime_graph_alloc(s, m, graph, what, site, extent);
}

transcribe_status voxtral_realtime_compute_ctx(Session* s, size_t mib) {
  if (session_compute_ctx_reset(s, mib) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "voxtral_realtime: compute context allocation failed — out of memory.");
  return TRANSCRIBE_OK;
}

int32_t argmax_vector(const std::vector<float>& v) {
  return v.size() < 2 ? 0 : argmax_f32(v.data(), static_cast<int32_t>(v.size()));
}

std::string voxtral_realtime_tokens_to_text(const Model& m, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  for (int32_t id : tokens)
    if (!tokenizer_is_control(m.tokenizer_, id)) kept.push_back(id);
  std::string text = tokenizer_decode(m.tokenizer_, kept.data(), static_cast<int64_t>(kept.size()));
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::vector<int32_t> voxtral_realtime_prompt(const Model& m, int32_t delay) {
  std::vector<int32_t> p(static_cast<size_t>(delay + kLeftPadTokens + 1), m.prompt_ids[1]);
  p[0] = m.prompt_ids[0];
  return p;
}

void voxtral_realtime_window_mask(std::vector<ggml_fp16_t>& out, int32_t rows, int32_t cols, int64_t q0, int64_t k0,
                                  int32_t window) {
  out.assign(static_cast<size_t>(rows) * cols, kClosed);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      const int64_t d = (q0 + r) - (k0 + c);
      if (d >= 0 && d < window) out[static_cast<size_t>(r) * cols + c] = kOpen;
    }
}

transcribe_status voxtral_realtime_update_ada_scale(Session* s, const Model& m, int32_t delay) {
  if (s->ada_table != nullptr && s->ada_delay == delay) return TRANSCRIBE_OK;
  const HParams& hp = m.hparams;
  const Weights& w = m.weights;
  const int32_t E = hp.dec_hidden_size, L = hp.dec_n_layers, half = hp.time_embed_dim / 2;
  s->ada_delay = -1;
  std::vector<float> inv(static_cast<size_t>(half));
  ggml_backend_tensor_get(w.time_inv_freq, inv.data(), 0, inv.size() * sizeof(float));
  std::vector<float> e(static_cast<size_t>(E), 0.0f);
  for (int32_t i = 0; i < half; ++i) {
    e[static_cast<size_t>(i)] = static_cast<float>(std::cos(static_cast<double>(delay) * inv[static_cast<size_t>(i)]));
    e[static_cast<size_t>(half + i)] =
        static_cast<float>(std::sin(static_cast<double>(delay) * inv[static_cast<size_t>(i)]));
  }
  if (s->ada_buffer != nullptr) ggml_backend_buffer_free(s->ada_buffer);
  if (s->ada_ctx != nullptr) ggml_free(s->ada_ctx);
  s->ada_buffer = nullptr;
  s->ada_table = nullptr;
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  s->ada_ctx = ggml_init(ip);
  if (s->ada_ctx == nullptr)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "voxtral_realtime: ada-scale context allocation failed — out of memory.");
  ggml_tensor* table = tensor_set_name(ggml_new_tensor_2d(s->ada_ctx, GGML_TYPE_F32, E, L), "ada.scale_all");
  s->ada_buffer = ggml_backend_alloc_ctx_tensors(s->ada_ctx, m.primary_backend);
  if (s->ada_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (session_compute_ctx_reset(s, 16) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
  ggml_context* ctx = s->graph_ctx;
  ggml_tensor* in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
  ggml_set_input(in);
  ggml_tensor* all = nullptr;
  for (int32_t i = 0; i < L; ++i) {
    const DecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
    ggml_tensor* si = ggml_mul_mat(ctx, l.ada2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, l.ada1, in)));
    all = all == nullptr ? si : ggml_concat(ctx, all, si, 1);
  }
  ggml_set_output(all);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 2048, false);
  ggml_build_forward_expand(graph, all);
  if (transcribe_status st = voxtral_realtime_graph_alloc(
          s, m, graph, "voxtral_realtime: ada-scale graph allocation failed — out of memory.", kSiteAda, L);
      st != TRANSCRIBE_OK)
    return st;
  upload(in, e);
  if (!compute(s, graph)) return TRANSCRIBE_ERR_BACKEND;
  std::vector<float> scale(static_cast<size_t>(E) * L), norm(static_cast<size_t>(E));
  ggml_backend_tensor_get(all, scale.data(), 0, scale.size() * sizeof(float));
  for (int32_t i = 0; i < L; ++i) {
    ggml_backend_tensor_get(w.dec_layers[static_cast<size_t>(i)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
    for (int32_t j = 0; j < E; ++j) {
      float& v = scale[static_cast<size_t>(i) * E + j];
      v = (1.0f + v) * norm[static_cast<size_t>(j)];
    }
  }
  upload(table, scale);
  s->ada_table = table;
  s->ada_delay = delay;
  return TRANSCRIBE_OK;
}

namespace {

// For dumps only: the prompt and the output, cut or filled with token 11 to n_audio tokens, through the
// decoder in one teacher-forced pass, so every position's hidden states and logits can be compared with a
// reference that runs the whole sequence at once.
transcribe_status tail_forward(Session* s, const Model& m, const std::vector<int32_t>& prompt,
                               const std::vector<int32_t>& out, int32_t n_audio) {
  const HParams& hp = m.hparams;
  const auto P = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> seq = prompt;
  seq.insert(seq.end(), out.begin(), out.end());
  seq.resize(static_cast<size_t>(n_audio), 11);
  ggml_backend_buffer_clear(s->dec_kv.buffer, 0);
  s->dec_kv.n_used = 0;
  DecoderGraph g;
  if (transcribe_status st =
          prefill_pass(s, m, seq,
                       {256, true, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.",
                        kSiteTail, "voxtral_realtime run: teacher-forced dump compute failed"},
                       g);
      st != TRANSCRIBE_OK)
    return st;
  for (const auto& [label, t] : g.taps) dump_tensor(ggml_get_name(t), t, "dec");
  const auto V = static_cast<size_t>(hp.vocab_size);
  std::vector<float> row(V);
  const int64_t shape[1] = {hp.vocab_size};
  for (const auto& [name, at] :
       {std::pair<const char*, int32_t>{"dec.logits_raw", P - 1}, {"dec.logits_raw.gen8", P + 7}}) {
    if (at < 0 || at >= n_audio) continue;
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(at) * V * sizeof(float), V * sizeof(float));
    dump_host_f32(name, row.data(), static_cast<int64_t>(V), shape, 1, "dec");
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status voxtral_realtime_offline_transcribe(Session* s, const Model& m, const float* pcm, int32_t n,
                                                      int32_t delay, bool dump, int32_t n_spec, std::string& text,
                                                      std::string& raw) {
  const HParams& hp = m.hparams;
  if (!m.mel_built)
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "voxtral_realtime run: model has no MelFrontend");
  const int64_t t0 = now_us();
  std::vector<float> frames;
  int32_t n_frames = 0;
  if (transcribe_status st = frame_major_mel(s, m, padded_clip(hp, pcm, n, delay), frames, n_frames, true);
      st != TRANSCRIBE_OK)
    return st;
  s->frontend_us = now_us() - t0;
  if (dump_enabled()) {
    const int64_t shape[2] = {hp.num_mel_bins, n_frames};
    dump_host_f32("enc.mel.in", frames.data(), static_cast<int64_t>(frames.size()), shape, 2, "frontend.mel");
  }
  const int64_t t1 = now_us();
  int32_t n_audio = 0;
  if (transcribe_status st = encode_clip(s, m, frames, n_frames, n_audio); st != TRANSCRIBE_OK) return st;
  s->encoder_us = now_us() - t1;
  if (transcribe_status st = voxtral_realtime_update_ada_scale(s, m, delay); st != TRANSCRIBE_OK) return st;
  const std::vector<int32_t> prompt = voxtral_realtime_prompt(m, delay);
  const auto P = static_cast<int32_t>(prompt.size());
  if (P >= n_audio)
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG,
                            "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
  if (n_audio + 1 > hp.dec_max_position)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). "
                            "See transcribe_capabilities.max_audio_ms.",
                            n_audio + 1, hp.dec_max_position);
  // Room for a verify pass near the end, which writes up to n_spec rows past the last audio token.
  if (transcribe_status st = ensure_dec_kv(s, m, s->dec_kv, n_audio + n_spec + 1, 1,
                                           "voxtral_realtime run: KV cache allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_buffer_clear(s->dec_kv.buffer, 0);
  s->dec_kv.n_used = 0;
  const int64_t t2 = now_us();
  std::vector<int32_t> out(1);
  if (transcribe_status st = prefill(s, m, prompt, out[0]); st != TRANSCRIBE_OK) return st;
  s->prefill_us = now_us() - t2;
  if (out[0] != hp.eos_id) {
    if (transcribe_status st = voxtral_realtime_compute_ctx(s, 128); st != TRANSCRIBE_OK) return st;
    const transcribe_status st =
        n_spec == 0 ? decode_greedy(s, m, P, n_audio, out) : decode_speculative(s, m, prompt, n_audio, n_spec, out);
    if (st != TRANSCRIBE_OK) {
      if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
      return st;
    }
  }
  s->decoder_us = now_us() - t2;
  if (dump) {
    if (transcribe_status st = tail_forward(s, m, prompt, out, n_audio); st != TRANSCRIBE_OK) return st;
  }
  text = voxtral_realtime_tokens_to_text(m, out);
  raw = tokenizer_decode(m.tokenizer_, out.data(), static_cast<int64_t>(out.size()));
  return TRANSCRIBE_OK;
}

transcribe_status voxtral_realtime_run(transcribe_session* base, const float* pcm, int32_t n,
                                       const transcribe_run_params& p) {
  if (base == nullptr || pcm == nullptr || n < 1 || base->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Session*>(base);
  const auto& m = *static_cast<const Model*>(s->model);
  if (m.storage.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const bool dump = dump_enabled();
  const int32_t k = p.speculative_tokens;
  const int32_t n_spec = k < 0 ? 1 : std::min(k, kMaxSpec);
  std::string text, raw;
  if (transcribe_status st = voxtral_realtime_offline_transcribe(s, m, pcm, n, kOfflineDelay, dump, n_spec, text, raw);
      st != TRANSCRIBE_OK)
    return st;
  publish(s, text, raw, int64_t{n} * 1000 / m.hparams.fe.sample_rate);
  return TRANSCRIBE_OK;
}

namespace {

struct Utterance {
  bool valid = true;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
  int32_t frames = 0;
  std::vector<float> mel;  // frame-major
  int32_t n_audio = 0;
  std::vector<float> rows;
  std::vector<int32_t> tokens;
};

transcribe_status decode_batched(Session* s, const Model& m, const DecoderGraph& g, int32_t n_kv,
                                 std::vector<Utterance>& u, std::vector<int32_t>& current,
                                 std::vector<int32_t>& position) {
  const HParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(u.size());
  const size_t E = static_cast<size_t>(hp.dec_hidden_size);
  std::vector<uint8_t> done(static_cast<size_t>(n));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n_kv, kClosed);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    done[static_cast<size_t>(b)] =
        !x.valid || current[static_cast<size_t>(b)] == hp.eos_id || position[static_cast<size_t>(b)] >= x.n_audio;
    if (x.valid)
      for (int32_t c = 0; c <= position[static_cast<size_t>(b)] && c < n_kv; ++c)
        mask[static_cast<size_t>(b) * n_kv + c] = kOpen;
  }
  std::vector<float> audio(E * n);
  std::vector<int64_t> rows(static_cast<size_t>(n));
  std::vector<int32_t> next(static_cast<size_t>(n));
  while (std::find(done.begin(), done.end(), 0) != done.end()) {
    if (session_poll_abort(s)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    std::fill(audio.begin(), audio.end(), 0.0f);
    for (int32_t b = 0; b < n; ++b) {
      const Utterance& x = u[static_cast<size_t>(b)];
      rows[static_cast<size_t>(b)] = position[static_cast<size_t>(b)];
      if (!x.valid || x.n_audio < 1) continue;
      const size_t r = static_cast<size_t>(std::min(position[static_cast<size_t>(b)], x.n_audio - 1));
      std::copy_n(x.rows.begin() + static_cast<std::ptrdiff_t>(r * E), E,
                  audio.begin() + static_cast<std::ptrdiff_t>(b * E));
    }
    if (!decode_pass(s, g, current, audio.data(), audio.size(), position, rows, mask, next))
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime run_batch: step compute failed");
    for (int32_t b = 0; b < n; ++b) {
      Utterance& x = u[static_cast<size_t>(b)];
      if (done[static_cast<size_t>(b)] || !x.valid) continue;
      const int32_t tok = next[static_cast<size_t>(b)];
      current[static_cast<size_t>(b)] = tok;
      const int32_t pos = ++position[static_cast<size_t>(b)];
      if (tok == hp.eos_id) {
        done[static_cast<size_t>(b)] = 1;
        continue;
      }
      x.tokens.push_back(tok);
      if (pos >= x.n_audio)
        done[static_cast<size_t>(b)] = 1;
      else if (pos < n_kv)
        mask[static_cast<size_t>(b) * n_kv + pos] = kOpen;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_batched(Session* s, const Model& m, const float* const* pcm, const int32_t* n, int32_t count) {
  const HParams& hp = m.hparams;
  dump_init_from_env();
  const int64_t t0 = now_us();
  std::vector<Utterance> u(static_cast<size_t>(count));
  int32_t F = 0;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] < 1) {
      x.valid = false;
      continue;
    }
    if (frame_major_mel(s, m, padded_clip(hp, pcm[i], n[i], kOfflineDelay), x.mel, x.frames, false) != TRANSCRIBE_OK) {
      x.valid = false;
      continue;
    }
    F = std::max(F, x.frames);
  }
  const int64_t mel_us = now_us() - t0;
  if (F <= 4) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int64_t t1 = now_us();
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = voxtral_realtime_build_encoder_batched(s->graph_ctx, m.weights, hp, F, count, s->enc_flash);
  if (transcribe_status st = voxtral_realtime_graph_built(
          s, m, eg.graph, eg.out, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.",
          kSiteBatchEncoder, int64_t{F} * count);
      st != TRANSCRIBE_OK)
    return st;
  const size_t N = static_cast<size_t>(hp.num_mel_bins), E = static_cast<size_t>(hp.dec_hidden_size);
  {
    std::vector<float> mel(N * F * count, 0.0f);
    for (int32_t i = 0; i < count; ++i) {
      const Utterance& x = u[static_cast<size_t>(i)];
      if (x.valid) std::copy(x.mel.begin(), x.mel.end(), mel.begin() + static_cast<std::ptrdiff_t>(N * F * i));
    }
    upload(eg.mel_in, mel);
  }
  if (!compute_encoder(s, eg, hp))
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime run_batch: encoder compute failed");
  const int32_t A = eg.n_tokens;
  std::vector<float> all(E * A * count);
  ggml_backend_tensor_get(eg.out, all.data(), 0, all.size() * sizeof(float));
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.valid) continue;
    x.n_audio = ((x.frames - 2) / 2 + 1) / hp.proj_downsample;
    if (x.n_audio <= 0) {
      x.valid = false;
      continue;
    }
    x.n_audio = std::min(x.n_audio, A);
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(E * A * i);
    x.rows.assign(first, first + static_cast<std::ptrdiff_t>(E * x.n_audio));
  }
  const int64_t enc_us = now_us() - t1;
  if (transcribe_status st = voxtral_realtime_update_ada_scale(s, m, kOfflineDelay); st != TRANSCRIBE_OK) return st;
  const std::vector<int32_t> prompt = voxtral_realtime_prompt(m, kOfflineDelay);
  const auto P = static_cast<int32_t>(prompt.size());
  int32_t M = 0;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.valid) continue;
    if (x.n_audio <= P) {
      x.valid = false;
    } else if (hp.dec_max_position > 0 && hp.dec_max_position < x.n_audio + 1) {
      log_printf(kLogError,
                 "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                 "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                 "transcribe_capabilities.max_audio_ms.",
                 i, x.n_audio, hp.dec_max_position);
      x.valid = false;
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    } else {
      M = std::max(M, x.n_audio);
    }
  }
  if (M <= P) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  if (transcribe_status st =
          ensure_dec_kv(s, m, s->batch_kv, M + 1, count,
                        "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  s->batch_n = count;
  s->batch_capacity = s->batch_kv.capacity;
  ggml_backend_buffer_clear(s->batch_kv.buffer, 0);
  const int32_t n_kv = std::min(s->batch_kv.capacity, M);
  std::vector<int32_t> position(static_cast<size_t>(count), P), current(static_cast<size_t>(count), 0);
  const int64_t t2 = now_us();
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
  {
    DecoderGraph pg = voxtral_realtime_build_prefill_batched(s->graph_ctx, m.weights, hp, s->batch_kv, s->ada_table, P,
                                                             count, s->dec_flash);
    if (transcribe_status st = voxtral_realtime_graph_built(
            s, m, pg.graph, pg.argmax, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.",
            kSiteBatchPrefill, int64_t{P} * count);
        st != TRANSCRIBE_OK)
      return st;
    std::vector<int32_t> ids, positions, last(static_cast<size_t>(count));
    std::vector<float> audio(E * P * count, 0.0f);
    std::vector<int64_t> rows;
    for (int32_t i = 0; i < count; ++i) {
      ids.insert(ids.end(), prompt.begin(), prompt.end());
      for (int32_t r = 0; r < P; ++r) {
        positions.push_back(r);
        rows.push_back(r);
      }
      last[static_cast<size_t>(i)] = i * P + P - 1;
      const Utterance& x = u[static_cast<size_t>(i)];
      if (x.valid) std::copy_n(x.rows.begin(), E * P, audio.begin() + static_cast<std::ptrdiff_t>(E * P * i));
    }
    upload(pg.ids, ids);
    upload(pg.audio, audio);
    upload(pg.positions, positions);
    upload(pg.mask, causal_lm_square_mask(P));
    upload(pg.kv_idx, rows);
    upload(pg.last_idx, last);
    if (!compute(s, pg.graph))
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime run_batch: prefill compute failed");
    ggml_backend_tensor_get(pg.argmax, current.data(), 0, current.size() * sizeof(int32_t));
    for (int32_t i = 0; i < count; ++i)
      if (u[static_cast<size_t>(i)].valid) u[static_cast<size_t>(i)].tokens.push_back(current[static_cast<size_t>(i)]);
  }
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, 32); st != TRANSCRIBE_OK) return st;
  DecoderGraph sg = voxtral_realtime_build_step_batched(s->graph_ctx, m.weights, hp, s->batch_kv, s->ada_table, n_kv,
                                                        count, s->dec_flash);
  if (transcribe_status st = voxtral_realtime_graph_built(
          s, m, sg.graph, sg.argmax, "voxtral_realtime run_batch: step graph allocation failed — out of memory.",
          kSiteBatchStep, int64_t{n_kv} * count);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = decode_batched(s, m, sg, n_kv, u, current, position); st != TRANSCRIBE_OK) return st;
  const int64_t dec_us = now_us() - t2;
  int32_t n_valid = 0;
  for (const Utterance& x : u) n_valid += x.valid ? 1 : 0;
  n_valid = std::max(n_valid, 1);
  for (int32_t i = 0; i < count; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    UtteranceResult r;
    if (!x.valid) {
      r.status = x.status;
    } else {
      r.text = voxtral_realtime_tokens_to_text(m, x.tokens);
      r.raw_text = tokenizer_decode(m.tokenizer_, x.tokens.data(), static_cast<int64_t>(x.tokens.size()));
      r.has_result = true;
      r.status = TRANSCRIBE_OK;
      SegmentEntry seg;
      seg.text = r.text;
      seg.end_ms = int64_t{n[i]} * 1000 / hp.fe.sample_rate;
      r.segments.push_back(seg);
      r.frontend_us = mel_us / n_valid;
      r.encoder_us = enc_us / n_valid;
      r.decoder_us = dec_us / n_valid;
    }
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status voxtral_realtime_run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n,
                                             int32_t count, const transcribe_run_params& p) {
  if (base == nullptr || base->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Session*>(base);
  const auto& m = *static_cast<const Model*>(s->model);
  if (m.storage.backends.backends.empty() || !m.mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  dump_init_from_env();
  if (s->dec_flash && !dump_enabled() && count != 1) return run_batched(s, m, pcm, n, count);
  return session_run_serial(s, pcm, n, count, p);
}

}  // namespace voxtral_realtime
}  // namespace transcribe
