// The moonshine family: hyper-parameter checks, loading, geometry, the graphs against a plain C++
// reference, runs, batched runs and the decoding forms, on tiny generated models.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "arch/moonshine/moonshine.h"
#include "dump.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/moonshine_names.h"
#include "names/seq2seq_names.h"
#include "names/tensor_names.h"
#include "run_loops.h"
#include "test_support.h"
#include "vory/testing/moonshine_model_builders.h"

namespace transcribe::test {
namespace {

namespace an = audio_lm_names;
namespace cl = causal_lm_names;
namespace mo = moonshine_names;
namespace s2 = seq2seq_names;

using vory::testing::kTinyMoonshineEos;
using vory::testing::kTinyMoonshineHello;
using vory::testing::kTinyMoonshineWorld;
using vory::testing::moonshine_builder;
using vory::testing::TinyMoonshine;

struct Loaded : FamilySession<moonshine::MoonshineModel, moonshine::MoonshineSession> {
  transcribe_status new_session(int32_t kv_type = 0) { return open_session(1, kv_type); }
};

int load(const TempDir& dir, const TinyMoonshine& s, Loaded& out, int32_t device_kind = kDeviceCpu,
         int32_t kv_type = 0) {
  if (int st = load_model(dir / "m.gguf", moonshine_builder(s), out); st != TRANSCRIBE_OK) return st;
  out.m().device_kind = device_kind;
  return out.new_session(kv_type);
}

std::vector<float> noise(int32_t n, uint32_t seed = 5) { return noisy_sine(n, seed, 0.4f, 0.03f, 0.2f); }

transcribe_run_params params() { return default_run_params(); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm) { return run_status(l.session, pcm); }

// The tokens of the last run, read back through the tokenizer from the raw text is lossy; the session keeps
// no token list, so runs are compared by text and status.
struct Outcome {
  int status;
  std::string text, raw;
  size_t segments;
  bool operator==(const Outcome&) const = default;
};
Outcome outcome_of(Loaded& l, int st) {
  return {st, transcribe_result_text(l.session), transcribe_result_raw_text(l.session),
          static_cast<size_t>(transcribe_result_segment_count(l.session))};
}
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.status << ", \"" << o.text << "\", " << o.segments << "}";
}

transcribe_status run_batch(Loaded& l, const std::vector<std::vector<float>>& items) {
  auto [pcm, n] = batch_input(items);
  l.session->batch_results.clear();
  return l.model->ops->run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(items.size()), params());
}

// ---- hyper-parameters and loading ----

TEST(MoonshineHparams, EveryCheckRefusesWithItsMessage) {
  TempDir dir;
  const TinyMoonshine s;
  auto set_arr = [](const char* key, std::vector<uint32_t> v) {
    return [key, v](GgufBuilder& b) { b.set_array_u32(key, v); };
  };
  const std::vector<FileEdit> edits = {
      {"zero encoder ffn", [](auto& b) { b.set_u32("stt.moonshine.encoder.ffn_dim", 0); },
       "moonshine: encoder hparams must be positive"},
      {"encoder heads", [](auto& b) { b.set_u32("stt.moonshine.encoder.n_heads", 5); },
       "moonshine: enc d_model (32) not divisible by n_heads (5)"},
      {"zero positions", [](auto& b) { b.set_u32("stt.moonshine.decoder.max_position_embeddings", 0); },
       "moonshine: decoder hparams must be positive"},
      // A count the file's tensors cannot back is refused before any layer table is sized from it.
      {"decoder layers beyond the tensors", [](auto& b) { b.set_u32("stt.moonshine.decoder.n_layers", 800000000); },
       "moonshine: KV \"stt.moonshine.decoder.n_layers\" = 800000000 layers, more than the file's"},
      {"decoder heads", [](auto& b) { b.set_u32("stt.moonshine.decoder.n_heads", 3); },
       "moonshine: dec d_model (32) not divisible by n_heads (3)"},
      {"widths differ", [](auto& b) { b.set_u32("stt.moonshine.decoder.d_model", 64); },
       "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
      {"encoder activation in capitals", [](auto& b) { b.set_string("stt.moonshine.encoder.activation", "GELU"); },
       "moonshine: only \"gelu\" encoder activation is supported (got \"GELU\")"},
      {"encoder activation with a suffix",
       [](auto& b) { b.set_string("stt.moonshine.encoder.activation", "gelu_new"); }, "(got \"gelu_new\")"},
      {"decoder activation", [](auto& b) { b.set_string("stt.moonshine.decoder.activation", "gelu"); },
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"untied", [](auto& b) { b.set_bool("stt.moonshine.decoder.tie_word_embeddings", false); },
       "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"attention bias", [](auto& b) { b.set_bool("stt.moonshine.attention_bias", true); },
       "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
      {"rotary zero", [](auto& b) { b.set_f32("stt.moonshine.partial_rotary_factor", 0.0f); },
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary above one", [](auto& b) { b.set_f32("stt.moonshine.partial_rotary_factor", 1.5f); },
       "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"mel front end", [](auto& b) { b.set_string("stt.frontend.type", "mel"); },
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"sample rate", [](auto& b) { b.set_u32("stt.frontend.sample_rate", 8000); },
       "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"two strides", set_arr("stt.moonshine.conv_stem.strides", {4, 2}),
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
      {"last channels", set_arr("stt.moonshine.conv_stem.channels", {32, 48, 40}),
       "moonshine: conv stem channels [32, 48, 40] disagree with enc_d_model=32"},
      {"group count", [](auto& b) { b.set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"unset start token", [](auto& b) { b.set_u32("stt.moonshine.decoder_start_token_id", 0xFFFFFFFFu); },
       "moonshine: special token IDs must be set"},
      {"missing eos", [](auto& b) { b.remove_key("stt.moonshine.eos_token_id"); },
       "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
      {"missing stem array", [](auto& b) { b.remove_key("stt.moonshine.conv_stem.kernel_sizes"); },
       "moonshine: missing required KV stt.moonshine.conv_stem.kernel_sizes"},
      {"stem not an array", [](auto& b) { b.set_u32("stt.moonshine.conv_stem.channels", 32); },
       "moonshine: KV stt.moonshine.conv_stem.channels is not an array"},
      {"float stem array",
       [](auto& b) {
         b.set_array_f32("stt.moonshine.conv_stem.strides", {4, 2, 2});
       },
       "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
      {"mistyped optional u32", [](auto& b) { b.set_f32("stt.moonshine.pad_head_dim_to_multiple_of", 1.0f); },
       "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
      {"mistyped optional bool", [](auto& b) { b.set_u32("stt.moonshine.attention_bias", 1); },
       "moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
  };
  expect_each_refused([&] { return moonshine_builder(s); }, edits, dir / "bad.gguf");
}

TEST(MoonshineLoad, TensorCatalogueRefusals) {
  TempDir dir;
  const TinyMoonshine s;
  struct Case {
    const char* what;
    std::function<void(vory::testing::TensorValues&)> adjust;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"fc1 without the gate half",
       [](auto& t) {
         if (t.name == layer_tensor_name(s2::kDecBlocks, 0, an::kFc1W)) {
           t.shape = {32, 32};
           t.values.resize(32 * 32);
         }
       },
       "moonshine: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch"},
      {"quantised norm",
       [](auto& t) {
         if (t.name == an::kFinalNormW) t.type = GGML_TYPE_F16;
       },
       "moonshine: tensor \"enc.final_norm.weight\" type mismatch"},
      {"quantised conv",
       [](auto& t) {
         if (t.name == layer_tensor_name(an::kConv, 1, an::kWeight)) t.type = GGML_TYPE_BF16;
       },
       "moonshine: tensor \"enc.conv.1.weight\" type mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(moonshine_builder(s, c.adjust), dir / "bad.gguf", c.message);
  }
}

TEST(MoonshineLoad, CapabilitiesDefaultsAndFreeMiddleChannel) {
  TempDir dir;
  TinyMoonshine s;
  s.max_positions = 200;
  s.channels = {32, 80, 32};  // the middle channel count is free
  moonshine_builder(s).write(dir / "m.gguf");
  // Absent optional keys take their defaults.
  GgufBuilder b = moonshine_builder(s);
  b.remove_key("stt.moonshine.partial_rotary_factor");
  b.write(dir / "m.gguf");
  Loaded l;
  ASSERT_EQ(transcribe_model_load_file((dir / "m.gguf").c_str(), nullptr, &l.model), TRANSCRIBE_OK);
  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.max_audio_ms, 50000);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(l.model->variant, "moonshine");
  const auto& hp = l.m().hp;
  EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
  EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
  EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
  EXPECT_EQ(hp.groupnorm_num_groups, 1);
  EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
  // A session on another family's model is refused.
  RegisterTiny reg;
  tiny_builder().write(dir / "tiny.gguf");
  LoadedModel tiny;
  ASSERT_EQ(load(dir / "tiny.gguf", tiny), TRANSCRIBE_OK);
  transcribe_session* other = nullptr;
  EXPECT_EQ(moonshine::moonshine_init_context(tiny.m, nullptr, &other), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(other, nullptr);
}

TEST(MoonshineGeometry, FramesAndHeads) {
  moonshine::MoonshineHParams hp;
  hp.conv_kernel_sizes = {8, 4, 3};
  hp.conv_strides = {4, 2, 2};
  struct Frames {
    int64_t samples;
    int32_t t_enc;
  };
  for (const Frames& f : {Frames{16000, 998}, Frames{35, 0}, Frames{36, 1}, Frames{7, 0}, Frames{4000, 248}}) {
    EXPECT_EQ(moonshine::encoder_frames(hp, f.samples), f.t_enc) << f.samples;
  }
  struct Heads {
    int32_t d, heads, pad;
    float factor;
    int32_t hd, hd_p, rot;
  };
  for (const Heads& h :
       {Heads{320, 8, 0, 0.9f, 40, 40, 36}, Heads{512, 8, 0, 0.9f, 64, 64, 56}, Heads{320, 8, 64, 0.9f, 40, 64, 36},
        Heads{32, 2, 0, 1.0f, 16, 16, 16}, Heads{32, 2, 0, 0.5f, 16, 16, 8}}) {
    hp.pad_head_dim_to_multiple_of = h.pad;
    hp.partial_rotary_factor = h.factor;
    const moonshine::HeadGeometry g = moonshine::head_geometry(hp, h.heads, h.d);
    EXPECT_EQ(g.hd, h.hd);
    EXPECT_EQ(g.hd_p, h.hd_p);
    EXPECT_EQ(g.rot, h.rot) << h.d << "/" << h.heads << " x " << h.factor;
  }
}

// ---- a plain reference of the graphs ----

using Weights = std::map<std::string, vory::testing::TensorValues>;

Weights weights_of(const TinyMoonshine& s) {
  Weights w;
  vory::testing::moonshine_tensors(s, [&](vory::testing::TensorValues t) { w[t.name] = std::move(t); });
  return w;
}

// y[r] = sum_j W[r*in + j] x[j] (+ b[r]).
std::vector<float> linear(const std::vector<float>& W, const std::vector<float>* b, const std::vector<float>& x,
                          int64_t out) {
  const auto in = static_cast<int64_t>(x.size());
  std::vector<float> y(static_cast<size_t>(out));
  for (int64_t r = 0; r < out; ++r) {
    double acc = b != nullptr ? (*b)[static_cast<size_t>(r)] : 0.0;
    for (int64_t j = 0; j < in; ++j) acc += double(W[static_cast<size_t>(r * in + j)]) * x[static_cast<size_t>(j)];
    y[static_cast<size_t>(r)] = static_cast<float>(acc);
  }
  return y;
}

std::vector<float> layer_norm_ref(const std::vector<float>& x, const std::vector<float>& w) {
  const auto [mean, var] = row_moments(x.data(), x.size());
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + 1e-5) * w[i]);
  return y;
}

void rope_ref(std::vector<float>& v, int32_t heads, int32_t hd, int32_t rot, int32_t pos) {
  for (int32_t h = 0; h < heads; ++h) {
    for (int32_t i = 0; i < rot / 2; ++i) {
      const double theta = pos * std::pow(10000.0, -2.0 * i / rot);
      float& a = v[static_cast<size_t>(h * hd + 2 * i)];
      float& b = v[static_cast<size_t>(h * hd + 2 * i + 1)];
      const double x0 = a, x1 = b;
      a = static_cast<float>(x0 * std::cos(theta) - x1 * std::sin(theta));
      b = static_cast<float>(x0 * std::sin(theta) + x1 * std::cos(theta));
    }
  }
}

struct Reference {
  const TinyMoonshine& s;
  Weights w;
  int32_t rot;
  const std::vector<float>& val(const std::string& n) const { return w.at(n).values; }

  // Adds to each row of x the rotary self-attention over the rows normed by `norm`, row i seeing the rows below
  // limit(i), through the projections q, k, v and out.
  void self_attention(std::vector<std::vector<float>>& x, const std::string& norm, const std::string& q_w,
                      const std::string& k_w, const std::string& v_w, const std::string& out_w,
                      const std::function<size_t(size_t)>& limit) const {
    const int32_t hd = s.d / s.heads;
    std::vector<std::vector<float>> q, k, v;
    for (size_t t = 0; t < x.size(); ++t) {
      const auto h = layer_norm_ref(x[t], val(norm));
      q.push_back(linear(val(q_w), nullptr, h, s.d));
      k.push_back(linear(val(k_w), nullptr, h, s.d));
      v.push_back(linear(val(v_w), nullptr, h, s.d));
      rope_ref(q.back(), s.heads, hd, rot, static_cast<int32_t>(t));
      rope_ref(k.back(), s.heads, hd, rot, static_cast<int32_t>(t));
    }
    const auto a = reference_attention_frames(q, k, v, s.heads, hd, limit);
    for (size_t t = 0; t < x.size(); ++t) {
      const auto o = linear(val(out_w), nullptr, a[t], s.d);
      for (int32_t c = 0; c < s.d; ++c) x[t][c] += o[c];
    }
  }

  std::vector<std::vector<float>> encode(const std::vector<float>& pcm) const {
    const int32_t k0 = s.kernels[0], k1 = s.kernels[1], k2 = s.kernels[2];
    const int32_t c0 = s.channels[0], c1 = s.channels[1];
    const auto l1 = static_cast<int32_t>((pcm.size() - k0) / s.strides[0] + 1);
    std::vector<std::vector<float>> x(static_cast<size_t>(l1), std::vector<float>(static_cast<size_t>(c0)));
    const auto& w0 = val(layer_tensor_name(an::kConv, 0, an::kWeight));
    for (int32_t t = 0; t < l1; ++t)
      for (int32_t c = 0; c < c0; ++c) {
        double acc = 0;
        for (int32_t k = 0; k < k0; ++k) acc += double(w0[c * k0 + k]) * pcm[static_cast<size_t>(t * s.strides[0] + k)];
        x[t][c] = std::tanh(static_cast<float>(acc));
      }
    double mean = 0, var = 0, n = double(l1) * c0;
    for (auto& f : x)
      for (float v : f) mean += v;
    mean /= n;
    for (auto& f : x)
      for (float v : f) var += (v - mean) * (v - mean);
    var /= n;
    const auto& gw = val(mo::kConvNormW);
    const auto& gb = val(mo::kConvNormB);
    for (auto& f : x)
      for (int32_t c = 0; c < c0; ++c) f[c] = static_cast<float>((f[c] - mean) / std::sqrt(var + 1e-5) * gw[c] + gb[c]);
    auto conv = [&](const std::vector<std::vector<float>>& in, const std::string& name, int32_t k_size, int32_t stride,
                    int32_t c_out) {
      const auto& wt = val(name + ".weight");
      const auto& bias = val(name + ".bias");
      const auto c_in = static_cast<int32_t>(in[0].size());
      const auto len = static_cast<int32_t>((in.size() - k_size) / stride + 1);
      std::vector<std::vector<float>> y(static_cast<size_t>(len), std::vector<float>(static_cast<size_t>(c_out)));
      for (int32_t t = 0; t < len; ++t)
        for (int32_t o = 0; o < c_out; ++o) {
          double acc = bias[o];
          for (int32_t ci = 0; ci < c_in; ++ci)
            for (int32_t k = 0; k < k_size; ++k)
              acc += double(wt[(static_cast<size_t>(o) * c_in + ci) * k_size + k]) * in[t * stride + k][ci];
          y[t][o] = gelu_erf(static_cast<float>(acc));
        }
      return y;
    };
    x = conv(x, "enc.conv.1", k1, s.strides[1], c1);
    x = conv(x, "enc.conv.2", k2, s.strides[2], s.d);
    for (int32_t b = 0; b < s.enc_layers; ++b) {
      const std::string p = layer_tensor_name(an::kBlocks, b, "");
      const size_t n = x.size();
      self_attention(x, p + an::kNormAttnW, p + an::kQW, p + an::kKW, p + an::kVW, p + an::kOutW,
                     [n](size_t) { return n; });
      for (size_t t = 0; t < x.size(); ++t) {
        auto h =
            linear(val(p + an::kFc1W), &val(p + an::kFc1B), layer_norm_ref(x[t], val(p + an::kNormFfnW)), s.enc_ffn);
        for (float& f : h) f = gelu_erf(f);
        const auto y = linear(val(p + an::kFc2W), &val(p + an::kFc2B), h, s.d);
        for (int32_t c = 0; c < s.d; ++c) x[t][c] += y[c];
      }
    }
    for (auto& f : x) f = layer_norm_ref(f, val(an::kFinalNormW));
    return x;
  }

  // Log-probabilities of every position of `tokens` decoded from position 0.
  std::vector<std::vector<float>> decode(const std::vector<int32_t>& tokens,
                                         const std::vector<std::vector<float>>& enc) const {
    const auto& emb = val(cl::kTokenEmbd);
    std::vector<std::vector<float>> x;
    for (int32_t t : tokens) x.emplace_back(emb.begin() + t * s.d, emb.begin() + (t + 1) * s.d);
    for (int32_t b = 0; b < s.dec_layers; ++b) {
      const std::string p = layer_tensor_name(s2::kDecBlocks, b, "");
      std::vector<std::vector<float>> cq, ck, cv;
      self_attention(x, p + s2::kNormSelfW, p + s2::kSelfQW, p + s2::kSelfKW, p + s2::kSelfVW, p + s2::kSelfOutW,
                     [](size_t i) { return i + 1; });
      for (size_t t = 0; t < x.size(); ++t) {
        cq.push_back(linear(val(p + s2::kCrossQW), nullptr, layer_norm_ref(x[t], val(p + s2::kNormCrossW)), s.d));
      }
      for (const auto& e : enc) {
        ck.push_back(linear(val(p + s2::kCrossKW), nullptr, e, s.d));
        cv.push_back(linear(val(p + s2::kCrossVW), nullptr, e, s.d));
      }
      const auto c = reference_attention_frames(cq, ck, cv, s.heads, s.d / s.heads);
      for (size_t t = 0; t < x.size(); ++t) {
        const auto o = linear(val(p + s2::kCrossOutW), nullptr, c[t], s.d);
        for (int32_t i = 0; i < s.d; ++i) x[t][i] += o[i];
        const auto g = linear(val(p + an::kFc1W), &val(p + an::kFc1B), layer_norm_ref(x[t], val(p + an::kNormFfnW)),
                              2 * s.dec_ffn);
        std::vector<float> gated(static_cast<size_t>(s.dec_ffn));
        for (int32_t i = 0; i < s.dec_ffn; ++i) {
          const float gate = g[s.dec_ffn + i];
          gated[i] = g[i] * gate / (1.0f + std::exp(-gate));
        }
        const auto y = linear(val(p + an::kFc2W), &val(p + an::kFc2B), gated, s.d);
        for (int32_t i = 0; i < s.d; ++i) x[t][i] += y[i];
      }
    }
    std::vector<std::vector<float>> out;
    for (auto& f : x) {
      auto logits = linear(emb, nullptr, layer_norm_ref(f, val(s2::kDecFinalNormW)), s.vocab);
      double mx = *std::max_element(logits.begin(), logits.end()), sum = 0;
      for (float l : logits) sum += std::exp(l - mx);
      for (float& l : logits) l = static_cast<float>(l - mx - std::log(sum));
      out.push_back(logits);
    }
    return out;
  }
};

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return a.size() == b.size() ? m : INFINITY;
}

// The graphs' decoder pass over two tokens from position 0, after a run filled the cross cache.
std::vector<float> graph_decode_two(Loaded& l, int32_t t0, int32_t t1) {
  auto& s = l.s();
  auto& m = l.m();
  EXPECT_EQ(session_compute_ctx_reset(&s, 4), TRANSCRIBE_OK);
  auto g =
      moonshine::moonshine_build_decoder_kv_graph(s.graph_ctx, m.w, m.hp, s.kv, 2, 0, s.enc_t, false, s.flash_decoder);
  EXPECT_NE(g.graph, nullptr);
  // The run gave its scheduler back; this pass gets one of its own.
  std::vector<ggml_backend_t> backends = m.weights.backends.backends;
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
  const int32_t ids[2] = {t0, t1}, pos[2] = {0, 1};
  const float mask[4] = {0.0f, -1e9f, 0.0f, 0.0f};
  ggml_backend_tensor_set(g.token_ids, ids, 0, sizeof ids);
  ggml_backend_tensor_set(g.pos_ids, pos, 0, sizeof pos);
  ggml_backend_tensor_set(g.causal_mask, mask, 0, sizeof mask);
  EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> out = tensor_floats(g.output);
  s.release_run_state();
  return out;
}

// Flash and plain attention, F32 and F16 caches, with and without padded heads, against the reference:
// 2e-3 for F32 paths (the graph sums in float), 3e-2 where keys and values pass through F16.
TEST(MoonshineGraph, EncoderAndDecoderMatchThePlainReference) {
  struct Case {
    const char* what;
    bool flash;
    int32_t kv_type;
    int32_t pad;
    float tol;
  };
  for (const Case& c : {Case{"plain F32", false, 1, 0, 2e-3f}, Case{"flash", true, 1, 0, 3e-2f},
                        Case{"plain F16 cache", false, 2, 0, 3e-2f}, Case{"plain padded heads", false, 1, 24, 2e-3f},
                        Case{"flash padded heads", true, 2, 24, 3e-2f}}) {
    SCOPED_TRACE(c.what);
    TinyMoonshine s;
    s.scripted = false;
    s.enc_layers = 2;
    s.dec_layers = 2;
    s.pad_head_dim = c.pad;
    ScopedEnv no(c.flash ? "TRANSCRIBE_FORCE_FLASH" : "TRANSCRIBE_NO_FLASH", "1");
    LoadedInDir<Loaded> l(s, kDeviceCpu, c.kv_type);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.s().flash_encoder, c.flash);
    const std::vector<float> pcm = noise(1200);
    const int st = run(l, pcm);
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) << st;
    Reference ref{s, weights_of(s), moonshine::head_geometry(l.m().hp, s.heads, s.d).rot};
    const auto enc = ref.encode(pcm);
    ASSERT_EQ(static_cast<int32_t>(enc.size()), l.s().enc_t);
    EXPECT_NE(l.s().enc_t % 16, 0);  // so the plain path pads its keys and masks them
    std::vector<float> flat;
    for (const auto& f : enc) flat.insert(flat.end(), f.begin(), f.end());
    EXPECT_LT(max_abs_diff(flat, l.s().enc_out_host), c.tol);
    const auto logp = ref.decode({vory::testing::kTinyMoonshineBos, 7}, enc);
    std::vector<float> want = logp[0];
    want.insert(want.end(), logp[1].begin(), logp[1].end());
    EXPECT_LT(max_abs_diff(graph_decode_two(l, vory::testing::kTinyMoonshineBos, 7), want), 4 * c.tol);
  }
}

// ---- runs ----

TEST(MoonshineRun, KnownOutputsOnEveryDecodingForm) {
  struct Case {
    const char* what;
    std::vector<int32_t> script;
    bool repeat;
    int32_t positions;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"two words", {kTinyMoonshineHello, kTinyMoonshineWorld}, false, 32, {0, "hello world", " hello world", 1}},
      {"word and suffix",
       {kTinyMoonshineHello, vory::testing::kTinyMoonshineS},
       false,
       32,
       {0, "hellos", " hellos", 1}},
      {"end of stream first", {}, false, 32, {0, "", "", 0}},
      {"a repeating token stops on the guard", {kTinyMoonshineWorld}, true, 200, {19, "world", " world", 1}},
      // 32 copies at the cap: the budget-stop guard trims them to one.
      {"the position cap", {kTinyMoonshineHello}, true, 32, {18, "hello", " hello", 1}},
  };
  for (const Case& c : cases) {
    for (int32_t kind : {kDeviceCpu, kDeviceGpu}) {
      SCOPED_TRACE(std::string(c.what) + (kind == kDeviceGpu ? " (step graph)" : " (per token)"));
      TinyMoonshine s;
      s.script = c.script;
      s.repeat_last = c.repeat;
      s.max_positions = c.positions;
      LoadedInDir<Loaded> l(s, kind);
      ASSERT_EQ(l.status, TRANSCRIBE_OK);
      LogCapture log;
      const int st = run(l, noise(4000));
      EXPECT_EQ(outcome_of(l, st), c.want);
      if (c.want.status == TRANSCRIBE_ERR_TRUNCATED) {
        EXPECT_TRUE(log.contains_at(kLogWarn,
                                    "moonshine run: output truncated at 32 tokens — decode reached the "
                                    "position cap (32) before end-of-stream"));
      }
      if (c.want.status == TRANSCRIBE_ERR_REPETITION) {
        EXPECT_TRUE(log.contains("moonshine run: output began repeating a 1-token block"));
      }
    }
  }
}

TEST(MoonshineRun, DumpingTakesThePerTokenPathAndWritesTheTaps) {
  TempDir dir, dumps;
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello};
  s.repeat_last = true;
  Loaded l;
  ASSERT_EQ(load(dir, s, l, kDeviceGpu), TRANSCRIBE_OK);
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    EXPECT_EQ(outcome_of(l, run(l, noise(2000))), (Outcome{18, "hello", " hello", 1}));
    testing::internal::GetCapturedStderr();
    // Step graphs write no taps: the generation tap at position 20 exists only on the per-token path.
    for (const char* f : {"dec.logits_raw.gen20", "enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.final",
                          "enc.block.0.out", "dec.token_emb", "dec.block.0.out", "dec.logits"}) {
      EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(f) + ".f32"))) << f;
    }
  }
  dump_reset_for_testing();
  dump_init_from_env();
  ASSERT_FALSE(dump_enabled());
}

TEST(MoonshineRun, TooShortInputAndArguments) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, noise(35)), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains_at(kLogError, "moonshine encoder: input too short (n_samples=35 produces T_enc<=0)"));
  EXPECT_EQ(run(l, noise(36)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().enc_t, 1);
  EXPECT_STREQ(transcribe_result_text(l.session), "hello");
  EXPECT_EQ(l.model->ops->run(l.session, nullptr, 10, params()), TRANSCRIBE_ERR_INVALID_ARG);
  const float one = 0.0f;
  EXPECT_EQ(l.model->ops->run(l.session, &one, 0, params()), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(MoonshineRun, RandomWeightsGiveTheSameTokensOnEveryForm) {
  TinyMoonshine s;
  s.scripted = false;
  s.max_positions = 24;
  const std::vector<float> pcm = noise(3000, 9);
  LoadedInDir<Loaded> base(s);
  ASSERT_EQ(base.status, TRANSCRIBE_OK);
  const Outcome want = outcome_of(base, run(base, pcm));
  ASSERT_FALSE(want.raw.empty());
  struct Form {
    const char* what;
    int32_t kind;
    int32_t kv_type;
    const char* flash_env;
  };
  for (const Form& f : {Form{"step graph", kDeviceGpu, 1, nullptr}, Form{"F16 cache", kDeviceCpu, 2, nullptr},
                        Form{"plain attention", kDeviceCpu, 1, "TRANSCRIBE_NO_FLASH"},
                        Form{"step graph, F16, plain", kDeviceGpu, 2, "TRANSCRIBE_NO_FLASH"}}) {
    SCOPED_TRACE(f.what);
    ScopedEnv env(f.flash_env != nullptr ? f.flash_env : "TRANSCRIBE_UNUSED_SWITCH", "1");
    LoadedInDir<Loaded> l(s, f.kind, f.kv_type);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(outcome_of(l, run(l, pcm)), want);
    EXPECT_EQ(l.s().kv.self_k->type, f.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
  }
}

TEST(MoonshineSession, FlashSwitchesCacheTypesAndReuse) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  struct Flash {
    int32_t kind;
    const char* no;
    const char* force;
    bool encoder, decoder;
  };
  for (const Flash& f : {Flash{kDeviceMetal, nullptr, nullptr, true, false},
                         Flash{kDeviceCpu, nullptr, nullptr, true, true}, Flash{kDeviceMetal, nullptr, "1", true, true},
                         Flash{kDeviceCpu, "1", nullptr, false, false}, Flash{kDeviceCpu, "1", "1", true, true},
                         Flash{kDeviceCpu, "0", nullptr, true, true}, Flash{kDeviceCpu, "", nullptr, true, true}}) {
    ScopedEnv no("TRANSCRIBE_NO_FLASH", f.no);
    ScopedEnv force("TRANSCRIBE_FORCE_FLASH", f.force);
    l.m().device_kind = f.kind;
    ASSERT_EQ(l.new_session(), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().flash_encoder, f.encoder) << f.kind << " " << (f.no ? f.no : "-") << (f.force ? f.force : "-");
    EXPECT_EQ(l.s().flash_decoder, f.decoder) << f.kind << " " << (f.no ? f.no : "-") << (f.force ? f.force : "-");
  }
  l.m().device_kind = kDeviceCpu;
  for (int32_t kv : {1, 0, 2}) {
    ASSERT_EQ(l.new_session(kv), TRANSCRIBE_OK);
    ASSERT_EQ(run(l, noise(800)), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv.self_k->type, kv == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32) << kv;
  }
  // Same encoder length: the cache stays; another length: it is made again.
  ASSERT_EQ(l.new_session(), TRANSCRIBE_OK);
  ASSERT_EQ(run(l, noise(800)), TRANSCRIBE_OK);
  const int32_t first = l.s().kv.allocations;
  ASSERT_EQ(run(l, noise(800, 2)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.allocations, first);
  ASSERT_EQ(run(l, noise(1600)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.allocations, first + 1);
}

TEST(MoonshineRun, AbortBeforeAndDuringDecodingLeavesTheSessionUsable) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello, kTinyMoonshineWorld, vory::testing::kTinyMoonshineS};
  for (int32_t kind : {kDeviceCpu, kDeviceGpu}) {
    LoadedInDir<Loaded> l(s, kind);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    for (int answer_at : {1, 2, 3}) {
      SCOPED_TRACE(answer_at);
      AbortCounter counter{0, answer_at, true};
      counter.install(l.session);
      EXPECT_EQ(run(l, noise(2000)), TRANSCRIBE_ERR_ABORTED);
      transcribe_session_set_abort(l.session, nullptr, nullptr);
      EXPECT_EQ(outcome_of(l, run(l, noise(2000))), (Outcome{0, "hello worlds", " hello worlds", 1}));
    }
  }
}

// ---- batched runs ----

TEST(MoonshineBatch, BatchedEqualsEachUtteranceAlone) {
  TinyMoonshine s;
  s.scripted = false;
  s.max_positions = 20;
  const std::vector<std::vector<float>> items = {noise(3000, 1), noise(1800, 2), noise(4200, 3)};
  LoadedInDir<Loaded> single(s);
  ASSERT_EQ(single.status, TRANSCRIBE_OK);
  std::vector<Outcome> alone;
  for (const auto& v : items) alone.push_back(outcome_of(single, run(single, v)));
  for (int32_t kind : {kDeviceCpu, kDeviceGpu}) {
    for (int32_t kv : {1, 2}) {
      SCOPED_TRACE(std::string(kind == kDeviceGpu ? "batched" : "sequential") + (kv == 2 ? " F16" : " F32"));
      LoadedInDir<Loaded> l(s, kind, kv);
      ASSERT_EQ(l.status, TRANSCRIBE_OK);
      ASSERT_EQ(run_batch(l, items), TRANSCRIBE_OK);
      ASSERT_EQ(l.session->batch_results.size(), items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        const UtteranceResult& r = l.session->batch_results[i];
        EXPECT_EQ((Outcome{r.status, r.text, r.raw_text, r.segments.size()}), alone[i]) << i;
      }
    }
  }
}

TEST(MoonshineBatch, FailedUtterancesCacheReuseAndReports) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello};
  LoadedInDir<Loaded> l(s, kDeviceGpu);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // The empty second utterance fails alone and does not widen the others.
  ASSERT_EQ(run_batch(l, {noise(2000), {}, noise(1000)}), TRANSCRIBE_OK);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  EXPECT_EQ(l.session->batch_results[0].text, "hello");
  EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_FALSE(l.session->batch_results[1].has_result);
  EXPECT_EQ(l.session->batch_results[2].text, "hello");
  EXPECT_EQ(l.s().kv.t_enc, moonshine::encoder_frames(l.m().hp, 2000));
  // Same size and longest length: the cache stays; a longer one remakes it.
  const int32_t allocations = l.s().kv.allocations;
  ASSERT_EQ(run_batch(l, {noise(2000, 7), {}, noise(500)}), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.allocations, allocations);
  ASSERT_EQ(run_batch(l, {noise(2400), {}, noise(500)}), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.allocations, allocations + 1);
  // Every utterance too short: one refusal each, and the call itself succeeds.
  ASSERT_EQ(run_batch(l, {noise(20), noise(30)}), TRANSCRIBE_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  for (const auto& r : l.session->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARG);
  // The debug report of a batched call.
  {
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    ASSERT_EQ(run_batch(l, {noise(2000), noise(1000)}), TRANSCRIBE_OK);
    EXPECT_TRUE(log.contains_at(kLogDebug, "moonshine run_batch: n=2 T_enc_max=123 max_n_kv=64"));
  }
  // A batch always asks for flash attention, whatever the environment.
  {
    ScopedEnv no("TRANSCRIBE_NO_FLASH", "1");
    ASSERT_EQ(l.new_session(), TRANSCRIBE_OK);
    ASSERT_EQ(run_batch(l, {noise(2000), noise(1000)}), TRANSCRIBE_OK);
    EXPECT_EQ(l.session->batch_results[1].text, "hello");
  }
  auto& m = l.m();
  auto& ss = l.s();
  ASSERT_EQ(session_compute_ctx_reset(&ss, 16), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(moonshine::moonshine_build_step_graph_batched(ss.graph_ctx, m.w, m.hp, ss.kv, 64, 10, 2, false).graph,
            nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, "moonshine step(batched): requires flash path"));
}

// Each compute allocation of a batched call failing in turn: an utterance whose own encoding fails says 7 in its
// record while the others keep their text, and a failure in the shared decode fails the call with 7.
TEST(MoonshineBatch, EachFailedComputeAllocationIsOutOfMemory) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello};
  LoadedInDir<Loaded> l(s, kDeviceGpu);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items = {noise(2000), noise(1000), noise(1500)};
  auto outcomes = [&] {
    std::vector<Outcome> out;
    for (const UtteranceResult& r : l.session->batch_results)
      out.push_back({r.status, r.text, r.raw_text, r.segments.size()});
    return out;
  };
  ASSERT_EQ(run_batch(l, items), TRANSCRIBE_OK);
  const std::vector<Outcome> clean = outcomes();
  std::set<size_t> failed_alone;
  fail_each_compute_alloc([&](int32_t nth) {
    SCOPED_TRACE(nth);
    const int st = run_batch(l, items);
    if (st != TRANSCRIBE_OK) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_OUT_OF_MEMORY);
      return;
    }
    const std::vector<Outcome> got = outcomes();
    ASSERT_EQ(got.size(), clean.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == clean[i]) continue;
      EXPECT_EQ(got[i], (Outcome{TRANSCRIBE_ERR_OUT_OF_MEMORY, "", "", 0})) << i;
      failed_alone.insert(i);
    }
  });
  EXPECT_EQ(failed_alone.size(), items.size());
}

TEST(MoonshineBatch, TruncatedUtteranceIsReported) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineWorld};
  s.repeat_last = true;
  LoadedInDir<Loaded> l(s, kDeviceGpu);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  ASSERT_EQ(run_batch(l, {noise(2000), noise(900)}), TRANSCRIBE_OK);
  for (const auto& r : l.session->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r.text, "world");
  }
  EXPECT_TRUE(l.session->truncated);
  EXPECT_TRUE(log.contains_at(kLogWarn,
                              "moonshine run_batch: 2 of 2 utterances truncated — decode reached the "
                              "position cap (32)"));
}

TEST(MoonshineBatch, ThroughTheFunctionInterface) {
  TempDir dir;
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello, kTinyMoonshineWorld};
  const std::vector<float> a = noise(2000), b = noise(900);
  for (int32_t kind : {kDeviceCpu, kDeviceGpu}) {
    Loaded l;
    ASSERT_EQ(load(dir, s, l, kind), TRANSCRIBE_OK);
    const float* pcm[3] = {a.data(), nullptr, b.data()};
    const int32_t n[3] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size())};
    const transcribe_run_params p = params();
    ASSERT_EQ(transcribe_run_batch(l.session, pcm, n, 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_result_count(l.session), 3);
    for (int32_t i : {0, 2}) {
      EXPECT_EQ(transcribe_batch_result_status(l.session, i), TRANSCRIBE_OK);
      EXPECT_STREQ(transcribe_batch_result_text(l.session, i), "hello world");
      EXPECT_STREQ(transcribe_batch_result_raw_text(l.session, i), " hello world");
      EXPECT_EQ(transcribe_batch_result_segment_count(l.session, i), 1);
    }
    EXPECT_EQ(transcribe_batch_result_status(l.session, 1), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_STREQ(transcribe_batch_result_text(l.session, 1), "");
    EXPECT_EQ(transcribe_batch_result_status(l.session, 3), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_STREQ(transcribe_batch_result_text(l.session, -1), "");
    // A non-finite sample anywhere refuses the whole call and leaves no results.
    std::vector<float> bad = b;
    bad[10] = std::nanf("");
    pcm[2] = bad.data();
    EXPECT_EQ(transcribe_run_batch(l.session, pcm, n, 3, &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_batch_result_count(l.session), 0);
    EXPECT_EQ(transcribe_run_batch(l.session, pcm, n, 0, &p), TRANSCRIBE_ERR_INVALID_ARG);
  }
  // A family without a batch hook runs utterance by utterance.
  RegisterTiny reg;
  tiny_builder().write(dir / "tiny.gguf");
  Loaded t;
  ASSERT_EQ(transcribe_model_load_file((dir / "tiny.gguf").c_str(), nullptr, &t.model), TRANSCRIBE_OK);
  ASSERT_EQ(t.new_session(), TRANSCRIBE_OK);
  const float* pcm[2] = {a.data(), b.data()};
  const int32_t n[2] = {100, 200};
  ASSERT_EQ(transcribe_run_batch(t.session, pcm, n, 2, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_batch_result_count(t.session), 2);
  EXPECT_STREQ(transcribe_batch_result_text(t.session, 0), "n=100");
  EXPECT_STREQ(transcribe_batch_result_text(t.session, 1), "n=200");
}

TEST(MoonshineGraph, BuilderLimits) {
  TinyMoonshine s;
  s.script = {kTinyMoonshineHello};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(l, noise(1000)), TRANSCRIBE_OK);
  auto& m = l.m();
  auto& ss = l.s();
  const int32_t n_ctx = ss.kv.n_ctx;
  LogCapture log;
  ASSERT_EQ(session_compute_ctx_reset(&ss, 8), TRANSCRIBE_OK);
  EXPECT_NE(
      moonshine::moonshine_build_decoder_kv_graph(ss.graph_ctx, m.w, m.hp, ss.kv, 2, n_ctx - 2, ss.enc_t, true, true)
          .graph,
      nullptr);
  EXPECT_EQ(
      moonshine::moonshine_build_decoder_kv_graph(ss.graph_ctx, m.w, m.hp, ss.kv, 2, n_ctx - 1, ss.enc_t, true, true)
          .graph,
      nullptr);
  EXPECT_TRUE(log.contains("moonshine decoder_kv: n_kv=33 exceeds n_ctx=32"));
  ASSERT_EQ(session_compute_ctx_reset(&ss, 8), TRANSCRIBE_OK);
  EXPECT_NE(moonshine::moonshine_build_step_graph(ss.graph_ctx, m.w, m.hp, ss.kv, n_ctx, ss.enc_t, true).graph,
            nullptr);
  EXPECT_EQ(moonshine::moonshine_build_step_graph(ss.graph_ctx, m.w, m.hp, ss.kv, n_ctx + 1, ss.enc_t, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains("moonshine step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
}

// Runs only with TRANSCRIBE_NO_REPETITION_GUARD=1 in the environment (its own ctest entry): the guard's
// switch is read once per process.
TEST(MoonshineNoGuard, RepeatsUpToThePositionCap) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  TinyMoonshine s;
  s.script = {kTinyMoonshineWorld};
  s.repeat_last = true;
  s.max_positions = 80;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const Outcome o = outcome_of(l, run(l, noise(2000)));
  EXPECT_EQ(o.status, TRANSCRIBE_ERR_TRUNCATED);
  std::string want;
  for (int i = 0; i < 80; ++i) want += " world";
  EXPECT_EQ(o.raw, want);
}

}  // namespace
}  // namespace transcribe::test
