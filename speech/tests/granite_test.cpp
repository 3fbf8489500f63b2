// granite_speech's hyper-parameters and their refusals, the weight binder, the stacked mel frames, and the
// encoder and Q-Former projector graphs against plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "arch/granite/granite.h"
#include "causal_lm.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "granite_reference.h"
#include "test_support.h"
#include "vory/testing/granite_model_builders.h"

namespace transcribe::test {
namespace {

namespace cl = causal_lm_names;

using granite::GraniteHParams;
using granite::GraniteWeights;
using vory::testing::granite_builder;
using vory::testing::TinyGranite;
namespace ref = granite_ref;

// A written file opened as ggml does for loading: the keys, and (with `data`) the tensors in a context.
struct Opened {
  gguf_context* g = nullptr;
  ggml_context* ctx = nullptr;
  Opened(const std::filesystem::path& path, bool data) {
    gguf_init_params p{!data, &ctx};
    g = gguf_init_from_file(path.c_str(), p);
  }
  ~Opened() {
    gguf_free(g);
    ggml_free(ctx);
  }
};

TEST(GraniteHParams, ReadsTheKeysWithTheirDefaults) {
  TempDir dir;
  GgufBuilder b = granite_builder(TinyGranite{});
  b.set_string("stt.granite.decoder.hidden_act", "swish");
  b.write(dir / "g.gguf");
  Opened f(dir / "g.gguf", false);
  GraniteHParams hp;
  ASSERT_EQ(granite::read_granite_hparams(f.g, hp), TRANSCRIBE_OK);
  EXPECT_EQ(hp.cat_hidden_layers, (std::vector<int32_t>{1}));
  EXPECT_EQ(hp.pad_mode, "reflect");
  EXPECT_EQ(hp.mel_norm, "htk");
  EXPECT_EQ(hp.center, 1);
  EXPECT_EQ(hp.tie_word_embeddings, 0);
  EXPECT_EQ(hp.prj_encoder_hidden_size, 32);
  EXPECT_FLOAT_EQ(hp.attention_multiplier, 0.25f);
  EXPECT_EQ(granite::read_granite_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GraniteHParams, RefusesBadKeysWithTheirMessages) {
  TempDir dir;
  auto cat = [](std::vector<int32_t> v) {
    return [v](GgufBuilder& b) { b.set_array_i32("stt.granite.encoder.cat_hidden_layers", v); };
  };
  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
  std::vector<std::pair<std::function<void(GgufBuilder&)>, std::string>> edits = {
      {[](GgufBuilder& b) { b.remove_key("stt.granite.encoder.context_size"); },
       "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type"},
      {key_str(d + "rope_theta", "x"), "granite: required KV \"stt.granite.decoder.rope_theta\" missing or wrong type"},
      {[](GgufBuilder& b) { b.remove_key("stt.frontend.f_max"); },
       "granite: required KV \"stt.frontend.f_max\" missing or wrong type"},
      {key_u32(e + "conv_expansion", 0), "granite: encoder hparams must be positive"},
      {key_u32(e + "n_heads", 3), "granite: encoder n_heads * head_dim (3 * 8) != hidden (16)"},
      {key_u32(e + "context_size", 9), "granite: context_size (9) > max_pos_emb (8)"},
      {cat({1, 1}),
       "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) = 48"},
      {[](GgufBuilder& b) { b.remove_key("stt.granite.encoder.cat_hidden_layers"); },
       "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 0) = 16"},
      {[](GgufBuilder& b) { b.set_array_u32("stt.granite.encoder.cat_hidden_layers", {1}); },
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {cat({2}), "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
      {cat({0}), "granite: cat_hidden_layers entry 0 captures no layer (entries count from 1)"},
      {[](GgufBuilder& b) {
         b.set_u32("stt.granite.encoder.n_layers", 3);
         b.set_u32("stt.granite.projector.encoder_hidden_size", 48);
         b.set_array_i32("stt.granite.encoder.cat_hidden_layers", {1, 1});
       },
       "granite: cat_hidden_layers entry 1 is repeated"},
      {key_u32(p + "intermediate", 0), "granite: projector hparams must be positive"},
      {key_u32(p + "n_heads", 3), "granite: projector hidden (16) not divisible by n_heads (3)"},
      {key_str(p + "hidden_act", "relu"), "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {key_str(p + "position_embedding_type", "rotary"),
       "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
      {key_u32(d + "n_kv_heads", 0), "granite: decoder hparams must be positive"},
      {key_u32(d + "n_kv_heads", 3), "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
      {key_u32(d + "head_dim", 4), "granite: dec n_heads * head_dim (2 * 4) != hidden (16)"},
      {key_str(d + "hidden_act", "gelu"), "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {key_f32(d + "residual_multiplier", 0.0f),
       "granite: decoder multipliers must be > 0 (emb=2, logits=4, attn=0.25, residual=0)"},
      {key_str("stt.frontend.type", "fbank"), "granite: unsupported frontend type \"fbank\""},
      {key_str("stt.frontend.normalize", "per_feature"),
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {key_str("stt.frontend.mel_norm", "slaney"), "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {key_u32("stt.granite.window_size", 0),
       "granite: window_size (0) / downsample_rate (2) must be exactly 3, the query count of proj.query"},
      {key_u32("stt.granite.downsample_rate", 0),
       "granite: window_size (6) / downsample_rate (0) must be exactly 3, the query count of proj.query"},
      {key_u32("stt.granite.window_size", 7),
       "granite: window_size (7) / downsample_rate (2) must be exactly 3, the query count of proj.query"},
      {key_u32("stt.granite.window_size", 8),
       "granite: window_size (8) / downsample_rate (2) must be exactly 3, the query count of proj.query"},
      {key_u32(e + "input_dim", 15), "granite: encoder.input_dim (15) != 2 * frontend num_mels (8)"},
      {key_u32(e + "conv_kernel_size", 4), "granite: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
  };
  for (const auto& [edit, message] : edits) {
    SCOPED_TRACE(message);
    GgufBuilder b = granite_builder(TinyGranite{});
    edit(b);
    b.write(dir / "g.gguf");
    Opened f(dir / "g.gguf", false);
    ASSERT_NE(f.g, nullptr);
    LogCapture log;
    GraniteHParams hp;
    EXPECT_EQ(granite::read_granite_hparams(f.g, hp), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains_at(kLogError, message));
  }
}

int bind(const TempDir& dir, const TinyGranite& s, const std::function<void(TensorValues&)>& adjust,
         GraniteWeights& w) {
  granite_builder(s, adjust).write(dir / "g.gguf");
  Opened f(dir / "g.gguf", false);
  GraniteHParams hp;
  if (int st = granite::read_granite_hparams(f.g, hp); st != TRANSCRIBE_OK) return st;
  return granite::bind_granite_weights(f.ctx, hp, w);
}

TEST(GraniteWeights, BindsEveryTensorAndRefusesEachFault) {
  TempDir dir;
  const TinyGranite s;
  GraniteWeights w;
  ASSERT_EQ(bind(dir, s, {}, w), TRANSCRIBE_OK);
  EXPECT_EQ(w.blocks.size(), 2u);
  EXPECT_EQ(w.qformer.size(), 1u);
  EXPECT_EQ(w.decoder.size(), 2u);
  EXPECT_EQ(w.decoder[1].gate_up, nullptr);
  std::vector<TensorValues> all;
  vory::testing::granite_tensors(s, [&](TensorValues t) { all.push_back(std::move(t)); });
  for (const TensorValues& target : all) {
    if (target.name.rfind("frontend.", 0) == 0) continue;  // the front end reads these, not the binder
    SCOPED_TRACE(target.name);
    for (int fault = 0; fault < 3; ++fault) {
      LogCapture log;
      GraniteWeights b;
      const int st = bind(
          dir, s,
          [&](TensorValues& t) {
            if (t.name != target.name) return;
            if (fault == 0) t.name.clear();
            if (fault == 1) {
              t.shape[0] += 1;
              t.values.resize(static_cast<size_t>(vory::testing::element_count(t.shape)));
            }
            if (fault == 2) t.type = GGML_TYPE_I32 == t.type ? GGML_TYPE_F32 : GGML_TYPE_BF16;
          },
          b);
      // BF16 is a matrix type: only the vectors and the convolution kernels refuse it.
      const bool accepts_bf16 =
          fault == 2 && target.shape.size() >= 2 && target.name.find("conv.") == std::string::npos;
      if (accepts_bf16) continue;
      EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF) << fault;
      const char* what[] = {"granite: missing tensor \"", "granite: tensor \"", "granite: tensor \""};
      EXPECT_TRUE(log.contains_at(kLogError, what[fault] + target.name + "\"")) << fault;
    }
  }
}

TEST(GraniteWeights, TiedHeadSkipsTheOutputAndGateUpTypesMustMatch) {
  TempDir dir;
  TinyGranite tied;
  tied.tied = true;
  GraniteWeights w;
  ASSERT_EQ(bind(dir, tied, {}, w), TRANSCRIBE_OK);
  EXPECT_EQ(w.output, nullptr);
  LogCapture log;
  GraniteWeights m;
  EXPECT_EQ(bind(
                dir, TinyGranite{},
                [](TensorValues& t) {
                  if (t.name == layer_tensor_name(cl::kLayers, 1, cl::kUp)) t.type = GGML_TYPE_F16;
                },
                m),
            TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains_at(kLogError, "granite: ffn gate/up dtype mismatch at dec layer 1"));
}

// ---- graphs against loops ----

// The weights of a tiny file in a context with their data, batch norms folded on the host.
struct HostModel {
  TempDir dir;
  std::unique_ptr<Opened> file;
  GraniteHParams hp;
  GraniteWeights w;
  ggml_context* folded = nullptr;
  explicit HostModel(const TinyGranite& s) {
    granite_builder(s).write(dir / "g.gguf");
    file = std::make_unique<Opened>(dir / "g.gguf", true);
    EXPECT_EQ(granite::read_granite_hparams(file->g, hp), TRANSCRIBE_OK);
    EXPECT_EQ(granite::bind_granite_weights(file->ctx, hp, w), TRANSCRIBE_OK);
    folded = ggml_init({size_t{1} << 20, nullptr, false});
    ref::fold_batch_norms(folded, w.blocks);
  }
  ~HostModel() { ggml_free(folded); }
};

void set(ggml_tensor* t, const void* data) { std::memcpy(t->data, data, ggml_nbytes(t)); }

void compute(ggml_context* ctx, ggml_cgraph* gf) {
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
}

// Seven stacked frames in blocks of 4: a partial last block, the capture of layer 1 before the bypass after it.
TEST(GraniteGraphs, EncoderMatchesLoops) {
  HostModel m(TinyGranite{});
  const auto& hp = m.hp;
  const int T = 7, C = hp.context_size, D = hp.enc_hidden;
  ggml_context* ctx = ggml_init({size_t{64} << 20, nullptr, false});
  granite::GraniteEncoderGraph g = granite::build_granite_encoder_graph(ctx, m.w, hp, T);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.n_blocks, 2);
  EXPECT_EQ(g.last_valid, 3);
  ASSERT_NE(g.zero_pad, nullptr);
  ASSERT_EQ(g.out->ne[0], 2 * D);
  const auto feats = vory::testing::random_floats(static_cast<size_t>(T) * hp.enc_input_dim, 31, 1.0f);
  set(g.mel_in, feats.data());
  const auto rows = build_rel_pos_rows(C, hp.enc_max_pos_emb);
  set(g.pos_rows, rows.data());
  std::vector<float> mask(static_cast<size_t>(C * C * g.n_blocks), 0.0f);
  const auto last = build_last_block_mask(C, g.last_valid);
  std::copy(last.begin(), last.end(), mask.begin() + C * C * (g.n_blocks - 1));
  set(g.last_block_mask, mask.data());
  std::memset(g.zero_pad->data, 0, ggml_nbytes(g.zero_pad));
  compute(ctx, g.graph);

  ref::Frames x = ref::linear(ref::split(feats, static_cast<size_t>(hp.enc_input_dim)), m.w.input_w, m.w.input_b);
  ref::Frames captured;
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    const auto& b = m.w.blocks[static_cast<size_t>(i)];
    ref::Frames h = ref::ff_half(x, b.ff1);
    h = ref::add(h, ref::shaw_attention(h, b.attn_norm_w, b.attn_norm_b, b.q_w, b.kv_w, b.rel_pos_emb, b.attn_out_w,
                                        b.attn_out_b, hp.enc_n_heads, hp.enc_head_dim, C, hp.enc_max_pos_emb,
                                        ref::block_valid(T, C, T)));
    h = ref::add(
        h, ref::conv_module(h, b.conv_norm_w, b.conv_norm_b, b.pw1_w, b.pw1_b, b.dw_w, ref::host(b.bn_scale),
                            ref::host(b.bn_shift), b.pw2_w, b.pw2_b, hp.conv_kernel_size, hp.conv_expansion * D, 1));
    h = ref::ff_half(h, b.ff2);
    x = ref::layer_norm(h, b.post_norm_w, b.post_norm_b);
    if (i + 1 == 1) captured = x;
    if (i + 1 == hp.enc_n_layers / 2)
      x = ref::add(x, ref::linear(ref::softmax_rows(ref::linear(x, m.w.ctc_w, m.w.ctc_b)), m.w.bypass_w, m.w.bypass_b));
  }
  std::vector<float> want;
  for (int t = 0; t < T; ++t) {
    want.insert(want.end(), captured[t].begin(), captured[t].end());
    want.insert(want.end(), x[t].begin(), x[t].end());
  }
  const auto got = ref::host(g.out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
  ggml_free(ctx);
}

// 16 frames in windows of 6: three windows, the last padded with two zero frames, nine embeddings.
TEST(GraniteGraphs, QFormerProjectorMatchesLoops) {
  HostModel m(TinyGranite{});
  const auto& hp = m.hp;
  const int T = 16, W = hp.window_size, E = hp.prj_encoder_hidden_size, H = hp.prj_hidden;
  ggml_context* ctx = ggml_init({size_t{64} << 20, nullptr, false});
  granite::GraniteProjectorGraph g = granite::build_granite_projector_graph(ctx, m.w, hp, T);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.n_windows, 3);
  EXPECT_EQ(g.pad, 2);
  EXPECT_EQ(g.n_audio, 9);
  const auto enc = vory::testing::random_floats(static_cast<size_t>(T) * E, 41, 1.0f);
  set(g.enc_in, enc.data());
  std::memset(g.enc_pad->data, 0, ggml_nbytes(g.enc_pad));
  compute(ctx, g.graph);

  const float eps = hp.prj_layer_norm_eps;
  ref::Frames queries = ref::layer_norm(ref::split(ref::host(m.w.query), static_cast<size_t>(H)), m.w.query_norm_w,
                                        m.w.query_norm_b, eps);
  ref::Frames frames = ref::split(enc, static_cast<size_t>(E));
  frames.resize(static_cast<size_t>(g.n_windows * W), std::vector<float>(static_cast<size_t>(E), 0.0f));
  ref::Frames all;
  const int heads = hp.prj_n_heads, hd = H / heads;
  for (int win = 0; win < g.n_windows; ++win) {
    const ref::Frames s(frames.begin() + win * W, frames.begin() + (win + 1) * W);
    ref::Frames q = queries;
    for (const auto& l : m.w.qformer) {
      ref::Frames a = reference_attention_frames(ref::linear(q, l.sa_q_w, l.sa_q_b), ref::linear(q, l.sa_k_w, l.sa_k_b),
                                                 ref::linear(q, l.sa_v_w, l.sa_v_b), heads, hd);
      ref::Frames h =
          ref::layer_norm(ref::add(ref::linear(a, l.sa_out_w, l.sa_out_b), q), l.sa_norm_w, l.sa_norm_b, eps);
      ref::Frames c = reference_attention_frames(ref::linear(h, l.ca_q_w, l.ca_q_b), ref::linear(s, l.ca_k_w, l.ca_k_b),
                                                 ref::linear(s, l.ca_v_w, l.ca_v_b), heads, hd);
      ref::Frames h2 =
          ref::layer_norm(ref::add(ref::linear(c, l.ca_out_w, l.ca_out_b), h), l.ca_norm_w, l.ca_norm_b, eps);
      ref::Frames f = ref::linear(h2, l.ffn_up_w, l.ffn_up_b);
      for (auto& r : f)
        for (float& v : r) v = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
      q = ref::layer_norm(ref::add(ref::linear(f, l.ffn_down_w, l.ffn_down_b), h2), l.ffn_norm_w, l.ffn_norm_b, eps);
    }
    all.insert(all.end(), q.begin(), q.end());
  }
  const auto want = ref::join(ref::linear(all, m.w.proj_w, m.w.proj_b));
  const auto got = ref::host(g.out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
  // A whole number of windows needs no padding input.
  granite::GraniteProjectorGraph whole = granite::build_granite_projector_graph(ctx, m.w, hp, 12);
  EXPECT_EQ(whole.enc_pad, nullptr);
  EXPECT_EQ(whole.n_audio, 6);
  ggml_free(ctx);
}

TEST(GraniteFrontend, StacksPairsAndDropsAnOddFrame) {
  MelFrontendConfig cfg = mel_frontend_framing(16000, 4, 400, 400, 160);
  cfg.normalize = "per_utterance";
  cfg.window = "hann_periodic";
  MelFrontend fe;
  mel_frontend_setup(fe, cfg);
  std::vector<float> pcm(1000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  std::vector<float> mel, out;
  int32_t mels = 0, frames = 0, T = -1;
  ASSERT_EQ(fe.compute(pcm.data(), 1000, mel, mels, frames, 1, 0), TRANSCRIBE_OK);
  ASSERT_EQ(granite::granite_compute_stacked_mel(fe, pcm.data(), 1000, 1, out, T), TRANSCRIBE_OK);
  EXPECT_EQ(T, frames / 2);
  const int32_t stride = static_cast<int32_t>(mel.size()) / mels;
  for (int32_t t = 0; t < T; ++t)
    for (int32_t j = 0; j < mels; ++j) {
      EXPECT_EQ(out[static_cast<size_t>(t * 2 * mels + j)], mel[static_cast<size_t>(j * stride + 2 * t)]);
      EXPECT_EQ(out[static_cast<size_t>(t * 2 * mels + mels + j)], mel[static_cast<size_t>(j * stride + 2 * t + 1)]);
    }
  EXPECT_NE(granite::granite_compute_stacked_mel(fe, pcm.data(), 150, 1, out, T), TRANSCRIBE_OK);
  EXPECT_EQ(T, 0);
}

}  // namespace
}  // namespace transcribe::test

namespace transcribe::test {
namespace {

// The decoder in plain loops over a whole prompt: embeddings (audio rows spliced in) times the embedding
// multiplier, per layer RMS norm, grouped-query attention with NEOX rotary positions scaled by the attention
// multiplier, SwiGLU, both branches times the residual multiplier; the last position's logits / logits_scaling.
std::vector<float> decoder_reference(const GraniteWeights& w, const GraniteHParams& hp, const std::vector<int32_t>& ids,
                                     const ref::Frames& audio, int32_t n_prefix) {
  const int hd = hp.head_dim, nh = hp.dec_n_heads, nkv = hp.n_kv_heads, H = hp.hidden_size;
  const auto emb = ref::host(w.token_embd);
  ref::Frames x(ids.size(), std::vector<float>(static_cast<size_t>(H)));
  for (size_t t = 0; t < ids.size(); ++t) {
    const bool is_audio = static_cast<int32_t>(t) >= n_prefix && t < n_prefix + audio.size();
    for (int i = 0; i < H; ++i)
      x[t][i] = hp.embedding_multiplier * (is_audio ? audio[t - n_prefix][i] : emb[ids[t] * H + i]);
  }
  for (const auto& b : w.decoder) {
    ref::Frames h = ref::rms_norm(x, b.norm_attn, hp.rms_norm_eps);
    ref::Frames q = ref::linear(h, b.q, nullptr), k = ref::linear(h, b.k, nullptr);
    ref::rope(q, nh, hd, hp.rope_theta);
    ref::rope(k, nkv, hd, hp.rope_theta);
    const ref::Frames v = ref::linear(h, b.v, nullptr);
    const ref::Frames a = ref::grouped_attention(q, k, v, nh, nkv, hd, hp.attention_multiplier, true);
    x = ref::add(x, ref::linear(a, b.o, nullptr), hp.residual_multiplier);
    h = ref::rms_norm(x, b.norm_ffn, hp.rms_norm_eps);
    x = ref::add(x, ref::swiglu(h, b.gate, b.up, b.down), hp.residual_multiplier);
  }
  const ref::Frames last{ref::rms_norm({x.back()}, w.output_norm, hp.rms_norm_eps)[0]};
  std::vector<float> logits = ref::linear(last, w.output != nullptr ? w.output : w.token_embd, nullptr)[0];
  for (float& l : logits) l /= hp.logits_scaling;
  return logits;
}

// Packs each layer's gate and up side by side, and its q, k and v, as the load does.
void pack_host(HostModel& m) {
  auto pack = [&](std::initializer_list<ggml_tensor*> parts) {
    int64_t rows = 0;
    for (ggml_tensor* t : parts) rows += t->ne[1];
    ggml_tensor* out = ggml_new_tensor_2d(m.folded, GGML_TYPE_F32, (*parts.begin())->ne[0], rows);
    size_t at = 0;
    for (ggml_tensor* t : parts) {
      std::memcpy(static_cast<char*>(out->data) + at, t->data, ggml_nbytes(t));
      at += ggml_nbytes(t);
    }
    return out;
  };
  for (auto& b : m.w.decoder) {
    b.gate_up = pack({b.gate, b.up});
    b.qkv = pack({b.q, b.k, b.v});
  }
}

int count_ops(ggml_cgraph* g, ggml_op op) {
  int n = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) n += ggml_graph_node(g, i)->op == op ? 1 : 0;
  return n;
}

std::vector<float> prefill(HostModel& m, KvCache& kv, const std::vector<int32_t>& ids, const ref::Frames& audio,
                           int32_t n_prefix) {
  const int32_t T = static_cast<int32_t>(ids.size()), n_audio = static_cast<int32_t>(audio.size());
  ggml_context* ctx = ggml_init({size_t{64} << 20, nullptr, false});
  granite::GranitePrefillGraph g =
      granite::build_granite_prefill_graph(ctx, m.w, m.hp, kv, T, n_audio, n_prefix, T - n_prefix - n_audio, false);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) return {};
  // The whole-prompt prefill takes gate and up as two products, though the load packed them for the steps.
  EXPECT_NE(m.w.decoder[0].gate_up, nullptr);
  EXPECT_EQ(count_ops(g.graph, GGML_OP_GLU), 0);
  // Every dumped block holds the whole prompt, the last one too; only the head reads one position.
  const int32_t L = m.hp.dec_n_layers;
  for (const auto& [t, layer] :
       {std::pair{g.block0_out, 0}, std::pair{g.mid_out, L / 2}, std::pair{g.last_out, L - 1}}) {
    EXPECT_NE(t, nullptr) << layer;
    if (t == nullptr) continue;
    EXPECT_EQ(std::string(ggml_get_name(t)), "dec.block." + std::to_string(layer) + ".out");
    EXPECT_EQ(t->ne[1], T) << layer;
  }
  set(g.input_ids, ids.data());
  set(g.audio_features, ref::join(audio).data());
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  set(g.positions, pos.data());
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  for (int32_t i = 0; i < T; ++i)
    for (int32_t j = 0; j < T; ++j) mask[static_cast<size_t>(i * T + j)] = ggml_fp32_to_fp16(j <= i ? 0.0f : -INFINITY);
  set(g.attn_mask, mask.data());
  compute(ctx, g.graph);
  auto logits = ref::host(g.logits);
  ggml_free(ctx);
  return logits;
}

TEST(GraniteGraphs, DecoderPrefillMatchesLoopsAndSteps) {
  HostModel m(TinyGranite{});
  pack_host(m);
  const auto& hp = m.hp;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  const std::vector<int32_t> ids{3, 5, 0, 0, 6, 9, 10, 11};
  const ref::Frames audio = ref::split(vory::testing::random_floats(2 * static_cast<size_t>(hp.hidden_size), 51), 16);
  const auto want = decoder_reference(m.w, hp, ids, audio, 2);
  KvCache kv;
  ASSERT_TRUE(kv_init(kv, cpu, 16, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, kKvTypeF32));
  const auto whole = prefill(m, kv, ids, audio, 2);
  ASSERT_EQ(whole.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(whole[i], want[i], 1e-4f) << i;

  // The fused q, k and v product gives the very values of the three products apart.
  {
    std::vector<ggml_tensor*> fused;
    for (auto& b : m.w.decoder) fused.push_back(std::exchange(b.qkv, nullptr));
    KvCache apart;
    ASSERT_TRUE(kv_init(apart, cpu, 16, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, kKvTypeF32));
    EXPECT_EQ(prefill(m, apart, ids, audio, 2), whole);
    for (size_t i = 0; i < fused.size(); ++i) m.w.decoder[i].qkv = fused[i];
    causal_lm_kv_free(apart);
  }

  // The prompt but its last token, then that token through the step graph at its position.
  KvCache fresh;
  ASSERT_TRUE(kv_init(fresh, cpu, 16, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, kKvTypeF32));
  const std::vector<int32_t> head(ids.begin(), ids.end() - 1);
  prefill(m, fresh, head, audio, 2);
  // Both attention forms of the step write the same row and must give the same logits.
  for (bool flash : {false, true}) {
    ggml_context* ctx = ggml_init({size_t{64} << 20, nullptr, false});
    granite::GraniteStepGraph s = granite::build_granite_step_graph(ctx, m.w, hp, fresh, 16, flash);
    ASSERT_NE(s.graph, nullptr);
    EXPECT_EQ(count_ops(s.graph, GGML_OP_GLU), hp.dec_n_layers) << "the step takes the packed gate and up";
    const int32_t p = static_cast<int32_t>(ids.size()) - 1;
    const int64_t row = p;
    set(s.input_id, &ids.back());
    set(s.position, &p);
    set(s.kv_idx, &row);
    std::vector<ggml_fp16_t> mask(16);
    for (int j = 0; j < 16; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= p ? 0.0f : -INFINITY);
    set(s.mask, mask.data());
    compute(ctx, s.graph);
    const auto stepped = ref::host(s.logits);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(stepped[i], want[i], 1e-4f) << i << (flash ? " flash" : "");
    const int32_t best = *static_cast<const int32_t*>(s.argmax->data);
    EXPECT_EQ(best, static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin()));
    ggml_free(ctx);
  }

  LogCapture log;
  ggml_context* bad = ggml_init({size_t{1} << 20, nullptr, true});
  EXPECT_EQ(granite::build_granite_prefill_graph(bad, m.w, hp, kv, 8, 2, 2, 3, false).graph, nullptr);
  EXPECT_TRUE(log.contains("granite decoder: prefix(2)+n_audio(2)+suffix(3) != T_prompt(8)"));
  EXPECT_EQ(granite::build_granite_prefill_graph(bad, m.w, hp, kv, 17, 2, 2, 13, false).graph, nullptr);
  EXPECT_TRUE(log.contains("granite decoder: T_prompt=17 exceeds kv_cache.n_ctx=16"));
  EXPECT_EQ(granite::build_granite_step_graph(bad, m.w, hp, kv, 17, false).graph, nullptr);
  EXPECT_TRUE(log.contains("granite step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  // The batched graphs refuse what the batched cache cannot serve, and run only with flash attention.
  KvCache two;
  ASSERT_TRUE(kv_init_batched(two, cpu, 16, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, kKvTypeF32, 2));
  const AudioLmDecoder dec;
  struct Batched {
    int32_t length, n_audio, rows;
    bool flash;
    const KvCache* cache;
  };
  KvCache none;
  for (const Batched& c : {Batched{0, 2, 2, true, &two}, Batched{8, 0, 2, true, &two}, Batched{8, 2, 0, true, &two},
                           Batched{8, 2, 2, false, &two}, Batched{8, 2, 2, true, &none}, Batched{8, 2, 3, true, &two},
                           Batched{17, 2, 2, true, &two}}) {
    SCOPED_TRACE(testing::Message() << c.length << " " << c.n_audio << " " << c.rows << " " << c.flash);
    LogCapture batched;
    EXPECT_EQ(
        granite::build_granite_prefill_batched_graph(bad, dec, *c.cache, c.length, c.n_audio, c.rows, c.flash).graph,
        nullptr);
    EXPECT_TRUE(batched.contains_at(kLogError, "granite prefill(batched): invalid arg"));
    if (c.n_audio == 0) continue;  // the step has no audio count
    EXPECT_EQ(granite::build_granite_step_batched_graph(bad, dec, *c.cache, c.length, c.rows, c.flash).graph, nullptr);
    EXPECT_TRUE(batched.contains_at(kLogError, "granite step(batched): invalid arg"));
  }
  causal_lm_kv_free(two);
  ggml_free(bad);
  causal_lm_kv_free(kv);
  causal_lm_kv_free(fresh);
  ggml_backend_free(cpu);
}

TEST(GraniteSpeakers, TagsSplitTheTextIntoTurns) {
  int32_t speaker = 0;
  size_t next = 0;
  const struct {
    std::string text;
    bool ok;
    int32_t speaker;
    size_t next;
  } tags[] = {{"[Speaker 1]: hi", true, 1, 13},
              {"[Speaker 007]", true, 7, 13},
              {"[Speaker 0]", false, 0, 0},
              {"[Speaker 2147483647]", true, 2147483647, 20},
              {"[Speaker 2147483648]", false, 0, 0},
              {"[Speaker 99999999999999999999]", false, 0, 0},
              {"[Speaker 3", false, 0, 0},
              {"[Speaker x]", false, 0, 0},
              {"[Speaker", false, 0, 0},
              {"[Speaker 4]:  two", true, 4, 13}};
  for (const auto& c : tags) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(granite::parse_speaker_tag(c.text, 0, speaker, next), c.ok);
    if (c.ok) {
      EXPECT_EQ(speaker, c.speaker);
      EXPECT_EQ(next, c.next);
    }
  }
  std::vector<SegmentEntry> segs;
  std::vector<SpeakerTurnEntry> turns;
  std::string text = "kept";
  EXPECT_FALSE(granite::granite_split_speaker_turns("no tags [Speaker 0] here", segs, turns, text));
  EXPECT_EQ(text, "kept");
  ASSERT_TRUE(granite::granite_split_speaker_turns("intro [Speaker 12]:  hello there [Speaker 2] bye [Speaker 1]", segs,
                                                   turns, text));
  EXPECT_EQ(text, "intro hello there bye");
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].speaker, 0);
  EXPECT_EQ(segs[0].text, "intro");
  EXPECT_EQ(segs[1].speaker, 12);
  EXPECT_EQ(segs[1].text, "hello there");
  EXPECT_EQ(segs[3].speaker, 1);
  EXPECT_TRUE(segs[3].text.empty());
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].speaker, 12);
  EXPECT_TRUE(std::isnan(turns[0].confidence));
}

}  // namespace
}  // namespace transcribe::test
