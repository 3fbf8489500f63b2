// granite_speech's decoder graphs on the core's causal blocks (prompt prefill with the audio spliced in, one-token
// step), and the speaker tags of its transcripts.
#include <cmath>
#include <limits>

#include "arch/granite/granite.h"
#include "arch/granite/granite_tensors.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"

namespace transcribe {
namespace granite {

namespace {

ggml_tensor* final_norm(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// Normed y [hidden, n] -> logits [vocab, n] divided by logits_scaling; a tied model reads the token embedding.
ggml_tensor* head(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, ggml_tensor* y) {
  ggml_tensor* logits = ggml_mul_mat(ctx, w.output != nullptr ? w.output : w.token_embd, y);
  return hp.logits_scaling > 0.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling) : logits;
}

// Rows [from, from + n) of x [hidden, T].
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* x, int32_t from, int32_t n) {
  return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]);
}

}  // namespace

CausalLmHParams granite_decoder_params(const GraniteHParams& hp) {
  CausalLmHParams p = audio_lm_block_hparams(audio_lm_geometry(hp));
  p.attn_scale = hp.attention_multiplier;
  p.residual_scale = hp.residual_multiplier;
  return p;
}

GranitePrefillGraph build_granite_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                const KvCache& kv, int32_t T_prompt, int32_t n_audio, int32_t n_prefix,
                                                int32_t n_suffix, bool use_flash) {
  GranitePrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0 || n_audio <= 0) {
    log_printf(kLogError, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T_prompt, n_audio);
    return g;
  }
  if (n_prefix < 0 || n_suffix < 0 || static_cast<int64_t>(n_prefix) + n_audio + n_suffix != T_prompt) {
    log_printf(kLogError, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix, n_audio,
               n_suffix, T_prompt);
    return g;
  }
  if (!causal_lm_cache_holds(kv, "granite decoder", "T_prompt", T_prompt)) return g;
  g.T_prompt = T_prompt;
  g.n_audio = n_audio;
  g.n_prefix = n_prefix;
  g.n_suffix = n_suffix;
  g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
  g.audio_features = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.hidden_size, n_audio), "dec.audio_features");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
  g.attn_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
  g.graph = graph_new(ctx, kEncoderGraphNodes, "granite decoder");
  if (g.graph == nullptr) return g;
  ggml_tensor* e = graph_tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.token_emb = e;
  // The audio positions take the projector's embeddings; whatever ids stand there are never read.
  ggml_tensor* x = g.audio_features;
  if (n_prefix > 0) x = ggml_concat(ctx, rows(ctx, e, 0, n_prefix), x, 1);
  if (n_suffix > 0) x = ggml_concat(ctx, x, rows(ctx, e, n_prefix + n_audio, n_suffix), 1);
  x = graph_tap(ggml_cont(ctx, x), "dec.audio_injected");
  g.audio_injected = x;
  x = ggml_scale(ctx, x, hp.embedding_multiplier);
  const CausalLmHParams p = granite_decoder_params(hp);
  CausalLmBlockFlags flags;
  flags.flash = use_flash;
  char name[64];
  for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
    const bool last = il == hp.dec_n_layers - 1;
    // The whole-prompt prefill takes gate and up as two products; the other forms take the packed pair.
    const GraniteDecoderBlockWeights& layer = w.decoder[static_cast<size_t>(il)];
    CausalLmLayer lw = audio_lm_causal_layer(layer);
    if (layer.gate != nullptr && layer.up != nullptr) {
      lw.gate = layer.gate;
      lw.up = layer.up;
      lw.gate_up = nullptr;
    }
    x = causal_lm_block_prefill(ctx, g.graph, x, lw, p, kv, il, T_prompt, g.attn_mask, g.positions, flags);
    if (x == nullptr) {
      g.graph = nullptr;
      return g;
    }
    if (il == 0 || il == hp.dec_n_layers / 2 || last) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", il);
      graph_tap(x, name);
      if (il == 0) g.block0_out = x;
      if (il == hp.dec_n_layers / 2) g.mid_out = x;
      if (last) g.last_out = x;
    }
  }
  // Every block keeps the whole prompt so the dumped last block has all its rows; only the head reads the last
  // position.
  g.out_before_head = graph_tap(final_norm(ctx, w, hp, x), "dec.out_before_head");
  ggml_tensor* tail = g.out_before_head;
  if (T_prompt > 1)
    tail = ggml_cont(
        ctx, ggml_view_2d(ctx, tail, tail->ne[0], 1, tail->nb[1], tail->nb[1] * static_cast<size_t>(T_prompt - 1)));
  g.logits = graph_tap(ggml_reshape_1d(ctx, head(ctx, w, hp, tail), hp.vocab_size), "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

AudioLmBatchedPrefillGraph build_granite_prefill_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec,
                                                               const KvCache& kv, int32_t t, int32_t n_audio_max,
                                                               int32_t n, bool use_flash) {
  const char* bad = "granite prefill(batched): invalid arg";
  if (n_audio_max <= 0) {
    log_printf(kLogError, "%s", bad);
    return {};
  }
  return audio_lm_build_prefill_batched_checked(ctx, dec, kv, t, n, use_flash, bad, bad);
}

DecodeStepInputs build_granite_step_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec, const KvCache& kv,
                                                  int32_t max_n_kv, int32_t n, bool use_flash) {
  return audio_lm_build_step_batched_checked(ctx, dec, kv, max_n_kv, n, use_flash,
                                             "granite step(batched): invalid arg");
}

GraniteStepGraph build_granite_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const KvCache& kv, int32_t max_n_kv, bool use_flash) {
  GraniteStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0) {
    log_printf(kLogError, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (kv.k == nullptr) {
    log_printf(kLogError, "granite step: kv_cache not initialized");
    return g;
  }
  if (kv.capacity < max_n_kv) {
    log_printf(kLogError, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.capacity);
    return g;
  }
  g.max_n_kv = max_n_kv;
  graph_step_inputs(ctx, max_n_kv, g.input_id, g.position, g.kv_idx, g.mask);
  g.graph = graph_new(ctx, 8192, "granite step");
  if (g.graph == nullptr) return g;
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp.embedding_multiplier);
  const CausalLmHParams p = granite_decoder_params(hp);
  for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
    x = causal_lm_block_step(ctx, g.graph, x, audio_lm_causal_layer(w.decoder[static_cast<size_t>(il)]), p, kv, il,
                             max_n_kv, g.mask, g.position, g.kv_idx, use_flash);
    if (x == nullptr) {
      g.graph = nullptr;
      return g;
    }
  }
  g.logits = graph_tap(ggml_reshape_1d(ctx, head(ctx, w, hp, final_norm(ctx, w, hp, x)), hp.vocab_size), "step.logits");
  g.argmax = graph_tap(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next) {
  static const char kTag[] = "[Speaker ";
  const size_t n = sizeof kTag - 1;
  if (pos > text.size() || text.size() - pos < n || text.compare(pos, n, kTag) != 0) return false;
  size_t i = pos + n;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int32_t>::max()) return false;
    ++i;
  }
  if (i >= text.size() || text[i] != ']' || value < 1) return false;
  ++i;
  if (i < text.size() && text[i] == ':') ++i;
  if (i < text.size() && text[i] == ' ') ++i;
  speaker = static_cast<int32_t>(value);
  next = i;
  return true;
}

bool granite_split_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                                 std::vector<SpeakerTurnEntry>& turns, std::string& result_text) {
  std::vector<SpeakerSpan> spans(1);
  bool tagged = false;
  for (size_t i = 0; i < text.size();) {
    int32_t speaker = 0;
    size_t next = 0;
    if (text[i] == '[' && parse_speaker_tag(text, i, speaker, next)) {
      spans.push_back({speaker, {}});
      tagged = true;
      i = next;
      continue;
    }
    spans.back().text.push_back(text[i++]);
  }
  if (!tagged) return false;
  segments.clear();
  turns.clear();
  result_text.clear();
  for (const SpeakerSpan& span : spans) {
    const std::string t = granite_trimmed(span.text);
    if (span.speaker == 0 && t.empty()) continue;
    if (!result_text.empty() && !t.empty()) result_text.push_back(' ');
    result_text += t;
    SegmentEntry seg;
    seg.text = t;
    seg.speaker = span.speaker;
    segments.push_back(std::move(seg));
    if (span.speaker >= 1) turns.push_back({0, 0, span.speaker, std::numeric_limits<float>::quiet_NaN()});
  }
  return true;
}

}  // namespace granite
}  // namespace transcribe
