// Cache-aware streaming of the parakeet family: the chunk graph with its key/value and convolution caches
// against a plain computation of the same layer over the whole sequence, and the steady stream (reused
// graph, memoised positions, key/value caches) against the stream rebuilt chunk by chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_cache_stream.h"
#include "cpu_simd.h"
#include "cpu_stream_product.h"
#include "dump.h"
#include "ggml-cpu.h"
#include "names/transducer_names.h"
#include "parakeet_reference.h"
#include "run_loops.h"
#include "test_support.h"
#include "vory/testing/speech_model_builders.h"

namespace transcribe::test {
namespace {

namespace tn = transducer_names;

namespace pk = parakeet;

constexpr int32_t kD = 16, kHeads = 2, kFf = 32, kKernel = 3, kChannels = 4, kMels = 16;
constexpr int32_t kLeft = 4, kRight = 1;  // chunks of two encoder frames, two chunks of left context

struct StreamModel {
  int32_t layers = 1;
  ggml_type pointwise = GGML_TYPE_F32;
  // Without a blank bias the head always emits token 1; with one, a random head whose blank logit is
  // raised by it.
  float blank_bias = NAN;
  int32_t d = kD;
  int32_t right = kRight;
  ggml_type matrices = GGML_TYPE_F32;
};

// A chunked_limited RNN-T model with a causal convolution and random weights.
void write_model(const StreamModel& sm, const std::filesystem::path& path) {
  // Without a blank bias the head always emits token 1 (ten symbols a frame), so the transcript counts the
  // decoded frames.
  const vory::testing::TinyParakeet s{.head = "rnnt",
                                      .d = sm.d,
                                      .heads = kHeads,
                                      .dff = kFf * sm.d / kD,
                                      .kernel = kKernel,
                                      .channels = kChannels,
                                      .mels = kMels,
                                      .layers = sm.layers,
                                      .style = "chunked_limited",
                                      .left = kLeft,
                                      .right = sm.right,
                                      .favour_token = std::isnan(sm.blank_bias),
                                      .pieces = {"<unk>", "\xE2\x96\x81the",
                                                 "\xE2\x96\x81"
                                                 "cat",
                                                 "s", "\xE2\x96\x81on", "<b5>"},
                                      .seed = 500,
                                      .matrix_type = sm.matrices};
  // Embeddings and output weights in [-2, 2] rather than the builder's [-0.3, 0.3] make a head whose choice
  // varies from frame to frame.
  const auto amplify = [](vory::testing::TensorValues& t) {
    for (float& v : t.values) v *= 2.0f / 0.3f;
  };
  GgufBuilder b = vory::testing::parakeet_builder(s, [&](vory::testing::TensorValues& t) {
    if (t.name.find("conv.pointwise") != std::string::npos && t.name.ends_with(".weight")) t.type = sm.pointwise;
    // The subsampling's output rows (channels times frequencies) are too short for Q8_0 blocks.
    if (t.type == GGML_TYPE_Q8_0 && t.shape[0] % 32 != 0) t.type = GGML_TYPE_F16;
    if (t.name == tn::kPredEmbedW) amplify(t);
    if (!s.favour_token && t.name == tn::kJointOutW) amplify(t);
    if (!s.favour_token && t.name == tn::kJointOutB) {
      t.values.assign(t.values.size(), 0.0f);
      t.values[5] = sm.blank_bias;
    }
  });
  b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {kLeft, sm.right, kLeft, 1 - sm.right});
  b.set_i32("stt.parakeet.encoder.conv_context_left", kKernel - 1);
  b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
  b.write(path);
}

transcribe_model* load_model(const StreamModel& sm, const TempDir& dir, const char* name) {
  write_model(sm, dir / name);
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / name).c_str(), nullptr, &m), TRANSCRIBE_OK);
  return m;
}

transcribe_session* session_for(transcribe_model* m, int32_t threads = 1) {
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  p.n_threads = threads;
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

// ---------------------------------------------------------------------------------------------------
// The chunk graph against the plain computation

// Two sets of caches of one layer on the CPU backend, zeroed: a chunk reads one set and writes the other.
// The key and value buffers have room for the first chunk's three frames after the cached ones.
struct LayerCaches {
  static constexpr int32_t kRoom = 3;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  ggml_tensor *channel[2] = {}, *time[2] = {}, *k[2] = {}, *v[2] = {};
  explicit LayerCaches(ggml_backend_t backend) {
    ggml_init_params ip{};
    ip.mem_size = 16 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    for (int i = 0; i < 2; ++i) {
      channel[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kLeft);
      time[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kKernel - 1);
      k[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, kLeft + kRoom);
      v[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kLeft + kRoom, kD);
    }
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
  std::vector<ggml_backend_t> backends = m->weights.backends.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                      pk::kEncoderGraphNodes, false, true);
  // The steady chunk's position projections, memoised once: 4 cached and 2 new keys, 7 positions.
  transcribe::SessionCore core;  // outlives the runtime, whose scheduler computes on its CPU backend
  pk::CacheStreamRuntime rt;
  rt.w = m->w;
  pos_table(kD, 7, 5.0, rt.pos_buf);
  ASSERT_EQ(pk::stream_fill_pos_cache(rt, &core, m, 7), TRANSCRIBE_OK);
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
    LayerCaches caches(m->weights.backends.primary);
    // The first chunk has 16 mel frames and no cache; later chunks put 9 cached frames before 16 new ones
    // and drop the 2 pre-encoded frames that repeat the previous chunk.
    const std::vector<std::pair<int32_t, int32_t>> chunks = {{16, 0}, {25, 2}, {25, 2}, {25, 2}, {25, 2}};
    Rows pre_all, out_all;
    std::vector<int64_t> starts;
    int64_t channel_len = 0, total = 0;
    uint64_t seed = 40;
    int set = 0;  // the caches the chunk reads
    for (const auto& [frames, drop] : chunks) {
      ggml_init_params ip{};
      ip.mem_size = 8u << 20;
      ip.no_alloc = true;
      ggml_context* ctx = ggml_init(ip);
      pk::StreamCaches io;
      io.t_cache = kLeft;
      io.channel_in = {caches.channel[set]};
      io.channel_out = {caches.channel[1 - set]};
      io.time_in = {caches.time[set]};
      io.time_out = {caches.time[1 - set]};
      if (kv) {
        io.k_in = {caches.k[set]};
        io.v_in = {caches.v[set]};
        io.k_out = {caches.k[1 - set]};
        io.v_out = {caches.v[1 - set]};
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
        pos_table(kD, g.pos_emb_in->ne[1], static_cast<double>(keys - 1), pos);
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
      set = 1 - set;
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
    // The convolution is causal: the kernel's K - 1 frames before each frame.
    const Rows ref = reference_block(pre_all, total, m->hp, m->w.blocks[0], visible, kKernel - 1);
    ASSERT_EQ(ref.size(), out_all.size());
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(ref[i]) - out_all[i]));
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
  int32_t graph_nodes = 0;  // of the chunk graphs the session keeps at the end
};

// Streams `pcm` twice in 80 ms feeds, at most one chunk each, keeping each chunk's encoder output.
Streamed stream(transcribe_model* model, const std::vector<float>& pcm, int32_t threads = 1) {
  Streamed r;
  transcribe_session* sess = session_for(model, threads);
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
  for (const pk::StreamGraphCache& g : ps->cache_stream.rt->graph) {
    if (g.g.graph != nullptr) r.graph_nodes += ggml_graph_n_nodes(g.g.graph);
  }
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
    // Two streams of one session: per stream the first chunk, the first steady chunk of each of the two cache
    // sets and the finalize chunk build; every other chunk re-runs the steady graph of its set.
    EXPECT_LE(fast.graph_builds, 8);
    EXPECT_EQ(rebuilt.graph_builds, 2 * static_cast<int64_t>(rebuilt.enc.size()));
    EXPECT_GE(fast.memo_fills, 2);
    EXPECT_EQ(fast.pointwise, c.model.pointwise);
    const auto* m = static_cast<const pk::Model*>(model);
    EXPECT_EQ(m->w.blocks[0].pointwise1_w->type, c.model.pointwise);  // no widened copies beside the file's kernels
    transcribe_model_free(model);
  }
}

void expect_frame_products_as_ggmls() {
  struct Case {
    ggml_type type;
    int64_t k, m, stride;
    bool bias;
    int threads;
  };
  const auto make = [](ggml_context* ctx, ggml_type type, int64_t k, int64_t m, uint64_t seed, float spread) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, k, m);
    Rows v = random_floats(static_cast<size_t>(k * m), seed);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::ldexp(v[i], static_cast<int>(i * 7 % 17) - 8) * spread;
    if (type == GGML_TYPE_F32) {
      std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    } else {
      ggml_quantize_chunk(type, v.data(), t->data, 0, m, k, nullptr);
    }
    return t;
  };
  const ggml_type f16 = GGML_TYPE_F16, q8 = GGML_TYPE_Q8_0;
  for (const Case cs :
       {Case{f16, 64, 1, 64, false, 1}, Case{f16, 1024, 37, 1024, true, 3}, Case{f16, 4096, 64, 4096, true, 2},
        Case{f16, 192, 9, 256, true, 2}, Case{q8, 32, 3, 32, false, 2}, Case{q8, 1024, 37, 1024, true, 3},
        Case{q8, 4096, 16, 4096, true, 2}, Case{q8, 96, 9, 160, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << ggml_type_name(cs.type) << " K=" << cs.k << " M=" << cs.m << " threads "
                                      << cs.threads);
    if (cs.type == f16 && ggml_kernel_path() == CpuKernelPath::None) continue;  // ggml built for more than this path
    ggml_init_params ip{size_t{64} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* rows = make(ctx, cs.type, cs.stride, cs.m, 61, 0.01f);
    ggml_tensor* w = ggml_view_2d(ctx, rows, cs.k, cs.m, rows->nb[1], 0);
    ggml_tensor* x = make(ctx, GGML_TYPE_F32, cs.k, 1, 62, 1.0f);
    ggml_tensor* b = cs.bias ? make(ctx, GGML_TYPE_F32, cs.m, 1, 63, 1.0f) : nullptr;
    ggml_tensor* own = stream_frame_product(ctx, w, x, b);
    ASSERT_NE(own, nullptr);
    ggml_tensor* route = ggml_mul_mat(ctx, w, x);
    if (b != nullptr) route = ggml_add(ctx, route, b);
    ASSERT_TRUE(ggml_are_same_shape(own, route));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, own);
    ggml_build_forward_expand(gf, route);
    // Twice, with another frame the second time: a node's rows are all taken again in its next run.
    for (uint64_t run = 0; run < 2; ++run) {
      if (run == 1) std::memcpy(x->data, make(ctx, GGML_TYPE_F32, cs.k, 1, 72, 3.0f)->data, ggml_nbytes(x));
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, cs.threads), GGML_STATUS_SUCCESS);
      EXPECT_EQ(std::memcmp(own->data, route->data, ggml_nbytes(own)), 0) << "run " << run;
    }
    ggml_free(ctx);
  }
  ggml_init_params ip{size_t{8} << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = make(ctx, GGML_TYPE_F32, 64, 1, 64, 1.0f);
  EXPECT_EQ(stream_frame_product(ctx, make(ctx, GGML_TYPE_F16, 48, 4, 65, 1.0f), make(ctx, GGML_TYPE_F32, 48, 1, 66, 1),
                                 nullptr),
            nullptr);  // rows not a multiple of ggml's step (64, or 32 on AVX2)
  EXPECT_EQ(stream_frame_product(ctx, make(ctx, GGML_TYPE_F16, 64, 4, 67, 1.0f), make(ctx, GGML_TYPE_F32, 64, 2, 68, 1),
                                 nullptr),
            nullptr);  // two frames
  for (const ggml_type other : {GGML_TYPE_F32, GGML_TYPE_Q4_0}) {
    EXPECT_EQ(stream_frame_product(ctx, make(ctx, other, 64, 4, 69, 1.0f), x, nullptr), nullptr);
  }
  EXPECT_EQ(stream_frame_product(ctx, make(ctx, GGML_TYPE_Q8_0, 64, 4, 69, 1.0f), x, nullptr) != nullptr,
            stream_frame_q8_kernel() != FrameQ8Kernel::None);
  ggml_tensor* w = make(ctx, GGML_TYPE_F16, 64, 4, 70, 1.0f);
  EXPECT_EQ(stream_frame_product(ctx, w, x, make(ctx, GGML_TYPE_F32, 5, 1, 71, 1.0f)), nullptr);  // bias length
  {
    ScopedEnv keep("TRANSCRIBE_GGML_STREAM_PRODUCTS", "1");
    EXPECT_EQ(stream_frame_product(ctx, w, x, nullptr), nullptr);
  }
  ggml_free(ctx);
}

// The one-frame product against ggml's product and bias add of the same inputs, bit for bit, F16 and Q8_0
// (with each Q8_0 kernel this processor can run: TRANSCRIBE_NO_VNNI takes the one for processors without
// VNNI): rows that the threads do not share evenly, long rows, no bias, rows further apart than their
// length (a view), and frames whose values lie far apart in size (their rounding or quantization matters).
// Where it cannot run it says so.
TEST(ParakeetCacheStream, FrameProductGivesGgmlsProductBitForBit) {
  if (stream_frame_q8_kernel() == FrameQ8Kernel::None) GTEST_SKIP() << "no AVX2 here or in ggml's build";
  for_each_kernel_path([] {
    const bool vnni512 =
        cpu_has_avx512f() && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl");
    const bool avx_vnni = cpu_has_avx_vnni();
    for (const bool without_vnni : {false, true}) {
      if (without_vnni && !vnni512 && !avx_vnni) continue;  // the first pass took that kernel
      ScopedEnv no_vnni("TRANSCRIBE_NO_VNNI", without_vnni ? "1" : nullptr);
      SCOPED_TRACE(without_vnni ? "TRANSCRIBE_NO_VNNI=1" : "as the processor is");
      const FrameQ8Kernel want = without_vnni ? FrameQ8Kernel::PairSums
                                 : vnni512    ? FrameQ8Kernel::Vnni
                                 : avx_vnni   ? FrameQ8Kernel::AvxVnni
                                              : FrameQ8Kernel::PairSums;
      EXPECT_EQ(stream_frame_q8_kernel(), want);
      expect_frame_products_as_ggmls();
    }
  });
}

// Models wide enough for the stream's own one-frame products (rows of 64 and more), with one encoder frame a
// chunk, F16 and Q8_0: their encoder frames are those of ggml's products bit for bit, so their tokens are too.
TEST(ParakeetCacheStream, OwnFrameProductsKeepTheStreamsValues) {
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 here or in ggml's build";
  TempDir dir;
  const std::vector<float> pcm = audio(16000 * 2);
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    StreamModel sm;
    sm.layers = 2;
    sm.d = 64;
    sm.right = 0;
    sm.matrices = type;
    sm.pointwise = GGML_TYPE_F16;
    sm.blank_bias = -5.0f;  // emits on most frames, not on all
    transcribe_model* model = load_model(sm, dir, (std::string(ggml_type_name(type)) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const Streamed own = stream(model, pcm, 2);
    Streamed route;
    {
      ScopedEnv keep("TRANSCRIBE_GGML_STREAM_PRODUCTS", "1");
      route = stream(model, pcm, 2);
    }
    ASSERT_EQ(own.enc.size(), route.enc.size());
    EXPECT_GT(own.enc.size(), 20u);
    for (size_t k = 0; k < own.enc.size(); ++k) {
      ASSERT_EQ(own.enc[k].size(), route.enc[k].size()) << "chunk " << k;
      EXPECT_EQ(std::memcmp(own.enc[k].data(), route.enc[k].data(), own.enc[k].size() * sizeof(float)), 0)
          << "chunk " << k;
    }
    ASSERT_EQ(own.records.size(), route.records.size());
    EXPECT_GT(own.records.size(), 0u);
    for (size_t i = 0; i < own.records.size(); ++i) EXPECT_EQ(own.records[i].token, route.records[i].token) << i;
    // The own products took the place of ggml's products and bias adds.
    EXPECT_LT(own.graph_nodes, route.graph_nodes);
    transcribe_model_free(model);
  }
}

// The decoder's F32 graph copies, which a loaded model does not hold, are made when a stream begins, so the
// first chunk does not pay for them.
TEST(ParakeetCacheStream, BeginMakesTheDecodersGraphCopies) {
  TempDir dir;
  transcribe_model* model = load_model(StreamModel{2, GGML_TYPE_F16}, dir, "copies.gguf");
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model);
  EXPECT_EQ(m->decoder.pred.buffer, nullptr);
  EXPECT_EQ(m->decoder.joint.matrix_buffer, nullptr);
  transcribe_session* sess = session_for(model, 1);
  ASSERT_NE(sess, nullptr);
  ASSERT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_NE(m->decoder.pred.buffer, nullptr);
  EXPECT_NE(m->decoder.joint.matrix_buffer, nullptr);
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

// Two sessions of one model streaming at once: each computes on a CPU backend of its own, so neither
// writes into the other's work buffer (a race under the thread sanitizer, other numbers otherwise).
TEST(ParakeetCacheStream, TwoSessionsOfOneModelStreamApart) {
  TempDir dir;
  const std::vector<float> pcm = audio(16000 * 2);
  transcribe_model* model = load_model(StreamModel{2, GGML_TYPE_F16}, dir, "shared.gguf");
  ASSERT_NE(model, nullptr);
  // Two threads each: ggml then plans a work buffer for most operations.
  const Streamed alone = stream(model, pcm, 2);
  for (int round = 0; round < 3; ++round) {
    Streamed a, b;
    std::thread ta([&] { a = stream(model, pcm, 2); });
    std::thread tb([&] { b = stream(model, pcm, 2); });
    ta.join();
    tb.join();
    for (const Streamed* r : {&a, &b}) {
      EXPECT_EQ(r->enc, alone.enc) << "round " << round;
      EXPECT_EQ(r->text, alone.text) << "round " << round;
    }
  }
  transcribe_model_free(model);
}

// The stream keeps its decoder graphs and answers a repeated predictor step from memory; the decoder's own
// chunk function makes everything anew per chunk. Both must give the same records on the same frames.
TEST(ParakeetCacheStream, StreamDecoderMatchesTheDecoderRunChunkByChunk) {
  TempDir dir;
  const std::vector<float> pcm = audio(16000 * 3);
  // Blank biases at which the random head emits on most frames, and on a few.
  for (const float blank_bias : {2.0f, 2.1f}) {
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
      ASSERT_EQ(pk::decode_rnnt_stream(m->decoder, e.data(), t, kD, state, last, offset, 1, ref, nullptr),
                TRANSCRIBE_OK);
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
}  // namespace transcribe::test
