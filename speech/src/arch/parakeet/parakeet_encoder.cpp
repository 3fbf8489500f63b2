// The offline encoder graph (full, local-window and chunked attention), the voice-activity head graph, and
// the host fillers of their inputs. Builders compute nothing; the caller allocates, fills and computes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "causal_lm.h"
#include "core.h"
#include "cpu_stream_product.h"
#include "dump.h"
#include "ggml-cpu.h"
#include "graph_tensors.h"
#include "parakeet.h"
#include "parakeet_cache_stream.h"

namespace transcribe {
namespace parakeet {

namespace {

bool has_name(const char* haystack, const char* needle) {
  return haystack != nullptr && std::strstr(haystack, needle) != nullptr;
}

PreEncodeOptions conv_options(const Hparams& hp, const char* device, bool vad) {
  PreEncodeOptions o;
  o.b[0] = conv_direct_pw_enabled(device) ? 1 : 0;
  o.b[1] = 1;
  o.b[2] = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  o.b[3] = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                           !(has_name(device, "Metal") || has_name(device, "metal")))
               ? 1
               : 0;
  o.b[4] = (!vad && hp.att_context_style == kStyleChunkedLimited) ? 1 : 0;
  o.b[5] = (hp.length_masking_on && !hp.length_masking_transformers) ? 1 : 0;
  o.b[6] = hp.length_masking_on ? 1 : 0;
  o.cpu_kernels = device != nullptr && std::strcmp(device, "CPU") == 0;
  return o;
}

struct Block0Taps {
  EncoderGraph* g;
};

void block0_tap(void* user, const char* name, ggml_tensor* t) {
  auto* g = static_cast<Block0Taps*>(user)->g;
  struct Slot {
    const char* name;
    ggml_tensor* EncoderGraph::*field;
  };
  static const Slot kSlots[] = {{"after_ff1", &EncoderGraph::block0_after_ff1},
                                {"after_attn", &EncoderGraph::block0_after_attn},
                                {"after_conv", &EncoderGraph::block0_after_conv},
                                {"after_ff2", &EncoderGraph::block0_after_ff2},
                                {"out", &EncoderGraph::block0_out}};
  for (const Slot& s : kSlots) {
    if (std::strcmp(s.name, name) != 0) continue;
    char label[64];
    std::snprintf(label, sizeof label, "enc.block.0.%s", name);
    ggml_set_name(t, label);
    g->*s.field = t;
    dump_mark_output(t);
    return;
  }
}

// x = x + W3 relu(W0 (x * mask) + b0) + b3 for every layer-0 kernel.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const Weights& w, const Hparams& hp,
                                    ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!hp.speaker_kernel) return x;
  auto ff = [&](ggml_tensor* in, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3) {
    ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32prec(ctx, w0, in), b0));
    return ggml_add(ctx, mul_mat_f32prec(ctx, w3, h), b3);
  };
  for (const SpeakerKernel& k : w.speaker_kernels) {
    if (k.layer != 0) continue;
    if (spk_mask == nullptr) {
      x = ggml_add(ctx, x, ff(x, k.w0, k.b0, k.w3, k.b3));
      if (k.has_bg) {
        // The background kernel applied to an all-zero input: a constant per frame.
        ggml_tensor* h = ggml_relu(ctx, k.bg_b0);
        ggml_tensor* c = ggml_add(ctx, mul_mat_f32prec(ctx, k.bg_w3, h), k.bg_b3);
        x = ggml_add(ctx, x, c);
      }
    } else {
      x = ggml_add(ctx, x, ff(ggml_mul(ctx, x, spk_mask), k.w0, k.b0, k.w3, k.b3));
      if (k.has_bg && bg_mask != nullptr) {
        x = ggml_add(ctx, x, ff(ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
      }
    }
  }
  return x;
}

// The last steps of the batch and the stream encoder graphs: the final output named and dumped and, with
// prompts on, the prompt head over it, fed one one-hot prompt per frame; the graph's output is the last of these.
// false when the prompt input cannot be made.
bool encoder_outputs(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x, int64_t t, int64_t b,
                     const char* label, EncoderGraph& g) {
  g.final = x;
  ggml_set_name(g.final, "enc.final");
  dump_mark_output(g.final);
  if (hp.prompt_enabled) {
    ggml_set_output(g.final);
    g.prompt_one_hot_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, t, b, 1);
    if (g.prompt_one_hot_in == nullptr) {
      log_printf(kLogError, "%s: failed to allocate prompt.one_hot.in tensor", label);
      return false;
    }
    graph_input(g.prompt_one_hot_in, "prompt.one_hot.in");
    ggml_tensor* y = ggml_concat(ctx, g.final, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, t, b), 0);
    y = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32prec(ctx, w.prompt_w0, y), w.prompt_b0));
    y = ggml_add(ctx, mul_mat_f32prec(ctx, w.prompt_w2, y), w.prompt_b2);
    ggml_set_name(y, "enc.prompted");
    g.prompted = y;
    dump_mark_output(y);
  }
  g.output = g.prompted != nullptr ? g.prompted : g.final;
  ggml_set_output(g.output);
  return true;
}

}  // namespace

PosProjections::~PosProjections() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
}

std::shared_ptr<const PosProjections> PosProjectionCache::find(int64_t frames, ggml_type q8_widen) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ == nullptr || held_->frames < frames || held_->q8_widen != q8_widen) return nullptr;
  return held_;
}

void PosProjectionCache::keep(std::shared_ptr<const PosProjections> p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (p == nullptr) return;
  if (held_ != nullptr && held_->q8_widen == p->q8_widen && held_->frames >= p->frames) return;
  held_ = std::move(p);
}

int64_t PosProjectionCache::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_ != nullptr ? held_->frames : 0;
}

bool PosProjectionCache::fits(int64_t frames, int64_t layers, int64_t d) {
  return frames >= 1 && layers >= 1 && d >= 1 &&
         static_cast<double>(layers) * static_cast<double>(d) * static_cast<double>(2 * frames - 1) * sizeof(float) <=
             static_cast<double>(kPosCacheBytes);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 int32_t kv_type, const char* device_name, const int32_t* window, int32_t batch,
                                 bool want_pad_masks, bool speaker, int32_t kept_frames, int32_t pre_encoded_frames,
                                 int32_t attention_pass_frames, int32_t band_max_frames,
                                 PosProjectionCache* pos_cache) {
  EncoderGraph g;
  // 1.
  const PreEncodeOptions opts = conv_options(hp, device_name, false);
  const int64_t b = batch < 1 ? 1 : batch;
  const bool pad_masks = want_pad_masks && (b > 1 || hp.length_masking_on);
  // 2.
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(kLogError, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return {};
  }
  if (hp.subsampling_factor != 8) {
    log_printf(kLogError, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return {};
  }
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    log_printf(kLogError, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
               hp.subsampling_factor);
    return {};
  }
  ggml_tensor* x = nullptr;
  if (pre_encoded_frames > 0) {
    x = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.d_model, pre_encoded_frames, b), "enc.pre_encoded.in");
    g.pre_encoded_in = x;
  } else {
    // 3.
    g.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, b), "mel.in");
    if (g.mel_in == nullptr) {
      log_printf(kLogError, "parakeet encoder: failed to allocate mel_in tensor");
      return {};
    }
    dump_mark_output(g.mel_in);
    // 4.
    x = conformer_pre_encode(ctx, w.pre, g.mel_in, opts, "enc.pre_encode", kFamily,
                             pad_masks ? &g.pre_encode_masks : nullptr);
  }
  if (x == nullptr) return {};
  g.pre_encoded = x;
  dump_mark_output(x);
  // 5.
  if (hp.xscaling) {
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    ggml_set_name(x, "enc.pre_encode.xscaled");
  }
  int64_t t = x->ne[1];
  // 6.
  if (speaker && b == 1 && kept_frames > 0) {
    g.mt_keep_in = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kept_frames), "mt_keep.in");
    x = ggml_get_rows(ctx, x, g.mt_keep_in);
    ggml_set_name(x, "enc.pre_encode.mt_gathered");
    t = kept_frames;
  }
  // 7.
  if (hp.speaker_kernel) {
    if (speaker && b == 1) {
      g.spk_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t), "spk_mask.in");
      g.bg_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t), "bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w, hp, g.spk_mask_in, g.bg_mask_in);
    ggml_set_name(x, "enc.pre_encode.spk_injected");
  }
  // 8. Attention geometry.
  const int32_t l = hp.att_context_left;
  const int32_t r = hp.att_context_right;
  const bool chunked = hp.att_context_style == kStyleChunkedLimited ||
                       (hp.att_context_style == kStyleChunkedLimitedWithRc && window != nullptr);
  bool local = false;
  int64_t block = 0, left_frames = 0, span = 0;
  if (chunked) {
    if (hp.att_context_style == kStyleChunkedLimited && l >= 0 && r >= 0) {
      block = r + 1;
      left_frames = l / block * block;
      span = block + left_frames;
    }
    if (!(block > 0 && t > span * 12)) block = left_frames = span = 0;
  } else if (l >= 0 && r >= 0) {
    if (std::min(l, r) >= t - 1) {
      g.full_attention = 1;
    } else {
      local = true;
      if (r <= l) {
        left_frames = l;
        int64_t b0 = 16;
        const int64_t need = static_cast<int64_t>(l) + r + 1;
        if (need > 128) {
          while (true) {
            const int64_t before = b0;
            b0 *= 2;
            if (before * 16 >= need || before >= 256) break;
          }
        }
        block = b0;
        span = l + r + b0;
      }
      if (!(block > 0 && t > span)) block = left_frames = span = 0;
    }
  }
  bool flash = true, flash_copy = true;
  causal_lm_flash_enabled(flash, flash_copy);
  const bool banded = local && flash && !pad_masks && t <= band_max_frames;
  if (banded) block = left_frames = span = 0;
  g.chunked = chunked;
  g.block_size = static_cast<int32_t>(block);
  g.left_frames = static_cast<int32_t>(left_frames);
  g.span = static_cast<int32_t>(span);
  const bool blocked = block > 0;
  int64_t positions;
  if (blocked) {
    positions = block + span - 1;
  } else if (local) {
    positions = static_cast<int64_t>(l) + r + 1;
  } else {
    positions = 2 * t - 1;
  }
  // 9. Whole-clip attention of one clip on the CPU reads the projections a cache holds, or fills it.
  const auto n_blocks = static_cast<int64_t>(w.blocks.size());
  const bool whole_clip = !blocked && !local && !chunked && positions == 2 * t - 1;
  ggml_type q8_widen = GGML_TYPE_COUNT;
  if (opts.cpu_kernels && !w.blocks.empty()) {
    q8_widen = q8_widen_type("CPU", w.blocks[0].ff1_linear1_w->type, t * b, true);
  }
  if (pos_cache != nullptr && opts.cpu_kernels && b == 1 && whole_clip &&
      PosProjectionCache::fits(t, n_blocks, hp.d_model)) {
    g.pos_read = pos_cache->find(t, q8_widen);
    if (g.pos_read == nullptr) {
      auto fill = std::make_shared<PosProjections>();
      ggml_init_params ip{};
      ip.mem_size = static_cast<size_t>(n_blocks + 1) * ggml_tensor_overhead();
      ip.no_alloc = true;
      fill->ctx = ggml_init(ip);
      for (int64_t il = 0; fill->ctx != nullptr && il < n_blocks; ++il)
        fill->layers.push_back(ggml_new_tensor_2d(fill->ctx, GGML_TYPE_F32, hp.d_model, positions));
      fill->buffer = fill->ctx != nullptr
                         ? ggml_backend_alloc_ctx_tensors_from_buft(fill->ctx, ggml_backend_cpu_buffer_type())
                         : nullptr;
      fill->frames = t;
      fill->q8_widen = q8_widen;
      // Without room for it the run goes on without the cache.
      if (fill->buffer != nullptr) g.pos_fill = std::move(fill);
    }
  }
  if (g.pos_read == nullptr) {
    g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, positions), "pos_emb.in");
  }
  // 10.
  if (chunked && blocked) {
    g.chunked_mask_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, span, block, 1, (t + block - 1) / block * b),
                                    "attn.chunked_mask.in");
  } else if (chunked) {
    g.chunked_mask_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, t, 1, 1), "attn.chunked_mask.in");
  } else if (local && blocked) {
    g.chunked_mask_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, span, block, 1, (t + block - 1) / block * b),
                                    "attn.chunked_mask.in");
  } else if (banded) {
    g.band_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t), "attn.band_mask.in");
  }
  // 11.
  if (window != nullptr && window[3] >= 0 && window[3] < t) {
    g.conv_pad_mask_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, 1), "conv.pad_mask.in");
  }
  // 12.
  if (pad_masks) {
    if (!blocked) {
      g.attn_pad_mask_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, b), "attn.pad_mask.in");
    }
    g.conv_pad_mask_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, b, 1), "conv.pad_mask.batch.in");
  }
  // 13.
  ConformerLayerContext lc;
  lc.d_model = hp.d_model;
  lc.n_heads = hp.n_heads;
  lc.conv_kernel = hp.conv_kernel;
  lc.kv_cast_type = kv_type;
  lc.flash_attn = flash;
  lc.att_context_left = g.full_attention ? -1 : l;
  lc.att_context_right = g.full_attention ? -1 : r;
  lc.att_style = chunked ? 1 : 0;
  lc.chunk_size = static_cast<int32_t>(block);
  lc.window_left_pad = static_cast<int32_t>(left_frames);
  lc.window_width = static_cast<int32_t>(span);
  if (blocked && attention_pass_frames > 0) {
    const int64_t n_blocks = (t + block - 1) / block;
    const int64_t per_sequence = std::max<int64_t>(1, kAttentionMaxPasses / b);
    lc.chunk_group = static_cast<int32_t>(
        std::max((attention_pass_frames + block - 1) / block, (n_blocks + per_sequence - 1) / per_sequence));
  }
  if (!blocked && !local && !chunked && attention_pass_frames > 0) {
    // Whole-clip attention takes its queries in passes too, as many as local attention at most.
    lc.att_pass_rows = static_cast<int32_t>(
        std::max<int64_t>(attention_pass_frames, (t + kAttentionMaxPasses - 1) / kAttentionMaxPasses));
  }
  lc.att_mask = g.chunked_mask_in;
  lc.att_band = g.band_mask_in;
  lc.att_score_bias = g.attn_pad_mask_in;
  lc.cpu_kernels = opts.cpu_kernels;
  lc.pw_as_matmul = opts.b[0] != 0;
  // The offline path multiplies by F32 kernels on the CPU (the F16 product would round the frames to
  // F16); the cache-aware stream keeps the file's F16 kernels, whose products read half the bytes.
  lc.pw_widen = opts.cpu_kernels;
  lc.own_products = opts.cpu_kernels;
  if (lc.own_products && g.pos_emb_in != nullptr) lc.pos_emb_half = ggml_cast(ctx, g.pos_emb_in, GGML_TYPE_F16);
  lc.q8_widen = q8_widen;
  lc.dw_direct = opts.b[2] != 0;
  lc.conv_context_left = hp.conv_context_left;
  lc.conv_context_right = hp.conv_context_right;
  lc.conv_pad_mask = g.conv_pad_mask_in;
  lc.conv_norm_type = hp.conv_norm_layer;
  lc.name_prefix = "enc.blocks";
  // 14.
  const int32_t n = static_cast<int32_t>(w.blocks.size());
  g.mid_layer = n / 2;
  g.last_layer = n - 1;
  Block0Taps taps{&g};
  const ConformerTap tap{&block0_tap, &taps};
  for (int32_t il = 0; il < n; ++il) {
    lc.layer = il;
    const auto at = static_cast<size_t>(il);
    if (g.pos_read != nullptr) {
      // Offsets +(t - 1) .. -(t - 1) of the held table, whose offset 0 is `frames - 1` rows in.
      ggml_tensor* held = g.pos_read->layers[at];
      lc.pos_proj = ggml_view_2d(ctx, held, hp.d_model, positions, held->nb[1],
                                 static_cast<size_t>(g.pos_read->frames - t) * held->nb[1]);
    }
    lc.pos_proj_keep = g.pos_fill != nullptr ? g.pos_fill->layers[at] : nullptr;
    const ConformerLayerWeights view = block_weights_view(ctx, w.blocks[at]);
    x = conformer_block(ctx, x, g.pos_emb_in, view, lc, il == 0 ? &tap : nullptr);
    if (x == nullptr) return {};
    g.layer_outputs.push_back(x);
    if (il >= 1 && il == n / 2) {
      g.mid_layer_out = x;
      dump_mark_output(x);
    }
    if (il >= 1 && il == n - 1) {
      g.last_layer_out = x;
      dump_mark_output(x);
    }
  }
  // 15.-17.
  if (!encoder_outputs(ctx, w, hp, x, t, b, "parakeet encoder", g)) return {};
  g.graph = graph_new(ctx, kEncoderGraphNodes, "parakeet encoder");
  if (g.graph == nullptr) return {};
  ggml_build_forward_expand(g.graph, g.output);
  if (g.prompted != nullptr) ggml_build_forward_expand(g.graph, g.final);
  if (g.pos_fill != nullptr) {
    // A block whose projection is not a kernel of our own (its values could depend on the frame count) wrote
    // nothing to keep. The blocks that did still write and read theirs there, so the graph holds them while it
    // runs; they are not kept.
    size_t written = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
      const ggml_tensor* node = ggml_graph_node(g.graph, i);
      if (node->op == GGML_OP_CPY && node->view_src != nullptr && node->view_src->buffer == g.pos_fill->buffer)
        ++written;
    }
    if (written != g.pos_fill->layers.size()) g.pos_read = std::move(g.pos_fill);
  }
  return g;
}

PreEncodeGraph build_pre_encode_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                      const char* device_name) {
  PreEncodeGraph g;
  if (ctx == nullptr || n_mel_frames < 1) return {};
  g.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1), "mel.in");
  g.output = conformer_pre_encode(ctx, w.pre, g.mel_in, conv_options(hp, device_name, false), "enc.pre_encode", kFamily,
                                  nullptr);
  if (g.output == nullptr) return {};
  if (!ggml_is_contiguous(g.output)) g.output = ggml_cont(ctx, g.output);
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) return {};
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        int32_t n_mel_chunk_frames, int32_t drop_extra, StreamCaches& io,
                                        int32_t kv_type, const char* device_name, bool speaker_masks) {
  EncoderGraph g;
  // 1.
  PreEncodeOptions opts = conv_options(hp, device_name, false);
  opts.b[5] = 0;
  opts.b[6] = 0;
  if (ctx == nullptr || n_mel_chunk_frames < 1) {
    log_printf(kLogError, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
               static_cast<void*>(ctx), n_mel_chunk_frames);
    return {};
  }
  if (hp.subsampling_factor != 8) {
    log_printf(kLogError, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return {};
  }
  if (hp.att_context_style != kStyleChunkedLimited) {
    log_printf(kLogError, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return {};
  }
  const size_t n = w.blocks.size();
  const bool kv = !dump_enabled() && n > 0 && io.k_in.size() == n && io.v_in.size() == n && io.k_out.size() == n &&
                  io.v_out.size() == n;
  const size_t channels = kv ? n : io.channel_in.size();
  if (io.time_in.size() != n || io.time_out.size() != n || channels != n || (!kv && io.channel_out.size() != n)) {
    log_printf(kLogError,
               "parakeet streaming encoder: cache vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
               static_cast<int>(n), io.channel_in.size(), io.time_in.size());
    return {};
  }
  // 2.
  g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_chunk_frames, hp.num_mels), "stream.mel.in");
  if (g.mel_in == nullptr) return {};
  dump_mark_output(g.mel_in);
  ggml_tensor* x =
      conformer_pre_encode(ctx, w.pre, g.mel_in, opts, "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return {};
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  // 3.
  if (drop_extra > 0) {
    if (drop_extra >= x->ne[1]) {
      log_printf(kLogError, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                 static_cast<long long>(x->ne[1]));
      return {};
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->ne[2], x->nb[1], x->nb[2],
                                    static_cast<size_t>(drop_extra) * x->nb[1]));
  }
  g.pre_encoded = x;
  dump_mark_output(x);
  const int64_t t = x->ne[1];
  // 4.
  if (hp.speaker_kernel) {
    if (speaker_masks) {
      g.spk_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t), "stream.spk_mask.in");
      g.bg_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t), "stream.bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w, hp, g.spk_mask_in, g.bg_mask_in);
  }
  // 5.
  const int64_t kc = io.t_cache;
  const int64_t positions = kc + 2 * t - 1;
  const bool memo = io.pos_len == positions && io.pos_proj.size() == n && n > 0;
  if (!memo) {
    g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, positions), "stream.pos_emb.in");
  }
  // 6.
  g.chunked_mask_in =
      graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kc + t, t, 1, 1), "stream.attn.chunked_mask.in");
  g.graph = graph_new(ctx, kEncoderGraphNodes, "parakeet encoder");
  if (g.graph == nullptr) return {};
  // 7.
  ConformerLayerContext lc;
  lc.d_model = hp.d_model;
  lc.n_heads = hp.n_heads;
  lc.conv_kernel = hp.conv_kernel;
  lc.kv_cast_type = kv_type;
  bool flash = true, flash_copy = true;
  causal_lm_flash_enabled(flash, flash_copy);
  lc.flash_attn = flash;
  lc.att_context_left = -1;
  lc.att_context_right = -1;
  lc.att_style = 1;
  lc.att_mask = g.chunked_mask_in;
  lc.cpu_kernels = opts.cpu_kernels;
  // A steady chunk's products are of one frame: the CPU takes the stream's own kernels for them.
  if (opts.cpu_kernels) lc.frame_product = stream_frame_product;
  lc.pw_as_matmul = opts.b[0] != 0;
  lc.dw_direct = opts.b[2] != 0;
  lc.conv_context_left = hp.conv_context_left;
  lc.conv_context_right = hp.conv_context_right;
  lc.conv_norm_type = hp.conv_norm_layer;
  lc.graph = g.graph;
  const bool widened_depthwise = io.depthwise.size() == n && lc.dw_direct && hp.conv_context_left > 0 &&
                                 hp.conv_context_right >= 0 && hp.conv_context_left != hp.conv_context_right;
  // 8. The chunk writes the next caches into the other buffers, so the ones it reads stay as they were.
  for (size_t il = 0; il < n; ++il) {
    lc.layer = static_cast<int32_t>(il);
    lc.att_cache = kv ? nullptr : io.channel_in[il];
    lc.att_cache_out = kv ? nullptr : io.channel_out[il];
    lc.kv_keys = kv ? io.k_in[il] : nullptr;
    lc.kv_values_t = kv ? io.v_in[il] : nullptr;
    lc.kv_keys_next = kv ? io.k_out[il] : nullptr;
    lc.kv_values_t_next = kv ? io.v_out[il] : nullptr;
    lc.kv_len = static_cast<int32_t>(kc);
    lc.conv_cache = io.time_in[il];
    lc.conv_cache_out = io.time_out[il];
    lc.pos_proj = memo ? io.pos_proj[il] : nullptr;
    ConformerLayerWeights view = block_weights_view(ctx, w.blocks[il]);
    // The direct depthwise convolution over the cached frames and the new ones reads the kernel with the
    // channels innermost: given so, it is not widened and transposed per chunk.
    if (widened_depthwise && io.depthwise[il]->ne[1] == view.conv_depthwise.w->ne[0] &&
        io.depthwise[il]->ne[0] == view.conv_depthwise.w->ne[1]) {
      view.conv_depthwise.w = ggml_transpose(ctx, io.depthwise[il]);
    }
    x = conformer_block(ctx, x, g.pos_emb_in, view, lc, nullptr);
    if (x == nullptr) return {};
    g.layer_outputs.push_back(x);
  }
  g.mid_layer = static_cast<int32_t>(n / 2);
  g.last_layer = static_cast<int32_t>(n) - 1;
  // 9.
  if (!encoder_outputs(ctx, w, hp, x, t, 1, "parakeet streaming encoder", g)) return {};
  ggml_build_forward_expand(g.graph, g.output);
  if (g.prompted != nullptr) ggml_build_forward_expand(g.graph, g.final);
  return g;
}

void stream_fill_attention_mask(std::vector<float>& out, int64_t q, int64_t k, int64_t t_cache, int64_t channel_len,
                                int32_t left, int32_t right) {
  out.assign(static_cast<size_t>(q * k), -std::numeric_limits<float>::infinity());
  const int64_t c = static_cast<int64_t>(right) + 1;
  const int64_t left_chunks = c > 0 ? left / c : 0;
  for (int64_t r = 0; r < q; ++r) {
    const int64_t i = k - q + r;
    int64_t lo = t_cache - channel_len;
    int64_t hi = k;
    if (c > 0) {
      lo = std::max<int64_t>(lo, std::max<int64_t>(i / c - left_chunks, 0) * c);
      hi = std::min<int64_t>(hi, (i - i % c) + c);
    }
    for (int64_t j = std::max<int64_t>(lo, 0); j < hi; ++j) out[static_cast<size_t>(r * k + j)] = 0.0f;
  }
}

VadGraph build_vad_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                         const char* device_name) {
  VadGraph v;
  if (ctx == nullptr || n_mel_frames < 1 || !hp.vad_head || w.vad_proj_w == nullptr) {
    log_printf(kLogError, "parakeet vad: invalid arg (no vad head or empty mel)");
    return {};
  }
  const PreEncodeOptions opts = conv_options(hp, device_name, true);
  v.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1), "vad.mel.in");
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre, v.mel_in, opts, "vad.pre_encode", "parakeet vad",
                                        hp.length_masking_on ? &v.pre_encode_masks : nullptr);
  if (x == nullptr) return {};
  v.pre_encoded = x;
  const int64_t hv = hp.vad_hidden;
  ggml_tensor* pw = ggml_reshape_2d(ctx, w.vad_proj_w, hp.d_model, hv);
  ggml_tensor* proj = ggml_silu(ctx, ggml_add(ctx, mul_mat_f32prec(ctx, pw, x), w.vad_proj_b));  // [Hv, T']
  v.proj = tensor_set_name(proj, "vad.proj");
  ggml_tensor* tm = ggml_cont(ctx, ggml_transpose(ctx, proj));                            // [T', Hv]
  ggml_tensor* c = conv1d_im2col(ctx, w.vad_ctx_w, tm, 1, hp.vad_context_kernel / 2, 1);  // [Hv, T']
  c = ggml_silu(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, c, hv, c->ne[1]), w.vad_ctx_b));
  v.ctx = tensor_set_name(c, "vad.ctx");
  ggml_tensor* ow = ggml_reshape_2d(ctx, w.vad_out_w, hv, 1);
  ggml_tensor* p = ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_f32prec(ctx, ow, c), w.vad_out_b));  // [1, T']
  v.prob = tensor_set_name(p, "vad.prob");
  ggml_set_output(p);
  v.graph = graph_new(ctx, kVadGraphNodes, "parakeet vad");
  if (v.graph == nullptr) return {};
  ggml_build_forward_expand(v.graph, p);
  dump_mark_output(v.pre_encoded);
  dump_mark_output(v.proj);
  dump_mark_output(v.ctx);
  return v;
}

// ---------------------------------------------------------------------------------------------------
// Debug dumps

void dump_encoder_inputs(const EncoderGraph& g) {
  if (!dump_enabled()) return;
  if (g.mel_in != nullptr) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (g.pos_emb_in != nullptr) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  if (g.chunked_mask_in != nullptr)
    dump_tensor("enc.attn.chunked_mask", g.chunked_mask_in, "encoder.attn.chunked_mask");
  if (g.band_mask_in != nullptr) dump_tensor("enc.attn.band_mask", g.band_mask_in, "encoder.attn.band_mask");
}

void dump_encoder_taps(const EncoderGraph& g, bool length_masked) {
  if (!dump_enabled()) return;
  dump_tensor("enc.pre_encode.out", g.pre_encoded, "encoder.pre_encode");
  const struct {
    const char* name;
    ggml_tensor* t;
    const char* stage;
  } block0[] = {{"enc.block.0.ff1", g.block0_after_ff1, "encoder.block0.ff1"},
                {"enc.block.0.attn", g.block0_after_attn, "encoder.block0.attn"},
                {"enc.block.0.conv", g.block0_after_conv, "encoder.block0.conv"},
                {"enc.block.0.ff2", g.block0_after_ff2, "encoder.block0.ff2"},
                {"enc.block.0.out", g.block0_out, "encoder.block0.out"}};
  for (const auto& tap : block0) {
    if (tap.t != nullptr) dump_tensor(tap.name, tap.t, tap.stage);
  }
  char name[48];
  if (g.mid_layer_out != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_layer);
    dump_tensor(name, g.mid_layer_out, "encoder.block.mid.out");
  }
  if (g.last_layer_out != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_layer);
    dump_tensor(name, g.last_layer_out, "encoder.block.last.out");
  }
  if (dump_bisect_enabled()) {
    for (size_t il = 0; il < g.layer_outputs.size(); ++il) {
      std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
      dump_tensor(name, g.layer_outputs[il], "encoder.block.bisect");
    }
  }
  for (const auto& [tap_name, t] : g.named_taps) dump_tensor(tap_name.c_str(), t, "encoder.block.subblock");
  if (!length_masked) dump_tensor("enc.final", g.final, "encoder.final");
  if (g.prompted != nullptr) dump_tensor("enc.prompted", g.prompted, "encoder.prompted");
}

// ---------------------------------------------------------------------------------------------------
// Input fillers

StageLengths subsampled_lengths(const Hparams& hp, int64_t n_samples, int32_t n_mel_frames) {
  StageLengths s{};
  int64_t len = n_mel_frames;
  if (hp.length_masking_on && hp.hop_length > 0) len = n_samples / hp.hop_length;
  s.l[0] = static_cast<int32_t>(len);
  for (int k = 1; k < 4; ++k) {
    len = hp.att_context_style == kStyleChunkedLimited ? len / 2 + 1 : (len - 1) / 2 + 1;
    s.l[k] = static_cast<int32_t>(len);
  }
  return s;
}

void fill_pos_emb(const EncoderGraph& g, const Hparams& hp, int64_t positions, std::vector<float>& out) {
  const int64_t d = hp.d_model;
  double centre;
  if (g.block_size > 0) {
    centre = g.left_frames + g.block_size - 1;
  } else if (!g.full_attention && hp.att_context_style != kStyleChunkedLimited && hp.att_context_left >= 0 &&
             hp.att_context_right >= 0) {
    centre = hp.att_context_left;
  } else {
    centre = static_cast<double>((positions - 1) / 2);
  }
  pos_table(d, positions, centre, out);
}

void set_band_mask(const EncoderGraph& g, const Hparams& hp) {
  if (g.band_mask_in == nullptr) return;
  const int64_t t = g.band_mask_in->ne[0];
  std::vector<float> band(static_cast<size_t>(t * t), -std::numeric_limits<float>::infinity());
  for (int64_t i = 0; i < t; ++i) {
    const int64_t lo = std::max<int64_t>(0, i - hp.att_context_left);
    const int64_t hi = std::min<int64_t>(t - 1, i + hp.att_context_right);
    std::fill(band.begin() + i * t + lo, band.begin() + i * t + hi + 1, 0.0f);
  }
  ggml_backend_tensor_set(g.band_mask_in, band.data(), 0, band.size() * sizeof(float));
}

void fill_attention_mask(const EncoderGraph& g, const Hparams& hp, int32_t t_enc, int32_t batch,
                         const std::vector<int32_t>& valid, std::vector<float>& out) {
  if (g.chunked_mask_in == nullptr) {
    out.clear();
    return;
  }
  const float neg = -std::numeric_limits<float>::infinity();
  out.assign(static_cast<size_t>(ggml_nelements(g.chunked_mask_in)), neg);
  const int64_t lc = hp.att_context_left;
  const int64_t rc = hp.att_context_right;
  if (g.block_size > 0) {
    const int64_t o = g.block_size;
    const int64_t width = g.chunked_mask_in->ne[0];
    const int64_t n_blocks = (t_enc + o - 1) / o;
    for (int32_t u = 0; u < std::max(batch, 1); ++u) {
      const int64_t limit =
          std::max<int64_t>(1, u < static_cast<int32_t>(valid.size()) ? valid[static_cast<size_t>(u)] : t_enc);
      for (int64_t blk = 0; blk < n_blocks; ++blk) {
        for (int64_t j = 0; j < o; ++j) {
          float* row = out.data() + static_cast<size_t>(((u * n_blocks + blk) * o + j) * width);
          const int64_t q = blk * o + j;
          if (q >= t_enc) {
            row[0] = 0.0f;
            continue;
          }
          bool sees = false;
          if (hp.att_context_style == kStyleChunkedLimited) {
            const int64_t left_chunks = lc / o;
            for (int64_t k = 0; k < width; ++k) {
              const int64_t key = (blk - left_chunks) * o + k;
              if (key >= 0 && key < limit) {
                row[k] = 0.0f;
                sees = true;
              }
            }
          } else {
            for (int64_t k = j; k <= j + lc + rc && k < width; ++k) {
              const int64_t key = blk * o + k - lc;
              if (key >= 0 && key < limit) {
                row[k] = 0.0f;
                sees = true;
              }
            }
          }
          // A padding frame past a shorter utterance's end may see no key; a softmax over nothing is NaN (and
          // an assertion in ggml's checked builds), so it sees one slot, as frames past the block do. Its
          // output is never read.
          if (!sees) row[0] = 0.0f;
        }
      }
    }
    return;
  }
  // Plain layout: a T x T matrix of chunks of `att_context_right` + 1 frames; a negative context sees all.
  for (int64_t i = 0; i < t_enc; ++i) {
    float* row = out.data() + static_cast<size_t>(i * t_enc);
    int64_t lo = 0, hi = t_enc - 1;
    if (lc >= 0 && rc >= 0) {
      const int64_t c = rc + 1;
      const int64_t left_chunks = lc / c;
      lo = std::max<int64_t>(i / c - left_chunks, 0) * c;
      hi = std::min<int64_t>((i / c + 1) * c - 1, t_enc - 1);
    }
    for (int64_t k = lo; k <= hi; ++k) row[k] = 0.0f;
  }
}

}  // namespace parakeet
}  // namespace transcribe
