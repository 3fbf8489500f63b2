// granite5_ctc's encoder graph (levels of sequence length, Shaw blocks, subsampling, self-conditioning), its
// host-side masks, greedy CTC and the result.
#include <algorithm>
#include <cmath>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite/granite_tensors.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "graph_tensors.h"

namespace transcribe {
namespace granite5_ctc {

namespace {

// b [H, L, B] -> the mean of frames 2k and 2k + 1, floor(L / 2) frames.
ggml_tensor* pool_pairs(ggml_context* ctx, ggml_tensor* b) {
  const int64_t h = b->ne[0], half = b->ne[1] / 2, batch = b->ne[2];
  ggml_tensor* even_len = ggml_cont(ctx, ggml_view_3d(ctx, b, h, 2 * half, batch, b->nb[1], b->nb[2], 0));
  ggml_tensor* pairs = ggml_reshape_3d(ctx, even_len, 2 * h, half, batch);
  ggml_tensor* even = ggml_view_3d(ctx, pairs, h, half, batch, pairs->nb[1], pairs->nb[2], 0);
  ggml_tensor* odd = ggml_view_3d(ctx, pairs, h, half, batch, pairs->nb[1], pairs->nb[2], h * pairs->nb[0]);
  return ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
}

}  // namespace

void granite5_ctc_name_dump(std::vector<std::pair<std::string, ggml_tensor*>>& dumps, const std::string& name,
                            ggml_tensor* t) {
  if (t == nullptr) return;
  ggml_set_name(t, name.c_str());
  dump_mark_output(t);
  dumps.emplace_back(name, t);
}

void build_granite5_ctc_encoder_graph(Granite5CtcEncoderGraph& g, ggml_context* ctx, const Granite5CtcWeights& w,
                                      const Granite5CtcHParams& hp, int32_t t_enc,
                                      const std::vector<int32_t>& lengths) {
  g = Granite5CtcEncoderGraph{};
  if (ctx == nullptr || t_enc < 1) return;
  const int32_t C = hp.context_size;
  const int64_t batch = lengths.size() >= 2 ? static_cast<int64_t>(lengths.size()) : 1;
  g.batch = static_cast<int32_t>(batch);
  bool ragged = false;
  for (int32_t len : lengths) ragged = ragged || (batch > 1 && len != t_enc);
  auto subsamples = [&](int32_t i) {
    return std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), i);
  };
  int32_t L = t_enc;
  std::vector<int32_t> work = batch > 1 ? lengths : std::vector<int32_t>{t_enc};
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    auto it = std::find_if(g.levels.begin(), g.levels.end(), [&](const Granite5CtcLevel& l) { return l.length == L; });
    if (it == g.levels.end()) {
      g.levels.push_back({L, (L + C - 1) / C});
      it = g.levels.end() - 1;
    }
    g.block_level.push_back(static_cast<size_t>(it - g.levels.begin()));
    if (subsamples(i)) {
      L /= 2;
      for (int32_t& len : work) len /= 2;
      if (L == 0) {
        log_printf(kLogError,
                   "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block %d "
                   "(T_enc=%d)",
                   i, t_enc);
        g.levels.clear();
        g.block_level.clear();
        g.too_short = true;
        return;
      }
    }
  }
  for (int32_t& len : work) len = std::min(len, L);
  g.mel_in = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_input_dim, t_enc, batch), "mel.in");
  granite5_ctc_name_dump(g.dumps, "mel.in", g.mel_in);
  g.pos_rows = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
  char name[64];
  for (size_t j = 0; j < g.levels.size(); ++j) {
    Granite5CtcLevel& lv = g.levels[j];
    std::snprintf(name, sizeof name, "enc.pad_mask.%zu", j);
    lv.pad_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, lv.n_blocks * batch), name);
    if (lv.length < lv.n_blocks * C) {
      std::snprintf(name, sizeof name, "enc.zero_pad.%zu", j);
      lv.zero_pad = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_hidden,
                                                   static_cast<int64_t>(lv.n_blocks) * C - lv.length, batch),
                                name);
    }
    if (ragged) {
      std::snprintf(name, sizeof name, "enc.frame_mask.%zu", j);
      lv.frame_mask = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, lv.length, batch), name);
    }
  }
  ggml_tensor* x = ggml_add(ctx, ggml_mul_mat(ctx, w.input_w, g.mel_in), w.input_b);
  if (!g.levels.empty() && g.levels[0].frame_mask != nullptr) x = ggml_mul(ctx, x, g.levels[0].frame_mask);
  granite5_ctc_name_dump(g.dumps, "enc.input_linear.out", x);
  const int32_t last_sub = hp.subsample_layers.empty() ? -1 : hp.subsample_layers.back();
  const int32_t I = hp.conv_expansion * hp.enc_hidden;
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    const GraniteConformerBlockWeights& b = w.blocks[static_cast<size_t>(i)];
    const Granite5CtcLevel& lv = g.levels[g.block_level[static_cast<size_t>(i)]];
    ggml_tensor* a = granite_feed_forward(ctx, x, b.ff1);
    ggml_tensor* attn = shaw_block_attn(ctx, a, lv.zero_pad, lv.pad_mask, shaw_weights(b), hp.enc_n_heads,
                                        hp.enc_head_dim, C, lv.n_blocks, lv.length, 1e-5f, g.pos_rows);
    if (attn == nullptr) {
      g.levels.clear();
      return;
    }
    ggml_tensor* r = ggml_add(ctx, a, attn);
    const bool sub = subsamples(i);
    ggml_tensor* conv = granite5_ctc_conv_module(ctx, r, b, hp.conv_kernel_size, I, sub ? 2 : 1, lv.frame_mask);
    if (sub) {
      r = pool_pairs(ctx, r);
      if (conv->ne[1] > r->ne[1])
        conv = ggml_cont(ctx, ggml_view_3d(ctx, conv, conv->ne[0], r->ne[1], conv->ne[2], conv->nb[1], conv->nb[2], 0));
    }
    ggml_tensor* c = ggml_add(ctx, r, conv);
    ggml_tensor* d = granite_feed_forward(ctx, c, b.ff2);
    x = layer_norm(ctx, d, b.post_norm_w, b.post_norm_b);
    if (i <= last_sub + 1) {
      const std::string p = "enc.block." + std::to_string(i);
      granite5_ctc_name_dump(g.dumps, p + ".post_ff1", a);
      granite5_ctc_name_dump(g.dumps, p + ".post_attn", r);
      granite5_ctc_name_dump(g.dumps, p + ".post_conv", c);
      granite5_ctc_name_dump(g.dumps, p + ".post_ff2", d);
    }
    granite5_ctc_name_dump(g.dumps, "enc.block." + std::to_string(i) + ".out", x);
    if (i + 1 == hp.self_cond_layer) {
      ggml_tensor* mid = ggml_add(ctx, ggml_mul_mat(ctx, w.ctc_w, x), w.ctc_b);
      granite5_ctc_name_dump(g.dumps, "enc.ctc.mid_logits", mid);
      ggml_tensor* inj = ggml_add(ctx, ggml_mul_mat(ctx, w.bypass_w, ggml_soft_max(ctx, mid)), w.bypass_b);
      granite5_ctc_name_dump(g.dumps, "enc.ctc.mid_injection", inj);
      x = ggml_add(ctx, x, inj);
    }
  }
  ggml_set_output(x);
  granite5_ctc_name_dump(g.dumps, "enc.out", x);
  g.enc_out = x;
  ggml_tensor* logits = ggml_add(ctx, ggml_mul_mat(ctx, w.ctc_w, x), w.ctc_b);
  ggml_set_output(logits);
  granite5_ctc_name_dump(g.dumps, "enc.ctc_logits", logits);
  g.ctc_logits = logits;
  g.graph = graph_of(ctx, kGraphNodes, "granite5_ctc encoder", {logits, x});
  if (g.graph == nullptr) return;
  g.frames = L;
  g.out_lengths = work;
}

std::vector<float> build_frame_mask(int32_t L, const std::vector<int32_t>& lengths) {
  const size_t batch = lengths.empty() ? 1 : lengths.size();
  std::vector<float> mask(batch * static_cast<size_t>(std::max(L, 0)), 0.0f);
  for (size_t u = 0; u < batch; ++u) {
    const int32_t valid = lengths.empty() ? L : std::min(L, lengths[u]);
    for (int32_t t = 0; t < valid; ++t) mask[u * static_cast<size_t>(L) + static_cast<size_t>(t)] = 1.0f;
  }
  return mask;
}

std::vector<float> build_chunk_pad_mask(int32_t C, int32_t L, const std::vector<int32_t>& lengths) {
  if (C < 1 || L < 1) return {};
  const size_t batch = lengths.empty() ? 1 : lengths.size();
  const int32_t nc = (L + C - 1) / C;
  const size_t c = static_cast<size_t>(C);
  std::vector<float> mask(batch * static_cast<size_t>(nc) * c * c, 0.0f);
  for (size_t u = 0; u < batch; ++u) {
    const int32_t valid = lengths.empty() ? L : std::min(L, lengths[u]);
    for (int32_t j = 0; j < nc; ++j) {
      const int32_t e = std::min(std::max(valid - C * j, 0), C);
      for (int32_t k = 0; k < C; ++k)
        for (int32_t l = e; l < C; ++l)
          mask[((u * static_cast<size_t>(nc) + static_cast<size_t>(j)) * c + static_cast<size_t>(k)) * c +
               static_cast<size_t>(l)] = kMaskedScore;
    }
  }
  return mask;
}

void granite5_ctc_greedy_frames(const float* logits, int32_t first, int32_t count, int32_t V, int32_t blank_id,
                                int32_t& prev, std::vector<CtcHit>& hits) {
  if (logits == nullptr || V <= 0) return;
  for (int32_t f = 0; f < count; ++f) {
    const float* row = logits + static_cast<size_t>(f) * static_cast<size_t>(V);
    const int32_t id = argmax_f32(row, V);
    if (id != prev && id != blank_id) {
      double sum = 0.0;
      for (int32_t k = 0; k < V; ++k) sum += std::exp(static_cast<double>(row[k]) - static_cast<double>(row[id]));
      hits.push_back({id, static_cast<float>(1.0 / sum), first + f});
    }
    prev = id;
  }
}

void granite5_ctc_greedy_decode(const float* logits, int32_t frames, int32_t V, int32_t blank_id,
                                std::vector<CtcHit>& hits) {
  hits.clear();
  int32_t prev = -1;
  granite5_ctc_greedy_frames(logits, 0, frames, V, blank_id, prev, hits);
}

void collapse_whitespace(std::string& text) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char ch : text) {
    if (blank(ch)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(ch);
  }
  text = std::move(out);
}

void store_granite5_ctc_result(transcribe_session* s, const Tokenizer& tok, const std::vector<CtcHit>& hits,
                               int64_t duration_ms) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  std::vector<int32_t> ids;
  for (const CtcHit& h : hits) {
    s->tokens.push_back({h.id, tokenizer_decode(tok, &h.id, 1), h.p, 0, 0, 0, -1});
    ids.push_back(h.id);
  }
  s->has_result = true;
  if (ids.empty()) return;
  s->raw_text = tokenizer_decode(tok, ids.data(), static_cast<int64_t>(ids.size()));
  s->text = s->raw_text;
  collapse_whitespace(s->text);
  SegmentEntry seg;
  seg.text = s->text;
  seg.start_ms = 0;
  seg.end_ms = std::max<int64_t>(duration_ms, 0);
  seg.n_tokens = static_cast<int32_t>(ids.size());
  s->segments.push_back(std::move(seg));
}

}  // namespace granite5_ctc
}  // namespace transcribe
