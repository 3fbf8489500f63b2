// Canary-qwen's graphs: the conformer encoder with its projector, the language model's prefill with the
// audio spliced into the prompt, the one-token step, and the batched prefill and step.
#include <cstdio>

#include "canary_qwen.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"

namespace transcribe {
namespace canary_qwen {

namespace {

// The greedy choice over `logits` (named `name` unless NULL); both are outputs, the choice expanded first.
ggml_tensor* greedy_outputs(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* logits, const char* name) {
  ggml_tensor* argmax = tensor_set_name(ggml_argmax(ctx, logits), name);
  ggml_set_output(logits);
  ggml_set_output(argmax);
  ggml_build_forward_expand(graph, argmax);
  ggml_build_forward_expand(graph, logits);
  return argmax;
}

// RMS norm times the output norm, then the tied head: [Hd, n] -> [V, n].
ggml_tensor* head(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp, ggml_tensor* x) {
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  return mul_mat_f32prec(ctx, w.token_embd, h);
}

bool cache_ready(const KvCache& kv) { return kv.k != nullptr && kv.v != nullptr; }

}  // namespace

CanaryQwenEncoderGraph canary_qwen_build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                       const CanaryQwenHParams& hp, int32_t n_mel_frames,
                                                       int32_t kv_request, bool flash, const char* backend_name) {
  ConformerStackOptions o;
  o.conv.b[0] = conv_direct_pw_enabled(backend_name) ? 1 : 0;
  o.pw_widen = conv_pw_widen_enabled(backend_name);
  o.conv.b[2] = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  o.kv_cast = encdec_kv_cast(kv_request);
  o.flash = flash;
  o.family = kFamily;
  o.mid_index = hp.n_layers / 2;
  ConformerStackGraph st = encdec_encoder_graph(ctx, w.pre, w.enc, encdec_encoder_dims(hp), o, n_mel_frames, "");
  if (st.out == nullptr) return {};
  CanaryQwenEncoderGraph g;
  g.mel_in = st.mel_in;
  g.pos_emb_in = st.pos_emb_in;
  g.dumps.push_back({"enc.pre_encode.out", {"encoder.pre_encode", st.pre_encoded}});
  char name[48];
  const std::pair<ggml_tensor*, std::pair<int32_t, const char*>> taps[] = {
      {st.block0, {0, "encoder.block0"}},
      {st.mid, {st.mid_index, "encoder.block_mid"}},
      {st.last, {st.last_index, "encoder.block_last"}}};
  for (const auto& [tap, where] : taps) {
    if (tap == nullptr) continue;
    std::snprintf(name, sizeof name, "enc.block.%d.out", where.first);
    g.dumps.push_back({name, {where.second, tap}});
  }
  ggml_tensor* final_tap = tensor_set_name(ggml_cont(ctx, ggml_transpose(ctx, st.out)), "enc.final");
  dump_mark_output(final_tap);
  g.dumps.push_back({"enc.final", {"encoder.final", final_tap}});
  ggml_tensor* y = mul_mat_f32prec(ctx, w.proj_w, st.out);
  if (w.proj_b != nullptr) y = ggml_add(ctx, y, w.proj_b);
  g.out = tensor_set_name(y, "perception.proj.out");
  dump_mark_output(g.out);
  ggml_set_output(g.out);
  g.dumps.push_back({"perception.proj.out", {"perception.proj.out", g.out}});
  g.graph = graph_of(ctx, 16384, "canary_qwen encoder", {g.out});
  if (g.graph == nullptr) return {};
  if (dump_enabled()) ggml_build_forward_expand(g.graph, final_tap);
  return g;
}

CanaryQwenPrefillGraph canary_qwen_build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                       const CanaryQwenHParams& hp, const KvCache& kv, int32_t t_prompt,
                                                       int32_t t_audio, int32_t prefix_len, int32_t suffix_len,
                                                       bool flash, bool last_only) {
  if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
    log_printf(kLogError, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return {};
  }
  if (prefix_len < 0 || suffix_len < 0 || prefix_len + t_audio + suffix_len != t_prompt) {
    log_printf(kLogError, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_audio, suffix_len, t_prompt);
    return {};
  }
  if (!causal_lm_cache_holds(kv, "canary_qwen decoder", "T_prompt", t_prompt)) return {};
  const int64_t Hd = hp.hidden_size;
  CanaryQwenPrefillGraph g;
  g.t_prompt = t_prompt;
  g.t_audio = t_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  if (t_audio > 0) g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, t_audio), "dec.audio_in");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  g.attn_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  g.graph = graph_new(ctx, 16384, "canary_qwen decoder");
  if (g.graph == nullptr) return {};
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);  // [Hd, T_prompt]
  if (t_audio > 0) {
    ggml_tensor* joined = nullptr;
    if (prefix_len > 0) joined = ggml_view_2d(ctx, x, Hd, prefix_len, x->nb[1], 0);
    joined = joined != nullptr ? ggml_concat(ctx, joined, g.audio_in, 1) : g.audio_in;
    if (suffix_len > 0) {
      ggml_tensor* tail =
          ggml_view_2d(ctx, x, Hd, suffix_len, x->nb[1], static_cast<size_t>(prefix_len + t_audio) * x->nb[1]);
      joined = ggml_concat(ctx, joined, tail, 1);
    }
    x = joined;
  }
  std::vector<std::pair<std::string, std::pair<std::string, ggml_tensor*>>> taps;
  auto tap = [&](ggml_tensor* t, const std::string& name, const char* stage) {
    tensor_set_name(t, name.c_str());
    dump_mark_output(t);
    taps.push_back({name, {stage, t}});
  };
  tap(x, "dec.audio_injected", "decoder.audio_injected");
  const CausalLmHParams attn = canary_qwen_attn(hp);
  const int32_t mid = hp.dec_n_layers / 2, last = hp.dec_n_layers - 1;
  for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
    CausalLmBlockFlags flags;
    flags.flash = flash;
    flags.last_only = last_only && il == last;
    flags.seq = 0;
    flags.n_seq = 1;
    x = causal_lm_block_prefill(ctx, g.graph, x, canary_qwen_layer(w.dec[static_cast<size_t>(il)]), attn, kv, il,
                                t_prompt, g.attn_mask, g.positions, flags);
    if (x == nullptr) return {};
    if (il == 0)
      tap(x, "dec.block.0.out", "decoder.block0");
    else if (il == mid)
      tap(x, "dec.block." + std::to_string(il) + ".out", "decoder.block_mid");
    else if (il == last)
      tap(x, "dec.block." + std::to_string(il) + ".out", "decoder.block_last");
  }
  ggml_tensor* normed = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  tap(normed, "dec.out_before_head", "decoder.out_before_head");
  ggml_tensor* row = normed;
  if (row->ne[1] > 1) row = ggml_view_2d(ctx, row, Hd, 1, row->nb[1], static_cast<size_t>(row->ne[1] - 1) * row->nb[1]);
  ggml_tensor* logits = ggml_reshape_1d(ctx, mul_mat_f32prec(ctx, w.token_embd, row), hp.vocab_size);
  g.logits = tensor_set_name(logits, "dec.logits_raw.gen0");
  ggml_set_output(g.logits);
  taps.push_back({"dec.logits_raw.gen0", {"decoder.logits.gen0", g.logits}});
  ggml_build_forward_expand(g.graph, g.logits);
  if (dump_enabled())
    for (const auto& t : taps) ggml_build_forward_expand(g.graph, t.second.second);
  g.dumps = std::move(taps);
  return g;
}

CanaryQwenStepGraph canary_qwen_build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                 const CanaryQwenHParams& hp, const KvCache& kv, int32_t max_n_kv,
                                                 bool flash) {
  if (ctx == nullptr || max_n_kv <= 0) {
    log_printf(kLogError, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  if (!causal_lm_cache_holds(kv, "canary_qwen step", "max_n_kv", max_n_kv)) return {};
  CanaryQwenStepGraph g;
  g.max_n_kv = max_n_kv;
  graph_step_inputs(ctx, max_n_kv, g.input_id, g.position, g.kv_idx, g.mask);
  g.graph = graph_new(ctx, 8192, "canary_qwen step");
  if (g.graph == nullptr) return {};
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const CausalLmHParams attn = canary_qwen_attn(hp);
  for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
    x = causal_lm_block_step(ctx, g.graph, x, canary_qwen_layer(w.dec[static_cast<size_t>(il)]), attn, kv, il, max_n_kv,
                             g.mask, g.position, g.kv_idx, flash);
    if (x == nullptr) return {};
  }
  g.logits = tensor_set_name(ggml_reshape_1d(ctx, head(ctx, w, hp, x), hp.vocab_size), "step.logits");
  g.argmax = greedy_outputs(ctx, g.graph, g.logits, "step.argmax");
  return g;
}

CanaryQwenPrefillBatchGraph canary_qwen_build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                                    const CanaryQwenHParams& hp, const KvCache& kv,
                                                                    int32_t t, int32_t t_audio, int32_t n, bool flash) {
  if (ctx == nullptr || t <= 0 || t_audio <= 0 || n <= 0 || !flash || !cache_ready(kv) || kv.n_seq != n ||
      kv.capacity < t) {
    log_printf(kLogError, "canary_qwen prefill(batched): invalid arg");
    return {};
  }
  const int64_t Hd = hp.hidden_size, rows = static_cast<int64_t>(t) * n;
  CanaryQwenPrefillBatchGraph g;
  g.t = t;
  g.t_audio = t_audio;
  g.n = n;
  g.tokens = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, t, n), nullptr);
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, rows), nullptr);
  g.keep = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows), nullptr);
  // The core's blocks rotate every row by its own position: one position per row of every sequence.
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), nullptr);
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t, t), nullptr);
  g.rows = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, t, n), nullptr);
  g.last_row = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), nullptr);
  g.graph = graph_new(ctx, 16384, "canary_qwen prefill(batched)");
  if (g.graph == nullptr) return {};
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.tokens, rows));
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.audio);
  x = ggml_reshape_3d(ctx, x, Hd, t, n);
  const CausalLmHParams attn = canary_qwen_attn(hp);
  for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
    x = block_prefill_batched(ctx, g.graph, x, canary_qwen_layer(w.dec[static_cast<size_t>(il)]), attn, kv, il, t, n,
                              g.mask, g.positions, g.rows, true);
    if (x == nullptr) return {};
  }
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_row), Hd, n);
  g.logits = head(ctx, w, hp, last);  // [V, n]
  g.argmax = greedy_outputs(ctx, g.graph, g.logits, nullptr);
  return g;
}

DecodeStepInputs canary_qwen_build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                      const CanaryQwenHParams& hp, const KvCache& kv, int32_t n_kv,
                                                      int32_t n, bool flash) {
  if (ctx == nullptr || n_kv <= 0 || n <= 0 || !flash || !cache_ready(kv) || kv.n_seq != n || kv.capacity < n_kv) {
    log_printf(kLogError, "canary_qwen step(batched): invalid arg");
    return {};
  }
  const int64_t Hd = hp.hidden_size;
  DecodeStepInputs g;
  g.tokens = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  g.rows = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), nullptr);
  g.mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), nullptr);
  g.graph = graph_new(ctx, 8192, "canary_qwen step(batched)");
  if (g.graph == nullptr) return {};
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.token_embd, g.tokens), Hd, 1, n);
  const CausalLmHParams attn = canary_qwen_attn(hp);
  for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
    x = block_step_batched(ctx, g.graph, x, canary_qwen_layer(w.dec[static_cast<size_t>(il)]), attn, kv, il, n_kv, n,
                           g.mask, g.positions, g.rows, true);
    if (x == nullptr) return {};
  }
  g.next_tokens = greedy_outputs(ctx, g.graph, head(ctx, w, hp, ggml_reshape_2d(ctx, x, Hd, n)), nullptr);
  return g;
}

}  // namespace canary_qwen
}  // namespace transcribe
