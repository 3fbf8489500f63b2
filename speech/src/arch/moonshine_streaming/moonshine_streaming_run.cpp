// Streaming moonshine's session, encoding (one window or windows with their receptive field), the adapter,
// the stream's cross projection and commit, greedy decoding with the token budget, runs and batched runs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "causal_lm.h"
#include "core.h"
#include "dump.h"
#include "moonshine_streaming.h"
#include "run_loops.h"

namespace transcribe {
namespace moonshine_streaming {

namespace {

constexpr size_t kEncoderMiB = 16;
constexpr size_t kAdapterMiB = 4;
constexpr size_t kProjMiB = 8;

const MoonshineStreamingModel& model_of(const transcribe_session* s) {
  return *static_cast<const MoonshineStreamingModel*>(s->model);
}

bool has_weights(const transcribe_session* s) {
  return s != nullptr && s->model != nullptr && model_of(s).weights.backends.primary != nullptr;
}

// The scheduler, created once, with the session's thread count.
transcribe_status sched_ready(MoonshineStreamingSession* s, const MoonshineStreamingModel& m) {
  if (moonshine::moonshine_ensure_sched(s, m) != TRANSCRIBE_OK) {
    log_printf(kLogError, "moonshine_streaming: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// The steps below refuse in the same three places, each logged as "moonshine_streaming <what> ...".
transcribe_status compute_ctx_ready(MoonshineStreamingSession* s, size_t mib, const char* what) {
  if (session_compute_ctx_reset(s, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
  log_printf(kLogError, "moonshine_streaming %s: compute context allocation failed — out of memory.", what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status alloc_graph(MoonshineStreamingSession* s, ggml_cgraph* graph, int site, int64_t extent,
                              const char* what) {
  if (!session_graph_alloc(s, graph, kFamily, site, extent)) {
    log_printf(kLogError, "moonshine_streaming %s allocation failed — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  backend_set_threads(s->sched, s->n_threads);
  return TRANSCRIBE_OK;
}

// A step's graph ready to run: the scheduler, a compute context of `mib` MiB, the graph `build` makes in it
// (none: the file's tensors cannot make it) and its memory, reported at `site` for `extent`.
template <class Graph, class Build>
transcribe_status step_graph_ready(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, size_t mib,
                                   const char* what, int site, int64_t extent, Build build, Graph& g) {
  if (transcribe_status st = sched_ready(s, m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = compute_ctx_ready(s, mib, what); st != TRANSCRIBE_OK) return st;
  g = build(s->graph_ctx);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  return alloc_graph(s, g.graph, site, extent, (std::string(what) + ": graph").c_str());
}

transcribe_status compute_graph(MoonshineStreamingSession* s, ggml_cgraph* graph, const char* what) {
  if (session_graph_compute(s, graph)) return TRANSCRIBE_OK;
  log_printf(kLogError, "moonshine_streaming %s failed", what);
  return TRANSCRIBE_ERR_BACKEND;
}

void dump_encoder(const EncoderGraph& g) {
  dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
  dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
  dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
  dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
  dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
  dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
  for (const auto& [i, t] : g.blocks) dump_block_output("enc", "encoder", i, t);
  dump_tensor("enc.final", g.out, "encoder.final");
}

}  // namespace

transcribe_status moonshine_streaming_init_context(transcribe_model* model, const transcribe_session_params* params,
                                                   transcribe_session** out) {
  return session_create<MoonshineStreamingSession>(
      model, kMoonshineStreamingArch, params, out, [](MoonshineStreamingSession& s) {
        s.flash_encoder = s.flash_decoder = true;
        causal_lm_flash_enabled(s.flash_encoder, s.flash_decoder);
        s.xkv_k.assign(static_cast<size_t>(model_of(&s).hparams.dec_n_layers), {});
        s.xkv_v.assign(s.xkv_k.size(), {});
      });
}

transcribe_status encode_window(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* samples,
                                int32_t n_samples, bool dump, std::vector<float>& out, int32_t& t_enc) {
  const MoonshineStreamingHparams& hp = m.hparams;
  if (n_samples <= 0 || n_samples % hp.frame_len != 0) {
    log_printf(kLogError, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples,
               hp.frame_len);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int64_t t0 = now_us();
  if (transcribe_status st = compute_ctx_ready(s, kEncoderMiB, "encode_window"); st != TRANSCRIBE_OK) return st;
  EncoderGraph g = build_encoder_graph(s->graph_ctx, m.tensors, hp, n_samples, s->flash_encoder);
  if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_ready(s, m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = alloc_graph(s, g.graph, 101, n_samples, "encode_window: encoder graph");
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  std::vector<float> mask(static_cast<size_t>(g.t_enc) * static_cast<size_t>(g.t_enc));
  for (size_t l = 0; l < g.masks.size(); ++l) {
    swa_mask_fill(g.t_enc, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
    ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  if (transcribe_status st = compute_graph(s, g.graph, "encode_window: encoder compute"); st != TRANSCRIBE_OK)
    return st;
  if (dump) dump_encoder(g);
  out.resize(static_cast<size_t>(g.t_enc) * static_cast<size_t>(hp.enc_d_model));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  t_enc = g.t_enc;
  s->encoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status encode_slice(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                               const EncoderSlicePlan& plan, const float* samples,
                               const std::vector<std::vector<float>>& held, std::vector<float>& out,
                               std::vector<std::vector<float>>& fresh) {
  const MoonshineStreamingHparams& hp = m.hparams;
  const int64_t t0 = now_us();
  if (transcribe_status st = compute_ctx_ready(s, kEncoderMiB, "encode_slice"); st != TRANSCRIBE_OK) return st;
  EncoderSliceGraph g = build_encoder_slice_graph(s->graph_ctx, m.tensors, hp, plan, s->flash_encoder);
  if (g.graph == nullptr || g.out == nullptr || (g.audio != nullptr && samples == nullptr) ||
      held.size() != g.held.size())
    return TRANSCRIBE_ERR_GGUF;
  const size_t d = static_cast<size_t>(hp.enc_d_model);
  for (size_t l = 0; l < g.held.size(); ++l) {
    const size_t want = static_cast<size_t>(plan.done[l] - plan.keys_from[l]) * d;
    if (held[l].size() != want) {
      log_printf(kLogError, "moonshine_streaming encoder slice: block %zu holds %zu values, expected %zu", l,
                 held[l].size(), want);
      return TRANSCRIBE_ERR_GGUF;
    }
  }
  if (transcribe_status st = sched_ready(s, m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = alloc_graph(s, g.graph, 102, plan.ends[0] - plan.stem_from, "encode_slice: encoder graph");
      st != TRANSCRIBE_OK)
    return st;
  if (g.audio != nullptr) ggml_backend_tensor_set(g.audio, samples, 0, ggml_nbytes(g.audio));
  std::vector<float> mask;
  for (size_t l = 0; l < g.held.size(); ++l) {
    if (g.held[l] != nullptr) ggml_backend_tensor_set(g.held[l], held[l].data(), 0, ggml_nbytes(g.held[l]));
    if (g.masks[l] == nullptr) continue;
    mask.resize(static_cast<size_t>(ggml_nelements(g.masks[l])));
    swa_mask_fill(plan.done[l + 1], static_cast<int32_t>(g.masks[l]->ne[1]), plan.keys_from[l],
                  static_cast<int32_t>(g.masks[l]->ne[0]), hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1],
                  mask.data());
    ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  if (transcribe_status st = compute_graph(s, g.graph, "encode_slice: encoder compute"); st != TRANSCRIBE_OK) return st;
  out.resize(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  fresh.resize(g.fresh.size());
  for (size_t l = 0; l < g.fresh.size(); ++l) {
    fresh[l].resize(g.fresh[l] == nullptr ? 0 : static_cast<size_t>(ggml_nelements(g.fresh[l])));
    if (!fresh[l].empty()) ggml_backend_tensor_get(g.fresh[l], fresh[l].data(), 0, fresh[l].size() * sizeof(float));
  }
  s->encoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status encode_windowed(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* samples,
                                  int32_t n_samples, bool dump, std::vector<float>& out, int32_t& t_enc) {
  const MoonshineStreamingHparams& hp = m.hparams;
  const int32_t t = encoder_frame_count(hp, n_samples);
  const int32_t w = encoder_window_from_env();
  const int32_t left = receptive_left(hp) + kGuardFrames;
  const int32_t right = receptive_right(hp);
  const int64_t per_frame = 4 * static_cast<int64_t>(hp.frame_len);
  if (t <= 0 || static_cast<int64_t>(t) <= static_cast<int64_t>(right) + left + w || per_frame <= 0)
    return encode_window(s, m, samples, n_samples, dump, out, t_enc);
  const size_t d = static_cast<size_t>(hp.enc_d_model);
  out.assign(static_cast<size_t>(t) * d, 0.0f);
  if (dump)
    log_printf(kLogDebug, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped", t,
               w);
  std::vector<float> window;
  for (int32_t g = 0; g < t;) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t end = std::min(g + w, t);
    const int32_t hi = std::min(end + right, t);
    const int32_t lo = std::max(0, g - left);
    const int64_t from = lo * per_frame;
    const int64_t to = hi == t ? n_samples : hi * per_frame;
    if (from >= to || to > n_samples) return TRANSCRIBE_ERR_INVALID_ARG;
    int32_t produced = 0;
    if (transcribe_status st =
            encode_window(s, m, samples + from, static_cast<int32_t>(to - from), false, window, produced);
        st != TRANSCRIBE_OK)
      return st;
    if (produced != hi - lo) {
      log_printf(kLogError, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d", lo, hi,
                 produced, hi - lo);
      return TRANSCRIBE_ERR_GGUF;
    }
    std::copy(window.begin() + static_cast<std::ptrdiff_t>((g - lo) * d),
              window.begin() + static_cast<std::ptrdiff_t>((end - lo) * d),
              out.begin() + static_cast<std::ptrdiff_t>(g * d));
    g = end;
  }
  t_enc = t;
  return TRANSCRIBE_OK;
}

transcribe_status run_adapter(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* frames,
                              int32_t n, int32_t start, bool dump, std::vector<float>& out) {
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (n < 1 || start < 0) return TRANSCRIBE_ERR_INVALID_ARG;
  const MoonshineStreamingHparams& hp = m.hparams;
  if (static_cast<int64_t>(start) + n > hp.max_positions) {
    log_printf(kLogError, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table", start,
               start + n, hp.max_positions);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const int64_t t0 = now_us();
  AdapterGraph g;
  if (transcribe_status st = step_graph_ready(
          s, m, kAdapterMiB, "adapter", 202, n,
          [&](ggml_context* ctx) { return build_adapter_graph(ctx, m.tensors, hp, n); }, g);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.input, frames, 0, static_cast<size_t>(n) * hp.enc_d_model * sizeof(float));
  upload_positions(g.pos_ids, start, n);
  if (transcribe_status st = compute_graph(s, g.graph, "adapter: compute"); st != TRANSCRIBE_OK) return st;
  if (dump) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.out, "adapter.out");
  }
  out.resize(static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  s->decoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status cross_kv_proj(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* adapted,
                                int32_t n, std::vector<std::vector<float>>& k, std::vector<std::vector<float>>& v) {
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  const MoonshineStreamingHparams& hp = m.hparams;
  if (k.size() != static_cast<size_t>(hp.dec_n_layers) || v.size() != static_cast<size_t>(hp.dec_n_layers)) {
    log_printf(kLogError,
               "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
               k.size(), v.size(), hp.dec_n_layers);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int64_t t0 = now_us();
  CrossProjGraph g;
  if (transcribe_status st = step_graph_ready(
          s, m, kProjMiB, "cross_kv_proj", 303, n,
          [&](ggml_context* ctx) { return build_cross_kv_proj_graph(ctx, m.w, hp, n); }, g);
      st != TRANSCRIBE_OK)
    return st;
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
  ggml_backend_tensor_set(g.input, adapted, 0, count * sizeof(float));
  if (transcribe_status st = compute_graph(s, g.graph, "cross_kv_proj: compute"); st != TRANSCRIBE_OK) return st;
  for (size_t l = 0; l < g.k.size(); ++l) {
    for (auto [t, dst] : {std::pair{g.k[l], &k[l]}, std::pair{g.v[l], &v[l]}}) {
      const size_t at = dst->size();
      dst->resize(at + count);
      ggml_backend_tensor_get(t, dst->data() + at, 0, count * sizeof(float));
    }
  }
  s->decoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status cross_kv_commit(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                                  const std::vector<std::vector<float>>& k, const std::vector<std::vector<float>>& v) {
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (t_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  const MoonshineStreamingHparams& hp = m.hparams;
  if (k.size() != static_cast<size_t>(hp.dec_n_layers) || v.size() != static_cast<size_t>(hp.dec_n_layers))
    return TRANSCRIBE_ERR_INVALID_ARG;
  const size_t expected = static_cast<size_t>(t_enc) * static_cast<size_t>(hp.dec_d_model);
  for (size_t l = 0; l < k.size(); ++l) {
    if (k[l].size() != expected || v[l].size() != expected) {
      log_printf(kLogError, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 static_cast<int>(l), k[l].size(), v[l].size(), expected);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  const int64_t t0 = now_us();
  CrossCommitGraph g;
  if (transcribe_status st = step_graph_ready(
          s, m, kProjMiB, "cross_kv_commit", 404, t_enc,
          [&](ggml_context* ctx) { return build_cross_kv_commit_graph(ctx, hp, s->kv, t_enc); }, g);
      st != TRANSCRIBE_OK)
    return st;
  for (size_t l = 0; l < g.k_in.size(); ++l) {
    ggml_backend_tensor_set(g.k_in[l], k[l].data(), 0, expected * sizeof(float));
    ggml_backend_tensor_set(g.v_in[l], v[l].data(), 0, expected * sizeof(float));
  }
  if (transcribe_status st = compute_graph(s, g.graph, "cross_kv_commit: compute"); st != TRANSCRIBE_OK) return st;
  s->kv.cross_ready = true;
  s->decoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status ensure_kv_cache(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc) {
  if (t_enc < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  // A batched run leaves a cache of several sequences; a single decode wants its own layout.
  if (s->kv.buffer != nullptr && s->kv.n_seq != 1) moonshine::moonshine_kv_free(s->kv);
  s->enc_t = t_enc;
  return moonshine::moonshine_prepare_cache(s, m, "moonshine_streaming");
}

int32_t token_budget(const MoonshineStreamingHparams& hp, int32_t t_enc) {
  if (hp.frame_len < 1 || t_enc < 1) return hp.max_positions;
  const int64_t b = (4 * static_cast<int64_t>(hp.frame_len) * t_enc * 13) / 32000 + 24;
  if (b <= 0 || (hp.max_positions > 0 && b >= hp.max_positions)) return hp.max_positions;
  return static_cast<int32_t>(b);
}

namespace {

constexpr size_t kPassMiB = 16;
constexpr int32_t kPassBlock = 64;
// Guessed tokens a lookahead pass reads after the token it must: more columns cost little next to reading
// every weight for one (15 measured a little faster than 7 on the 416-wide model at 2 threads).
constexpr int32_t kLookahead = 15;

// The end of a greedy decode shared by both loops: the budget stop's message and trim, and the result.
// `outcome`: 0 ended, 1 reached the budget, 2 stopped repeating.
void finish_decode(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, std::vector<int32_t>& tokens,
                   int outcome, int32_t budget, int level) {
  const MoonshineStreamingHparams& hp = m.hparams;
  if (outcome == 2) s->truncated = s->repeated = true;
  if (outcome == 1) {
    s->truncated = true;
    const bool cap = hp.max_positions > 0 && budget == hp.max_positions;
    log_printf(level,
               "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
               "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
               static_cast<int>(tokens.size()), cap ? "position cap" : "generation budget", budget);
    const int32_t block =
        repetition_guard_enabled()
            ? repetition_find_block(tokens.data(), static_cast<int64_t>(tokens.size()), kRepetitionBudgetStop)
            : 0;
    if (block > 0) {
      const size_t before = tokens.size();
      tokens.resize(
          static_cast<size_t>(repetition_count_tail(tokens.data(), static_cast<int64_t>(tokens.size()), block)));
      log_printf(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop",
                 "moonshine_streaming run", static_cast<int>(before - tokens.size()), block);
    }
  }
  if (tokens.empty()) return;
  UtteranceResult r;
  moonshine::moonshine_fill_result(r, m.tok, tokens);
  for (int32_t id : tokens) {
    TokenEntry e;
    e.id = id;
    e.text = tokenizer_decode(m.tok, &id, 1);
    e.word = -1;
    s->tokens.push_back(std::move(e));
  }
  r.segments[0].n_tokens = static_cast<int32_t>(tokens.size());
  s->raw_text = r.raw_text;
  s->text = r.text;
  s->segments = std::move(r.segments);
  s->has_result = true;
}

// A built decoder pass, run once or (a one-token pass) once per step with new inputs.
struct Pass {
  DecoderPassGraph g;
  std::vector<int32_t> ids, positions;
  std::vector<int64_t> rows;
  std::vector<ggml_fp16_t> mask;
};

transcribe_status pass_build(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t n, int32_t width,
                             Pass& p) {
  if (session_compute_ctx_reset(s, kPassMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  p.g = build_decoder_pass_graph(s->graph_ctx, m.w, m.hp, s->kv, n, width, s->enc_t, &s->padded);
  if (p.g.graph == nullptr || p.g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = alloc_graph(s, p.g.graph, 505, static_cast<int64_t>(n) * width, "decode: step graph");
      st != TRANSCRIBE_OK)
    return st;
  return TRANSCRIBE_OK;
}

// Runs the built pass over tokens [0, g.n) at n_past; padding columns repeat the first token and row.
transcribe_status pass_run(MoonshineStreamingSession* s, Pass& p, const int32_t* tokens, int32_t n_past,
                           std::vector<int32_t>& out, std::vector<float>* logits) {
  const DecoderPassGraph& g = p.g;
  const size_t columns = static_cast<size_t>(g.columns), width = static_cast<size_t>(g.width);
  p.ids.assign(columns, tokens[0]);
  p.positions.assign(columns, n_past);
  p.rows.resize(static_cast<size_t>(g.n));
  p.mask.assign(columns * width, ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  for (size_t c = 0; c < columns; ++c) {
    const size_t i = c < static_cast<size_t>(g.n) ? c : 0;
    p.ids[c] = tokens[i];
    p.positions[c] = n_past + static_cast<int32_t>(i);
    std::fill(p.mask.begin() + static_cast<std::ptrdiff_t>(c * width),
              p.mask.begin() + static_cast<std::ptrdiff_t>(c * width + static_cast<size_t>(n_past) + i + 1), open);
  }
  for (int32_t i = 0; i < g.n; ++i) p.rows[static_cast<size_t>(i)] = n_past + i;
  ggml_backend_tensor_set(g.tokens, p.ids.data(), 0, columns * sizeof(int32_t));
  ggml_backend_tensor_set(g.positions, p.positions.data(), 0, columns * sizeof(int32_t));
  ggml_backend_tensor_set(g.rows, p.rows.data(), 0, p.rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.mask, p.mask.data(), 0, p.mask.size() * sizeof(ggml_fp16_t));
  if (!session_graph_compute(s, g.graph)) {
    log_printf(kLogError, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_ERR_BACKEND;
  }
  out.resize(static_cast<size_t>(g.n));
  ggml_backend_tensor_get(g.argmax, out.data(), 0, out.size() * sizeof(int32_t));
  if (logits != nullptr) {
    logits->resize(static_cast<size_t>(g.n) * static_cast<size_t>(g.logits->ne[0]));
    ggml_backend_tensor_get(g.logits, logits->data(), 0, logits->size() * sizeof(float));
  }
  s->kv.head = s->kv.used = n_past + g.n;
  return TRANSCRIBE_OK;
}

// Guesses `count` tokens to follow `tokens` (whose last is the token a pass reads): after the latest earlier
// place where the last two tokens (or the last one) occurred, in this decode's own tokens (continued with
// their period) or else in the previous decode's; failing that, the last token again.
void lookahead_guess(const std::vector<int32_t>& tokens, const std::vector<int32_t>& previous, int32_t count,
                     std::vector<int32_t>& out) {
  if (count <= 0) return;
  const size_t n = tokens.size();
  const int32_t last = n > 0 ? tokens[n - 1] : out[0];
  // With h[j] == last: does the token before it match too?
  auto follows = [&](const std::vector<int32_t>& h, size_t j) { return n < 2 || j == 0 || h[j - 1] == tokens[n - 2]; };
  for (int pairs = 1; pairs >= 0; --pairs) {
    for (size_t j = n >= 2 ? n - 1 : 0; j-- > 0;) {
      if (tokens[j] != last || (pairs && !follows(tokens, j))) continue;
      const size_t period = n - 1 - j;
      for (int32_t i = 0; i < count; ++i) out.push_back(tokens[j + 1 + static_cast<size_t>(i) % period]);
      return;
    }
    for (size_t j = previous.size(); j-- > 0;) {
      if (previous[j] != last || (pairs && !follows(previous, j))) continue;
      for (int32_t i = 0; i < count; ++i) {
        const size_t at = j + 1 + static_cast<size_t>(i);
        out.push_back(at < previous.size() ? previous[at] : last);
      }
      return;
    }
  }
  out.insert(out.end(), static_cast<size_t>(count), last);
}

}  // namespace

void padded_cross_free(PaddedCross& p) {
  if (p.buffer != nullptr) ggml_backend_buffer_free(p.buffer);
  if (p.ctx != nullptr) ggml_free(p.ctx);
  p = PaddedCross{};
}

MoonshineStreamingSession::~MoonshineStreamingSession() { padded_cross_free(padded); }

transcribe_status pad_cross_heads(MoonshineStreamingSession* s, const MoonshineStreamingModel& m) {
  const moonshine::MoonshineKvCache& kv = s->kv;
  // The geometry the decoder pass reads the cross half with.
  const int32_t hd = m.hp.dec_n_heads > 0 ? moonshine::head_geometry(m.hp, m.hp.dec_n_heads, m.hp.dec_d_model).hd : 0;
  const int32_t hd_p = (hd + 15) / 16 * 16;
  if (!s->pad_cross || hd_p == hd || kv.cross_k == nullptr || kv.n_seq != 1) {
    padded_cross_free(s->padded);
    return TRANSCRIBE_OK;
  }
  PaddedCross& p = s->padded;
  if (p.buffer != nullptr && (p.capacity < kv.t_enc || p.hd_p != hd_p || p.k->type != kv.cross_k->type))
    padded_cross_free(p);
  if (p.buffer == nullptr) {
    ggml_init_params ip{};
    ip.mem_size = 2 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    p.ctx = ggml_init(ip);
    if (p.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    p.capacity = std::max(kv.t_enc, m.hparams.max_positions);
    const int64_t n = static_cast<int64_t>(p.capacity) * m.hp.dec_n_heads * hd_p * m.hp.dec_n_layers;
    p.k = ggml_new_tensor_1d(p.ctx, kv.cross_k->type, n);
    p.v = ggml_new_tensor_1d(p.ctx, kv.cross_k->type, n);
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, m.weights.backends.primary);
    if (p.buffer == nullptr) {
      padded_cross_free(p);
      log_printf(kLogError, "moonshine_streaming cross_pad: buffer allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(p.buffer, 0);
    p.hd_p = hd_p;
  }
  p.t_enc = kv.t_enc;
  if (transcribe_status st = compute_ctx_ready(s, kProjMiB, "cross_pad"); st != TRANSCRIBE_OK) return st;
  ggml_cgraph* graph = build_cross_pad_graph(s->graph_ctx, m.hp, kv, p);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = alloc_graph(s, graph, 606, kv.t_enc, "cross_pad: graph"); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = compute_graph(s, graph, "cross_pad: compute"); st != TRANSCRIBE_OK) return st;
  return TRANSCRIBE_OK;
}

int32_t pass_width(int32_t budget, int32_t n_ctx) {
  const int64_t w = (static_cast<int64_t>(std::max(1, budget)) + kPassBlock - 1) / kPassBlock * kPassBlock;
  return static_cast<int32_t>(std::min<int64_t>(w, n_ctx));
}

transcribe_status decoder_pass(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                               const std::vector<int32_t>& tokens, int32_t n_past, int32_t width,
                               std::vector<int32_t>& argmax, std::vector<float>* logits) {
  if (tokens.empty() || n_past < 0 || !s->kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = sched_ready(s, m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = pad_cross_heads(s, m); st != TRANSCRIBE_OK) return st;
  Pass p;
  if (transcribe_status st = pass_build(s, m, static_cast<int32_t>(tokens.size()), width, p); st != TRANSCRIBE_OK)
    return st;
  if (n_past + static_cast<int64_t>(tokens.size()) > width) return TRANSCRIBE_ERR_INVALID_ARG;
  return pass_run(s, p, tokens.data(), n_past, argmax, logits);
}

namespace {

// What both greedy loops check and reset before their first step.
struct DecodeStart {
  int level = kLogWarn;
  int64_t t0 = 0;
  int32_t budget = 0;
};

transcribe_status decode_start(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                               bool quiet, DecodeStart& out) {
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (t_enc < 1 || !s->kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = sched_ready(s, m); st != TRANSCRIBE_OK) return st;
  out.level = quiet ? kLogDebug : kLogWarn;
  out.t0 = now_us();
  s->truncated = s->repeated = false;
  s->enc_t = t_enc;
  out.budget = token_budget(m.hparams, t_enc);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status decode_greedy_drafted(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                                        const std::vector<int32_t>& draft, bool quiet) {
  DecodeStart start;
  if (transcribe_status st = decode_start(s, m, t_enc, quiet, start); st != TRANSCRIBE_OK) return st;
  const MoonshineStreamingHparams& hp = m.hparams;
  const auto [level, t0, budget] = start;
  s->draft_taken = s->decode_steps = 0;
  if (transcribe_status st = pad_cross_heads(s, m); st != TRANSCRIBE_OK) return st;
  const int32_t width = pass_width(budget + kLookahead, s->kv.n_ctx);
  // The first pass: the start token and as much of the draft as the budget could ever read back.
  std::vector<int32_t> inputs{hp.decoder_start_token_id};
  const size_t drafted = std::min(draft.size(), static_cast<size_t>(std::max(0, std::min(budget, width) - 1)));
  inputs.insert(inputs.end(), draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(drafted));
  Pass p;
  if (transcribe_status st = pass_build(s, m, static_cast<int32_t>(inputs.size()), width, p); st != TRANSCRIBE_OK)
    return st;
  std::vector<int32_t> predicted;
  if (transcribe_status st = pass_run(s, p, inputs.data(), 0, predicted, nullptr); st != TRANSCRIBE_OK) return st;
  // predicted[i] follows inputs [0, i]: it is greedy's own while inputs [1, i] are greedy's own predictions.
  // `ahead` holds the predictions known to be greedy's for the positions from n_past on.
  auto agreeing = [](const std::vector<int32_t>& in, const std::vector<int32_t>& out) {
    size_t k = 1;
    while (k < out.size() && in[k] == out[k - 1]) ++k;
    return k;
  };
  std::deque<int32_t> ahead(predicted.begin(),
                            predicted.begin() + static_cast<std::ptrdiff_t>(agreeing(inputs, predicted)));
  // The plain loop, with a known prediction standing in for each step it covers.
  std::vector<int32_t> tokens;
  int32_t n_past = 1;
  int32_t token = ahead.front();
  ahead.pop_front();
  int32_t built = 0;  // the input count of the lookahead pass built, 0 before the first
  int outcome = 0;
  if (token != hp.eos_token_id) {
    tokens.push_back(token);
    if (repetition_trim(tokens, "moonshine_streaming run", level)) outcome = 2;
  }
  while (outcome == 0 && token != hp.eos_token_id) {
    if (n_past >= budget) {
      outcome = 1;
      break;
    }
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!ahead.empty()) {
      ++s->draft_taken;
    } else {
      // A pass over the last token and a guess at what follows it: its first prediction is the step's,
      // each further one counts while the guess agrees.
      const int32_t n = std::min(1 + kLookahead, width - n_past);
      if (built != n) {
        if (transcribe_status st = pass_build(s, m, n, width, p); st != TRANSCRIBE_OK) return st;
        built = n;
      }
      inputs.assign(1, token);
      lookahead_guess(tokens, draft, n - 1, inputs);
      if (transcribe_status st = pass_run(s, p, inputs.data(), n_past, predicted, nullptr); st != TRANSCRIBE_OK)
        return st;
      ahead.assign(predicted.begin(), predicted.begin() + static_cast<std::ptrdiff_t>(agreeing(inputs, predicted)));
      ++s->decode_steps;
    }
    token = ahead.front();
    ahead.pop_front();
    ++n_past;
    s->kv.head = s->kv.used = n_past;
    if (token == hp.eos_token_id) break;
    tokens.push_back(token);
    if (repetition_trim(tokens, "moonshine_streaming run", level)) outcome = 2;
  }
  finish_decode(s, m, tokens, outcome, budget, level);
  s->decoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status decode_greedy(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                                bool dump_first, bool quiet) {
  DecodeStart start;
  if (transcribe_status st = decode_start(s, m, t_enc, quiet, start); st != TRANSCRIBE_OK) return st;
  const MoonshineStreamingHparams& hp = m.hparams;
  const auto [level, t0, budget] = start;
  moonshine::MoonshineDecode d;
  d.s = s;
  d.m = &m;
  d.token = hp.decoder_start_token_id;
  d.label = "moonshine_streaming decode";
  if (transcribe_status st = moonshine::moonshine_decode_step(d, 1, dump_first, nullptr); st != TRANSCRIBE_OK)
    return st;
  d.guard_label = "moonshine_streaming run";
  d.step_compute_text = "decoder compute failed";
  d.level = level;
  // Each predicted token is appended once, right after it is predicted; after the first step one step
  // graph serves every token.
  int outcome = 0;
  if (d.token != hp.eos_token_id) {
    d.tokens.push_back(d.token);
    // A dumped run takes one cached pass per token so that position 20's raw logits can be written.
    outcome = repetition_trim(d.tokens, d.guard_label, level) ? 2
              : dump_enabled()                                ? moonshine::moonshine_decode_per_token(d, budget)
                                                              : moonshine::moonshine_decode_steps(d, budget);
  }
  if (outcome < 0) return static_cast<transcribe_status>(-outcome);
  finish_decode(s, m, d.tokens, outcome, budget, level);
  s->decoder_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

namespace {

transcribe_status transcribe_utterance(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* pcm,
                                       int32_t n) {
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  const MoonshineStreamingHparams& hp = m.hparams;
  const std::vector<float> padded = pad_to_frame_len(pcm, n, hp.frame_len);
  const int32_t t = encoder_frame_count(hp, static_cast<int64_t>(padded.size()));
  if (t > hp.max_positions) {
    log_printf(kLogError,
               "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
               "s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms.",
               t, hp.max_positions, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  std::vector<float> frames;
  int32_t t_enc = 0;
  if (transcribe_status st =
          encode_windowed(s, m, padded.data(), static_cast<int32_t>(padded.size()), true, frames, t_enc);
      st != TRANSCRIBE_OK)
    return st;
  if (t_enc == 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = run_adapter(s, m, frames.data(), t_enc, 0, true, s->enc_out_host); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = ensure_kv_cache(s, m, t_enc); st != TRANSCRIBE_OK) return st;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const int64_t t0 = now_us();
  if (transcribe_status st = moonshine::moonshine_project_cross(s, m, "moonshine_streaming decode");
      st != TRANSCRIBE_OK)
    return st;
  s->decoder_us += now_us() - t0;
  return decode_greedy(s, m, t_enc, true, false);
}

transcribe_status finish_status(const transcribe_session* s, transcribe_status st) {
  if (st != TRANSCRIBE_OK) return st;
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

transcribe_status moonshine_streaming_run(transcribe_session* session, const float* pcm, int32_t n,
                                          const transcribe_run_params&) {
  if (session == nullptr || pcm == nullptr || n <= 0 || !has_weights(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  session_result_reset(s);
  s->truncated = s->repeated = false;
  return finish_status(s, transcribe_utterance(s, model_of(s), pcm, n));
}

transcribe_status moonshine_streaming_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                                int32_t count, const transcribe_run_params& params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count <= 0 || !has_weights(session))
    return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = model_of(s);
  if (count == 1 || !device_kind_gpu_class(effective_device_kind(m.weights.backends)) || dump_enabled()) {
    return session_run_batch_sequential(
        s, pcm, n, count, [&](const float* p, int32_t k) { return moonshine_streaming_run(s, p, k, params); });
  }
  dump_init_from_env();
  const MoonshineStreamingHparams& hp = m.hparams;
  std::vector<moonshine::MoonshineBatchItem> items(static_cast<size_t>(count));
  const int64_t t0 = now_us();
  std::vector<float> frames;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    moonshine::MoonshineBatchItem& it = items[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] <= 0) continue;
    const std::vector<float> padded = pad_to_frame_len(pcm[i], n[i], hp.frame_len);
    const int32_t t = encoder_frame_count(hp, static_cast<int64_t>(padded.size()));
    if (t > hp.max_positions) {
      log_printf(kLogError,
                 "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the model's "
                 "%d-frame limit. See transcribe_capabilities.max_audio_ms.",
                 i, t, hp.max_positions);
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    // The record of an utterance that stops here says why, as its own run would; an abort ends the call.
    int32_t t_enc = 0;
    transcribe_status st =
        encode_windowed(s, m, padded.data(), static_cast<int32_t>(padded.size()), false, frames, t_enc);
    if (st == TRANSCRIBE_OK && t_enc >= 1) st = run_adapter(s, m, frames.data(), t_enc, 0, false, it.enc);
    if (st == TRANSCRIBE_ERR_ABORTED) return st;
    if (st != TRANSCRIBE_OK) it.status = st;
    if (st != TRANSCRIBE_OK || t_enc < 1) continue;
    it.t_enc = t_enc;
    it.budget = token_budget(hp, t_enc);
    it.encoded = true;
    it.status = TRANSCRIBE_OK;
  }
  return moonshine::moonshine_decode_batch(s, m, items, now_us() - t0, "moonshine_streaming run_batch",
                                           moonshine::MoonshineBatchShape::Growing);
}

}  // namespace moonshine_streaming
}  // namespace transcribe
