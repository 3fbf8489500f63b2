// Cache-aware streaming of the parakeet family: the chunk graph with its key/value and convolution caches
// against a plain computation of the same layer over the whole sequence, and the steady stream (reused
// graph, memoised positions, key/value caches) against the stream rebuilt chunk by chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_cache_stream.h"
#include "dump.h"
#include "run_loops.h"
#include "test_support.h"

namespace transcribe {
namespace {

namespace pk = parakeet;
using test::ScopedEnv;
using test::TempDir;
using vory::testing::GgufBuilder;
using vory::testing::random_floats;

using Rows = std::vector<float>;  // frames x width, frame-major

constexpr int32_t kD = 16, kHeads = 2, kFf = 32, kKernel = 3, kChannels = 4, kMels = 16;
constexpr int32_t kLeft = 4, kRight = 1;  // chunks of two encoder frames, two chunks of left context

struct StreamModel {
  int32_t layers = 1;
  ggml_type pointwise = GGML_TYPE_F32;
  // Without a blank bias the head always emits token 1; with one, a random head whose blank logit is
  // raised by it.
  float blank_bias = NAN;
};

// A chunked_limited RNN-T model with a causal convolution and random weights.
void write_model(const StreamModel& sm, const std::filesystem::path& path) {
  GgufBuilder b;
  b.set_string("general.architecture", "parakeet");
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens",
                     {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "\xE2\x96\x81on", "<b5>"});
  const std::string enc = "stt.parakeet.encoder.";
  b.set_string("stt.parakeet.head_kind", "rnnt");
  b.set_u32(enc + "n_layers", static_cast<uint32_t>(sm.layers));
  b.set_u32(enc + "d_model", kD);
  b.set_u32(enc + "n_heads", kHeads);
  b.set_u32(enc + "d_ff", kFf);
  b.set_u32(enc + "conv_kernel", kKernel);
  b.set_u32(enc + "subsampling_factor", 8);
  b.set_u32(enc + "subsampling_channels", kChannels);
  b.set_u32(enc + "pos_emb_max_len", 5000);
  b.set_bool(enc + "use_bias", true);
  b.set_string(enc + "att_context_style", "chunked_limited");
  b.set_string(enc + "conv_norm_type", "batch_norm");
  b.set_i32(enc + "att_context_left", kLeft);
  b.set_i32(enc + "att_context_right", kRight);
  b.set_array_i32(enc + "att_context_size_choices", {kLeft, kRight, kLeft, 0});
  b.set_i32(enc + "conv_context_left", kKernel - 1);
  b.set_i32(enc + "conv_context_right", 0);
  b.set_u32("stt.parakeet.predictor.hidden", 8);
  b.set_u32("stt.parakeet.predictor.n_layers", 1);
  b.set_u32("stt.parakeet.predictor.vocab", 6);
  b.set_u32("stt.parakeet.joint.hidden", 8);
  b.set_u32("stt.parakeet.joint.num_extra_outputs", 0);
  b.set_string("stt.parakeet.joint.activation", "relu");
  b.set_string("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.num_mels", kMels);
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 512);
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_string("stt.frontend.window", "hann");
  b.set_string("stt.frontend.normalize", "per_feature");
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", 0.97f);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);
  uint64_t seed = 500;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f,
                 ggml_type type = GGML_TYPE_F32) {
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed++, scale);
    for (float& x : v) x += offset;
    b.add_tensor(name, shape, type, v);
  };
  const int64_t d = kD, c = kChannels;
  const int64_t bands = ((kMels / 2 + 1) / 2 + 1) / 2 + 1;  // causal subsampling
  for (const char* conv : {"0", "2", "5"}) {
    add(std::string("enc.pre_encode.conv.") + conv + ".weight", {3, 3, 1, c});
    add(std::string("enc.pre_encode.conv.") + conv + ".bias", {c}, 0.1f);
  }
  for (const char* conv : {"3", "6"}) {
    add(std::string("enc.pre_encode.conv.") + conv + ".weight", {1, 1, c, c});
    add(std::string("enc.pre_encode.conv.") + conv + ".bias", {c}, 0.1f);
  }
  add("enc.pre_encode.out.weight", {c * bands, d});
  add("enc.pre_encode.out.bias", {d}, 0.1f);
  for (int il = 0; il < sm.layers; ++il) {
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      add(p + n + ".weight", {d}, 0.1f, 1.0f);
      add(p + n + ".bias", {d}, 0.1f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      add(p + ff + ".linear1.weight", {d, kFf});
      add(p + ff + ".linear1.bias", {kFf}, 0.1f);
      add(p + ff + ".linear2.weight", {kFf, d});
      add(p + ff + ".linear2.bias", {d}, 0.1f);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      add(p + "attn." + n + ".weight", {d, d});
      add(p + "attn." + n + ".bias", {d}, 0.1f);
    }
    add(p + "attn.linear_pos.weight", {d, d});
    add(p + "attn.pos_bias_u", {d / kHeads, kHeads}, 0.1f);
    add(p + "attn.pos_bias_v", {d / kHeads, kHeads}, 0.1f);
    add(p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.3f, 0.0f, sm.pointwise);
    add(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
    add(p + "conv.depthwise.weight", {kKernel, 1, d});
    add(p + "conv.depthwise.bias", {d}, 0.1f);
    add(p + "conv.pointwise2.weight", {1, d, d}, 0.3f, 0.0f, sm.pointwise);
    add(p + "conv.pointwise2.bias", {d}, 0.1f);
    add(p + "conv.bn.weight", {d}, 0.1f, 1.0f);
    add(p + "conv.bn.bias", {d}, 0.1f);
    add(p + "conv.bn.running_mean", {d}, 0.1f);
    add(p + "conv.bn.running_var", {d}, 0.2f, 1.0f);
  }
  add("pred.embed.weight", {8, 6}, 2.0f);
  add("pred.lstm.0.Wx", {8, 32});
  add("pred.lstm.0.Wh", {8, 32});
  add("pred.lstm.0.bias", {32}, 0.1f);
  add("joint.enc.weight", {d, 8});
  add("joint.enc.bias", {8}, 0.1f);
  add("joint.pred.weight", {8, 8});
  add("joint.pred.bias", {8}, 0.1f);
  if (std::isnan(sm.blank_bias)) {
    // The head always emits token 1 (ten symbols a frame), so the transcript counts the decoded frames.
    add("joint.out.weight", {8, 6}, 0.001f);
    std::vector<float> out_bias(6, 0.0f);
    out_bias[1] = 30.0f;
    b.add_tensor("joint.out.bias", {6}, GGML_TYPE_F32, out_bias);
  } else {
    add("joint.out.weight", {8, 6}, 2.0f);
    std::vector<float> out_bias(6, 0.0f);
    out_bias[5] = sm.blank_bias;
    b.add_tensor("joint.out.bias", {6}, GGML_TYPE_F32, out_bias);
  }
  b.write(path);
}

transcribe_model* load_model(const StreamModel& sm, const TempDir& dir, const char* name) {
  write_model(sm, dir / name);
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / name).c_str(), nullptr, &m), TRANSCRIBE_OK);
  return m;
}

transcribe_session* session_for(transcribe_model* m) {
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  p.n_threads = 1;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &p, &s), TRANSCRIBE_OK);
  return s;
}

// Speech-like audio: a gliding tone in bursts over low noise.
std::vector<float> audio(int64_t n) {
  std::vector<float> out(static_cast<size_t>(n));
  uint32_t state = 777;
  for (int64_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = 0.02f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    const float t = static_cast<float>(i) / 16000.0f;
    const float voice = (i / 4000) % 3 != 2 ? 0.4f * std::sin(6.2831853f * (200.0f + 80.0f * t) * t) : 0.0f;
    out[static_cast<size_t>(i)] = voice + noise;
  }
  return out;
}

Rows host(const ggml_tensor* t) {
  Rows v;
  EXPECT_TRUE(pk::read_tensor_to_f32(t, v));
  return v;
}

// ---------------------------------------------------------------------------------------------------
// A plain computation of one block over a whole sequence

Rows linear(const Rows& x, int64_t t, int64_t in, const ggml_tensor* w, const ggml_tensor* b) {
  const Rows wv = host(w);
  const int64_t out = static_cast<int64_t>(wv.size()) / in;
  const Rows bv = b != nullptr ? host(b) : Rows(static_cast<size_t>(out), 0.0f);
  Rows y(static_cast<size_t>(t * out));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t o = 0; o < out; ++o) {
      double acc = bv[static_cast<size_t>(o)];
      for (int64_t i = 0; i < in; ++i) {
        acc += static_cast<double>(wv[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(f * in + i)];
      }
      y[static_cast<size_t>(f * out + o)] = static_cast<float>(acc);
    }
  }
  return y;
}

Rows layer_norm(const Rows& x, int64_t t, int64_t d, const ggml_tensor* w, const ggml_tensor* b) {
  const Rows wv = host(w), bv = host(b);
  Rows y(x.size());
  for (int64_t f = 0; f < t; ++f) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < d; ++i) mean += x[static_cast<size_t>(f * d + i)];
    mean /= static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) var += std::pow(x[static_cast<size_t>(f * d + i)] - mean, 2);
    var /= static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) {
      const size_t k = static_cast<size_t>(f * d + i);
      y[k] = static_cast<float>((x[k] - mean) / std::sqrt(var + 1e-5) * wv[static_cast<size_t>(i)] + bv[static_cast<size_t>(i)]);
    }
  }
  return y;
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }

Rows feed_forward(const Rows& x, int64_t t, const pk::BlockWeights& b, bool second) {
  const Rows h = layer_norm(x, t, kD, second ? b.norm_ff2_w : b.norm_ff1_w, second ? b.norm_ff2_b : b.norm_ff1_b);
  Rows u = linear(h, t, kD, second ? b.ff2_linear1_w : b.ff1_linear1_w, second ? b.ff2_linear1_b : b.ff1_linear1_b);
  for (float& v : u) v = silu(v);
  const Rows o = linear(u, t, kFf, second ? b.ff2_linear2_w : b.ff1_linear2_w, second ? b.ff2_linear2_b : b.ff1_linear2_b);
  Rows y = x;
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5f * o[i];
  return y;
}

// One block with relative-position attention limited by `visible(query, key)` and a causal convolution
// (the kernel's K - 1 frames before each frame, zeros before the sequence).
Rows reference_block(const Rows& x0, int64_t t, const pk::BlockWeights& b,
                     const std::function<bool(int64_t, int64_t)>& visible) {
  const int64_t d = kD, heads = kHeads, dh = d / heads, k = kKernel;
  const Rows x1 = feed_forward(x0, t, b, false);
  const Rows h = layer_norm(x1, t, d, b.norm_attn_w, b.norm_attn_b);
  const Rows q = linear(h, t, d, b.linear_q_w, b.linear_q_b);
  const Rows kk = linear(h, t, d, b.linear_k_w, b.linear_k_b);
  const Rows v = linear(h, t, d, b.linear_v_w, b.linear_v_b);
  const Rows u = host(b.pos_bias_u), vb = host(b.pos_bias_v);
  // Projected sinusoids of every relative distance r = query - key, row t - 1 + r.
  Rows pe(static_cast<size_t>((2 * t - 1) * d));
  for (int64_t m = 0; m < 2 * t - 1; ++m) {
    const double r = static_cast<double>(m - (t - 1));
    for (int64_t i = 0; i < d / 2; ++i) {
      const double f = std::exp(-std::log(10000.0) * 2.0 * static_cast<double>(i) / static_cast<double>(d));
      pe[static_cast<size_t>(m * d + 2 * i)] = static_cast<float>(std::sin(r * f));
      pe[static_cast<size_t>(m * d + 2 * i + 1)] = static_cast<float>(std::cos(r * f));
    }
  }
  const Rows p = linear(pe, 2 * t - 1, d, b.linear_pos_w, nullptr);
  auto pos = [&](int64_t rel, int64_t col) { return static_cast<double>(p[static_cast<size_t>((t - 1 + rel) * d + col)]); };
  Rows ctx(static_cast<size_t>(t * d), 0.0f);
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  for (int64_t hh = 0; hh < heads; ++hh) {
    for (int64_t i = 0; i < t; ++i) {
      std::vector<double> s(static_cast<size_t>(t), -INFINITY);
      double mx = -INFINITY;
      for (int64_t j = 0; j < t; ++j) {
        if (!visible(i, j)) continue;
        double ac = 0, bd = 0;
        for (int64_t c = 0; c < dh; ++c) {
          const size_t qi = static_cast<size_t>(i * d + hh * dh + c);
          ac += (q[qi] + u[static_cast<size_t>(hh * dh + c)]) * kk[static_cast<size_t>(j * d + hh * dh + c)];
          bd += (q[qi] + vb[static_cast<size_t>(hh * dh + c)]) * pos(i - j, hh * dh + c);
        }
        s[static_cast<size_t>(j)] = (ac + bd) * scale;
        mx = std::max(mx, s[static_cast<size_t>(j)]);
      }
      double z = 0;
      for (double& e : s) {
        e = std::isinf(e) ? 0.0 : std::exp(e - mx);
        z += e;
      }
      for (int64_t j = 0; j < t; ++j) {
        for (int64_t c = 0; c < dh; ++c) {
          ctx[static_cast<size_t>(i * d + hh * dh + c)] +=
              static_cast<float>(s[static_cast<size_t>(j)] / z * v[static_cast<size_t>(j * d + hh * dh + c)]);
        }
      }
    }
  }
  const Rows att = linear(ctx, t, d, b.linear_out_w, b.linear_out_b);
  Rows x2 = x1;
  for (size_t i = 0; i < x2.size(); ++i) x2[i] += att[i];
  const Rows hc = layer_norm(x2, t, d, b.norm_conv_w, b.norm_conv_b);
  const Rows pw1 = linear(hc, t, d, b.pointwise1_w, b.pointwise1_b);
  Rows glu(static_cast<size_t>(t * d));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t c = 0; c < d; ++c) {
      const float a = pw1[static_cast<size_t>(f * 2 * d + c)], g = pw1[static_cast<size_t>(f * 2 * d + d + c)];
      glu[static_cast<size_t>(f * d + c)] = a / (1.0f + std::exp(-g));
    }
  }
  const Rows dw = host(b.depthwise_w), dwb = host(b.depthwise_b);
  const Rows gamma = host(b.bn_w), beta = host(b.bn_b), mean = host(b.bn_mean), var = host(b.bn_var);
  Rows y(static_cast<size_t>(t * d));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t c = 0; c < d; ++c) {
      double acc = dwb[static_cast<size_t>(c)];
      for (int64_t j = 0; j < k; ++j) {
        const int64_t src = f + j - (k - 1);
        if (src >= 0) acc += dw[static_cast<size_t>(c * k + j)] * glu[static_cast<size_t>(src * d + c)];
      }
      const double bn = (acc - mean[static_cast<size_t>(c)]) / std::sqrt(var[static_cast<size_t>(c)] + 1e-5) *
                            gamma[static_cast<size_t>(c)] + beta[static_cast<size_t>(c)];
      y[static_cast<size_t>(f * d + c)] = silu(static_cast<float>(bn));
    }
  }
  const Rows pw2 = linear(y, t, d, b.pointwise2_w, b.pointwise2_b);
  Rows x3 = x2;
  for (size_t i = 0; i < x3.size(); ++i) x3[i] += pw2[i];
  const Rows x4 = feed_forward(x3, t, b, true);
  return layer_norm(x4, t, d, b.norm_out_w, b.norm_out_b);
}

// ---------------------------------------------------------------------------------------------------
// The chunk graph against the plain computation

// Caches of one layer on the CPU backend, zeroed.
struct LayerCaches {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  ggml_tensor *channel = nullptr, *time = nullptr, *k = nullptr, *v = nullptr;
  explicit LayerCaches(ggml_backend_t backend) {
    ggml_init_params ip{};
    ip.mem_size = 8 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    channel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kLeft);
    time = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kKernel - 1);
    k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kLeft);
    v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kLeft);
    buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buf, 0);
  }
  ~LayerCaches() {
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
};

TEST(ParakeetCacheStream, ChunkGraphsCarryTheLayerAcrossChunksLikeTheWholeSequence) {
  TempDir dir;
  transcribe_model* model = load_model(StreamModel{}, dir, "one_layer.gguf");
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model);
  std::vector<ggml_backend_t> backends = m->backends.backends;
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), pk::kEncoderGraphNodes, false, true);
  // The steady chunk's position projections, memoised once: 4 cached and 2 new keys, 7 positions.
  pk::CacheStreamRuntime rt;
  rt.w = m->w;
  pk::pos_table(kD, 7, 5.0, rt.pos_buf);
  ASSERT_EQ(pk::stream_fill_pos_cache(rt, m, 7), TRANSCRIBE_OK);
  ASSERT_EQ(rt.memo.size(), 1u);
  struct Variant {
    const char* name;
    bool kv, memo;
  };
  // The channel cache is the form used while dumping.
  for (const Variant& variant : {Variant{"key/value caches, memoised positions", true, true},
                                 Variant{"key/value caches", true, false}, Variant{"channel cache", false, false}}) {
    SCOPED_TRACE(variant.name);
    const bool kv = variant.kv;
    LayerCaches caches(m->backends.primary);
    // The first chunk has 16 mel frames and no cache; later chunks put 9 cached frames before 16 new ones
    // and drop the 2 pre-encoded frames that repeat the previous chunk.
    const std::vector<std::pair<int32_t, int32_t>> chunks = {{16, 0}, {25, 2}, {25, 2}, {25, 2}, {25, 2}};
    Rows pre_all, out_all;
    std::vector<int64_t> starts;
    int64_t channel_len = 0, total = 0;
    uint64_t seed = 40;
    for (const auto& [frames, drop] : chunks) {
      ggml_init_params ip{};
      ip.mem_size = 8u << 20;
      ip.no_alloc = true;
      ggml_context* ctx = ggml_init(ip);
      pk::StreamCaches io;
      io.channel_in = {caches.channel};
      io.time_in = {caches.time};
      if (kv) {
        io.k_in = {caches.k};
        io.v_in = {caches.v};
      }
      if (variant.memo) {
        io.pos_proj = rt.memo;
        io.pos_len = rt.memo_len;
      }
      const pk::EncoderGraph g =
          pk::build_stream_encoder_graph(ctx, m->w, m->hp, frames, drop, io, kKvCastNone, "CPU", false);
      ASSERT_NE(g.graph, nullptr);
      // Only the first chunk (3 new frames, 9 positions) still needs the table when the memo is given.
      EXPECT_EQ(g.pos_emb_in == nullptr, variant.memo && drop > 0);
      ggml_set_output(g.pre_encoded);
      ggml_backend_sched_reset(sched);
      ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
      const int64_t t = g.output->ne[1];
      const int64_t keys = g.chunked_mask_in->ne[0];
      EXPECT_EQ(keys, kLeft + t);
      const Rows mel = random_floats(static_cast<size_t>(frames) * kMels, seed++);
      ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
      Rows pos, mask;
      if (g.pos_emb_in != nullptr) {
        pk::pos_table(kD, g.pos_emb_in->ne[1], static_cast<double>(keys - 1), pos);
        ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
      }
      pk::stream_fill_attention_mask(mask, t, keys, kLeft, channel_len, kLeft, kRight);
      ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
      backend_set_threads(sched, 1);
      ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
      Rows pre(static_cast<size_t>(ggml_nelements(g.pre_encoded))), out(static_cast<size_t>(ggml_nelements(g.output)));
      ggml_backend_tensor_get(g.pre_encoded, pre.data(), 0, pre.size() * sizeof(float));
      ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
      ASSERT_EQ(static_cast<int64_t>(pre.size()), t * kD);
      pre_all.insert(pre_all.end(), pre.begin(), pre.end());
      out_all.insert(out_all.end(), out.begin(), out.end());
      starts.push_back(total);
      ASSERT_EQ(io.k_out.size(), kv ? 1u : 0u);
      ASSERT_EQ(io.channel_out[0] != nullptr, !kv);
      if (kv) {
        ggml_backend_tensor_copy(io.k_out[0], caches.k);
        ggml_backend_tensor_copy(io.v_out[0], caches.v);
      } else {
        ggml_backend_tensor_copy(io.channel_out[0], caches.channel);
      }
      ggml_backend_tensor_copy(io.time_out[0], caches.time);
      channel_len = std::min<int64_t>(channel_len + t, kLeft);
      total += t;
      ggml_free(ctx);
    }
    EXPECT_EQ(total, 3 + 4 * 2);
    // A chunk's keys are its window (the kLeft frames before it and its own frames, never a later one), cut
    // into chunks of kRight + 1 frames from the window's start: a query sees its window chunk and the two
    // before it.
    starts.push_back(total);
    auto chunk_of = [&](int64_t frame) {
      size_t n = 0;
      while (n + 2 < starts.size() && starts[n + 1] <= frame) ++n;
      return n;
    };
    const auto visible = [&](int64_t i, int64_t j) {
      const size_t n = chunk_of(i);
      const int64_t window = starts[n] - kLeft;
      const int64_t qi = i - window, kj = j - window, c = kRight + 1;
      return j >= 0 && j < starts[n + 1] && kj >= std::max<int64_t>(qi / c - kLeft / c, 0) * c && kj < qi - qi % c + c;
    };
    const Rows ref = reference_block(pre_all, total, m->w.blocks[0], visible);
    ASSERT_EQ(ref.size(), out_all.size());
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(ref[i]) - out_all[i]));
    EXPECT_LT(worst, 2e-4);  // float32 graph against a double-accumulating reference
  }
  ggml_backend_sched_free(sched);
  transcribe_model_free(model);
}

// ---------------------------------------------------------------------------------------------------
// Steady streaming against the stream rebuilt chunk by chunk

struct Streamed {
  std::vector<Rows> enc;  // each chunk's new encoder frames
  std::vector<pk::TokenRecord> records;
  std::string text;
  int64_t graph_builds = 0;
  int64_t memo_fills = 0;
  int64_t pred_reused = 0;
  ggml_type pointwise = GGML_TYPE_COUNT;
};

// Streams `pcm` twice in 80 ms feeds, at most one chunk each, keeping each chunk's encoder output.
Streamed stream(transcribe_model* model, const std::vector<float>& pcm) {
  Streamed r;
  transcribe_session* sess = session_for(model);
  if (sess == nullptr) return r;
  auto* ps = static_cast<pk::Session*>(sess);
  // The second stream reuses the session's caches, memo and graph, after an offline run on the session.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_OK);
    }
    r = Streamed{};
    EXPECT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
    int32_t chunks = 0;
    for (size_t i = 0; i + 1280 <= pcm.size(); i += 1280) {
      EXPECT_EQ(transcribe_stream_feed(sess, pcm.data() + i, 1280, nullptr), TRANSCRIBE_OK);
      EXPECT_LE(ps->cache_stream.chunks - chunks, 1);
      if (ps->cache_stream.chunks != chunks) r.enc.push_back(ps->enc);
      chunks = ps->cache_stream.chunks;
    }
    EXPECT_EQ(transcribe_stream_finalize(sess, nullptr), TRANSCRIBE_OK);
    if (ps->cache_stream.chunks != chunks) r.enc.push_back(ps->enc);
  }
  r.records = ps->records;
  r.text = sess->text;
  r.graph_builds = ps->cache_stream.rt->graph_builds;
  r.memo_fills = ps->cache_stream.rt->memo_fills;
  r.pred_reused = ps->cache_stream.rt->pred_reused;
  r.pointwise = ps->cache_stream.rt->w.blocks[0].pointwise1_w->type;
  transcribe_session_free(sess);
  return r;
}

TEST(ParakeetCacheStream, SteadyStreamMatchesTheStreamRebuiltEveryChunk) {
  TempDir dir;
  const std::vector<float> pcm = audio(16000 * 3);
  struct Case {
    const char* name;
    StreamModel model;
    double tolerance;
  };
  // Half-precision point-wise kernels stay half precision in the stream's graphs.
  const std::vector<Case> cases = {{"f32", {2, GGML_TYPE_F32}, 1e-5}, {"f16 point-wise", {2, GGML_TYPE_F16}, 1e-5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_model* model = load_model(c.model, dir, (std::string(c.name) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const Streamed fast = stream(model, pcm);
    Streamed rebuilt;
    {
      // Dumping turns graph reuse and the key/value caches off: every chunk builds its graph with the
      // position table and re-projects the channel cache.
      TempDir dumps;
      ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
      dump_reset_for_testing();
      ASSERT_TRUE(dump_init_from_env());
      rebuilt = stream(model, pcm);
    }
    dump_reset_for_testing();
    dump_init_from_env();
    ASSERT_FALSE(dump_enabled());
    ASSERT_EQ(fast.enc.size(), rebuilt.enc.size());
    EXPECT_GT(fast.enc.size(), 10u);
    double worst = 0;
    for (size_t k = 0; k < fast.enc.size(); ++k) {
      ASSERT_EQ(fast.enc[k].size(), rebuilt.enc[k].size()) << "chunk " << k;
      for (size_t i = 0; i < fast.enc[k].size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(fast.enc[k][i]) - rebuilt.enc[k][i]));
      }
    }
    EXPECT_LT(worst, c.tolerance);
    size_t frames = 0;
    for (const Rows& e : fast.enc) frames += e.size() / kD;
    EXPECT_EQ(fast.records.size(), 10 * frames);
    ASSERT_EQ(fast.records.size(), rebuilt.records.size());
    for (size_t i = 0; i < fast.records.size(); ++i) {
      EXPECT_EQ(fast.records[i].token, rebuilt.records[i].token);
      EXPECT_EQ(fast.records[i].frame, rebuilt.records[i].frame);
    }
    EXPECT_EQ(fast.text, rebuilt.text);
    // Two streams of one session: per stream the first chunk, the first steady chunk and the finalize chunk
    // build; every other chunk re-runs the steady graph.
    EXPECT_LE(fast.graph_builds, 6);
    EXPECT_EQ(rebuilt.graph_builds, 2 * static_cast<int64_t>(rebuilt.enc.size()));
    EXPECT_GE(fast.memo_fills, 2);
    EXPECT_EQ(fast.pointwise, c.model.pointwise);
    const auto* m = static_cast<const pk::Model*>(model);
    EXPECT_EQ(m->w.blocks[0].pointwise1_w->type, GGML_TYPE_F32);  // the offline path keeps its widened copies
    transcribe_model_free(model);
  }
}

// The stream keeps its decoder graphs and answers a repeated predictor step from memory; the decoder's own
// chunk function makes everything anew per chunk. Both must give the same records on the same frames.
TEST(ParakeetCacheStream, StreamDecoderMatchesTheDecoderRunChunkByChunk) {
  TempDir dir;
  const std::vector<float> pcm = audio(16000 * 3);
  // Blank biases at which the random head emits on most frames, and on a few.
  for (const float blank_bias : {5.0f, 5.2f}) {
    SCOPED_TRACE(blank_bias);
    StreamModel sm;
    sm.blank_bias = blank_bias;
    transcribe_model* model = load_model(sm, dir, ("mixed" + std::to_string(blank_bias) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const pk::Model*>(model);
    const Streamed fast = stream(model, pcm);
    pk::LstmState state;
    pk::lstm_state_init(state, 1, 8);
    int32_t last = -1;
    int64_t offset = 0;
    std::vector<pk::TokenRecord> ref;
    for (const Rows& e : fast.enc) {
      const int32_t t = static_cast<int32_t>(e.size() / kD);
      ASSERT_EQ(pk::decode_rnnt_stream(m->decoder, e.data(), t, kD, state, last, offset, 1, ref, nullptr), TRANSCRIBE_OK);
      offset += t;
    }
    ASSERT_EQ(fast.records.size(), ref.size());
    EXPECT_GT(ref.size(), 0u);
    EXPECT_LT(ref.size(), 10u * static_cast<size_t>(offset));  // blanks too, so reused steps
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_EQ(fast.records[i].token, ref[i].token) << i;
      EXPECT_EQ(fast.records[i].frame, ref[i].frame) << i;
      EXPECT_FLOAT_EQ(fast.records[i].confidence, ref[i].confidence) << i;
    }
    EXPECT_GT(fast.pred_reused, 0);
    transcribe_model_free(model);
  }
}

}  // namespace
}  // namespace transcribe
