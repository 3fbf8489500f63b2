// The predictor's host LSTM step against the step graph, for each weight type the file may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "parakeet_decoder_weights.h"
#include "vory/testing/gguf_builder.h"

namespace transcribe {
namespace {

namespace pk = parakeet;
using vory::testing::random_floats;

constexpr int32_t kVocab = 6;

constexpr int64_t kJointHidden = 32;

// A 2-layer predictor of width h with its LSTM matrices stored as `type`, the joint's predictor and output
// matrices as `joint_type` (the rest F32), bound as the loader binds a model's.
struct RandomHead {
  test::DecoderWeights hw;
  pk::Decoder dec;
  int bound = -1;

  RandomHead(ggml_type type, int64_t h, ggml_type joint_type = GGML_TYPE_F32, const char* activation = "relu")
      : hw({.vocab = kVocab,
            .h = h,
            .layers = 2,
            .enc = 8,
            .joint_hidden = kJointHidden,
            .joint_out = kVocab,
            .lstm_type = type,
            .joint_type = joint_type}) {
    pk::Hparams hp;
    hp.head_kind = pk::kHeadRnnt;
    hp.d_model = 8;
    hp.pred_hidden = static_cast<int32_t>(h);
    hp.pred_layers = 2;
    hp.pred_vocab = kVocab;
    hp.joint_hidden = kJointHidden;
    hp.joint_activation = activation;
    hp.max_symbols = 4;
    uint64_t seed = 1;
    for (ggml_tensor* t = ggml_get_first_tensor(hw.ctx); t != nullptr; t = ggml_get_next_tensor(hw.ctx, t)) {
      std::vector<float> v = random_floats(static_cast<size_t>(ggml_nelements(t)), seed++, 0.4f);
      if (ggml_n_dims(t) == 1 && t->ne[0] == 4 * h) {
        // Gate blocks i, f, g, o biased apart, so a gate read from the wrong block or a lost bias shows.
        for (int64_t k = 0; k < 4 * h; ++k) v[static_cast<size_t>(k)] += 0.8f * static_cast<float>(k / h) - 1.2f;
      }
      std::vector<uint8_t> data(ggml_nbytes(t));
      ggml_quantize_chunk(t->type, v.data(), data.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
      ggml_backend_tensor_set(t, data.data(), 0, data.size());
    }
    bound = pk::decoder_bind_weights(hp, hw.w, dec);
  }
};

// The step graph's own answer, computed through build_lstm_step on a backend of its own.
void graph_step(const pk::Decoder& dec, int32_t token, const pk::LstmState& in, pk::LstmState& out) {
  const pk::PredictorWeights& pw = dec.pred;
  const size_t h = static_cast<size_t>(pw.hidden);
  ggml_init_params ip{};
  ip.mem_size = 128 * ggml_tensor_overhead() + ggml_graph_overhead();
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  pk::LstmStepTensors t;
  ASSERT_TRUE(pk::build_lstm_step(ctx, pw, 1, t));
  ggml_backend_t be = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
  ggml_cgraph* gr = ggml_new_graph(ctx);
  for (size_t l = 0; l < t.h_out.size(); ++l) {
    ggml_build_forward_expand(gr, t.h_out[l]);
    ggml_build_forward_expand(gr, t.c_out[l]);
  }
  std::vector<float> x(h, 0.0f);
  if (token >= 0) std::copy_n(pw.embedding.begin() + static_cast<std::ptrdiff_t>(token * h), h, x.begin());
  ggml_backend_tensor_set(t.x, x.data(), 0, h * sizeof(float));
  for (size_t l = 0; l < t.h_in.size(); ++l) {
    ggml_backend_tensor_set(t.h_in[l], in.h[l].data(), 0, h * sizeof(float));
    ggml_backend_tensor_set(t.c_in[l], in.c[l].data(), 0, h * sizeof(float));
  }
  ASSERT_EQ(ggml_backend_graph_compute(be, gr), GGML_STATUS_SUCCESS);
  pk::lstm_state_init(out, static_cast<int32_t>(t.h_out.size()), pw.hidden);
  for (size_t l = 0; l < t.h_out.size(); ++l) {
    ggml_backend_tensor_get(t.h_out[l], out.h[l].data(), 0, h * sizeof(float));
    ggml_backend_tensor_get(t.c_out[l], out.c[l].data(), 0, h * sizeof(float));
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(be);
  ggml_free(ctx);
}

// One step of the carried states, `host` by predictor_step with `token` and `ref` by the step graph with
// `graph_token`: h and c agree within 1e-5 relative (absolute below 1). `moved` rises to the largest change
// the step made to the graph's h, so a caller can tell the comparison was not of zeros.
void step_host_and_graph(const pk::Decoder& dec, pk::PredictorStepGraph& pg, int32_t token, int32_t graph_token,
                         pk::LstmState& host, pk::LstmState& ref, float& moved) {
  pk::LstmState next;
  ASSERT_NE(pk::predictor_step(dec.pred, pg, token, host, next), nullptr);
  std::swap(host, next);
  const pk::LstmState prev = ref;
  graph_step(dec, graph_token, prev, ref);
  for (size_t l = 0; l < host.h.size(); ++l) {
    for (size_t k = 0; k < host.h[l].size(); ++k) {
      EXPECT_NEAR(host.h[l][k], ref.h[l][k], 1e-5f * std::max(1.0f, std::fabs(ref.h[l][k]))) << l << "," << k;
      EXPECT_NEAR(host.c[l][k], ref.c[l][k], 1e-5f * std::max(1.0f, std::fabs(ref.c[l][k]))) << l << "," << k;
      moved = std::max(moved, std::fabs(ref.h[l][k] - prev.h[l][k]));
    }
  }
}

// Checks that the head bound and steps its predictor on the host, and opens a one-thread step graph over it.
void host_step_graph(const RandomHead& head, pk::PredictorStepGraph& pg) {
  ASSERT_EQ(head.bound, TRANSCRIBE_OK);
  ASSERT_TRUE(head.dec.pred.host_step);
  ASSERT_TRUE(pk::decoder_init_threads(pg, head.dec.pred, 1));
}

// The host step computes the graph's products in another summation order only: h and c agree within
// 1e-5 relative (absolute below 1), over steps that carry the state, with and without a token, on every
// kernel this CPU runs. A type the host step does not read (Q4_0) stays on the graph.
TEST(ParakeetLstmStep, HostStepMatchesTheStepGraphForEachWeightType) {
  struct Case {
    ggml_type type;
    int64_t h;  // 37 leaves a tail after every vector width; Q8_0 rows are whole blocks
    bool host;
  };
  const Case cases[] = {{GGML_TYPE_F32, 37, true},  {GGML_TYPE_F32, 64, true},  {GGML_TYPE_F16, 37, true},
                        {GGML_TYPE_F16, 80, true},  {GGML_TYPE_Q8_0, 64, true}, {GGML_TYPE_Q8_0, 96, true},
                        {GGML_TYPE_Q4_0, 64, false}};
  const pk::PredictorWeights::StepKernel kernels[] = {pk::PredictorWeights::StepKernel::kWidest,
                                                      pk::PredictorWeights::StepKernel::kAvx2,
                                                      pk::PredictorWeights::StepKernel::kPlain};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " h=" + std::to_string(c.h));
    RandomHead head(c.type, c.h);
    ASSERT_EQ(head.bound, TRANSCRIBE_OK);
    EXPECT_EQ(head.dec.pred.host_step, c.host);
    pk::PredictorStepGraph pg;
    ASSERT_TRUE(pk::decoder_init_threads(pg, head.dec.pred, 1));
    for (const auto kernel : kernels) {
      SCOPED_TRACE(static_cast<int>(kernel));
      head.dec.pred.step_kernel = kernel;
      pk::LstmState host, ref;
      pk::lstm_state_init(host, 2, static_cast<int32_t>(c.h));
      ref = host;
      float moved = 0.0f;
      for (const int32_t token : {-1, 2, 5, 2, kVocab + 3})
        ASSERT_NO_FATAL_FAILURE(
            step_host_and_graph(head.dec, pg, token, token < kVocab ? token : -1, host, ref, moved));
      EXPECT_GT(moved, 0.05f);  // the steps did change the state: the comparison is not of zeros
    }
  }
}

// Gates driven from far below zero to far above it (sigmoids and tanh saturated, tiny and huge inputs, a
// unit count that is no multiple of a vector) agree with the graph's as closely as moderate ones.
TEST(ParakeetLstmStep, HostGatesMatchTheGraphOverTheirWholeRange) {
  constexpr int64_t kH = 37;
  RandomHead head(GGML_TYPE_F32, kH);
  ASSERT_EQ(head.bound, TRANSCRIBE_OK);
  ASSERT_TRUE(head.dec.pred.host_step);
  ASSERT_TRUE(pk::predictor_graph_weights(head.dec.pred));
  for (auto& L : head.dec.pred.layers) {
    for (size_t k = 0; k < L.bias.size(); ++k) {
      const float at = static_cast<float>(k % kH) / (kH - 1);  // 0 .. 1 across each gate's units
      L.bias[k] = k % 5 == 0 ? 1e-30f * (at - 0.5f) : 240.0f * (at - 0.5f) * std::fabs(at - 0.5f);
    }
    ggml_backend_tensor_set(L.bias_t, L.bias.data(), 0, L.bias.size() * sizeof(float));
  }
  pk::PredictorStepGraph pg;
  ASSERT_TRUE(pk::decoder_init_threads(pg, head.dec.pred, 1));
  pk::LstmState host, ref;
  pk::lstm_state_init(host, 2, kH);
  ref = host;
  float moved = 0.0f;
  for (const int32_t token : {-1, 2, 5})
    ASSERT_NO_FATAL_FAILURE(step_host_and_graph(head.dec, pg, token, token, host, ref, moved));
}

// The one-frame joint on the host (the file's rows, the predictor projection held across frames) against the
// joint graph on the same inputs, for each type the host step reads and each activation; a new predictor
// output is projected again. A shared crew gives the same bits as the calling thread alone.
TEST(ParakeetLstmStep, HostJointMatchesTheJointGraph) {
  struct Case {
    ggml_type type;
    const char* activation;
  };
  const Case cases[] = {
      {GGML_TYPE_F32, "relu"}, {GGML_TYPE_F16, "tanh"}, {GGML_TYPE_Q8_0, "relu"}, {GGML_TYPE_Q8_0, "sigmoid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " " + c.activation);
    RandomHead head(GGML_TYPE_F32, 64, c.type, c.activation);
    ASSERT_EQ(head.bound, TRANSCRIBE_OK);
    pk::JointWeights& jw = head.dec.joint;
    ASSERT_TRUE(jw.host_step);
    pk::PredictorStepGraph pg;
    pk::JointGraph jg;
    ASSERT_TRUE(pk::build_step_graphs(head.dec, 1, pg, jg));
    const std::vector<float> g1 = random_floats(64, 41, 1.0f), g2 = random_floats(64, 42, 1.0f);
    const std::vector<float> e = random_floats(2 * kJointHidden, 43, 1.0f);
    struct Call {
      const std::vector<float>* g;
      size_t frame;
    };
    const Call calls[] = {{&g1, 0}, {&g1, 1}, {&g2, 1}, {&g2, 0}, {&g1, 0}};
    std::vector<std::vector<float>> host, shared;
    for (const Call& k : calls) {
      std::vector<float> row;
      ASSERT_TRUE(pk::joint_step(jw, jg, e.data() + k.frame * kJointHidden, k.g->data(), row));
      host.push_back(row);
    }
    pk::with_step_crew(2, pg, jg, [&] {
      for (const Call& k : calls) {
        std::vector<float> row;
        ASSERT_TRUE(pk::joint_step(jw, jg, e.data() + k.frame * kJointHidden, k.g->data(), row));
        shared.push_back(row);
      }
    });
    EXPECT_EQ(shared, host);
    jw.host_step = false;
    float spread = 0.0f;
    for (size_t i = 0; i < std::size(calls); ++i) {
      std::vector<float> ref;
      ASSERT_TRUE(pk::joint_step(jw, jg, e.data() + calls[i].frame * kJointHidden, calls[i].g->data(), ref));
      for (size_t k = 0; k < static_cast<size_t>(kVocab); ++k) {
        EXPECT_NEAR(host[i][k], ref[k], 1e-5f * std::max(1.0f, std::fabs(ref[k]))) << i << "," << k;
        spread = std::max(spread, std::fabs(ref[k] - host[0][k]));
      }
    }
    EXPECT_GT(spread, 0.01f);  // the calls' inputs did move the rows
    jw.host_step = true;
  }
}

// A greedy decode projects the encoder frames it visits on the host. A trace keeps every frame's projection,
// which is the projection graph's within the order of the sums, and the same bits with a crew.
TEST(ParakeetLstmStep, HostFrameProjectionMatchesTheProjectionGraph) {
  RandomHead head(GGML_TYPE_F32, 64);
  ASSERT_EQ(head.bound, TRANSCRIBE_OK);
  ASSERT_NE(head.dec.joint.enc_rows.rows, nullptr);
  constexpr int32_t kFrames = 9, kD = 8;
  const std::vector<float> enc = random_floats(static_cast<size_t>(kFrames * kD), 51, 1.0f);
  std::vector<float> graph;
  ASSERT_TRUE(pk::enc_project_threads(head.dec.joint, enc.data(), kFrames, kD, 1, graph));
  ASSERT_EQ(graph.size(), static_cast<size_t>(kFrames * kJointHidden));
  std::vector<float> alone;
  for (const int32_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    pk::DecodeTrace trace;
    std::vector<pk::TokenRecord> out;
    ASSERT_EQ(pk::decode_rnnt(head.dec, enc.data(), kFrames, kD, threads, out, &trace), TRANSCRIBE_OK);
    ASSERT_EQ(trace.enc_proj.size(), graph.size());
    for (size_t i = 0; i < graph.size(); ++i) {
      EXPECT_NEAR(trace.enc_proj[i], graph[i], 1e-5f * std::max(1.0f, std::fabs(graph[i]))) << i;
    }
    if (threads == 1) {
      alone = trace.enc_proj;
    } else {
      EXPECT_EQ(trace.enc_proj, alone);
    }
  }
}

// A step whose token's first-layer rows were kept gives the bits of a step that makes them anew, whether
// they fit under the cap or not, and after the kernel changes.
TEST(ParakeetLstmStep, KeptTokenRowsGiveTheBitsOfNewOnes) {
  RandomHead head(GGML_TYPE_Q8_0, 64);
  pk::PredictorStepGraph kept;
  ASSERT_NO_FATAL_FAILURE(host_step_graph(head, kept));
  kept.token_rows_cap = 2 * 4 * 64;  // room for two tokens' rows
  pk::LstmState s, a, b;
  pk::lstm_state_init(s, 2, 64);
  const int32_t tokens[] = {1, 3, 1, 4, -1, 3, 5, 1, 4, 1};
  for (size_t i = 0; i < std::size(tokens); ++i) {
    SCOPED_TRACE(i);
    if (i == 7) head.dec.pred.step_kernel = pk::PredictorWeights::StepKernel::kPlain;
    pk::PredictorStepGraph fresh;
    ASSERT_TRUE(pk::decoder_init_threads(fresh, head.dec.pred, 1));
    ASSERT_NE(pk::predictor_step(head.dec.pred, kept, tokens[i], s, a), nullptr);
    ASSERT_NE(pk::predictor_step(head.dec.pred, fresh, tokens[i], s, b), nullptr);
    EXPECT_EQ(a.h, b.h);
    EXPECT_EQ(a.c, b.c);
    EXPECT_LE(kept.token_rows.size(), kept.token_rows_cap);
    s = a;
  }
}

// Stepping a state in place gives what stepping it into another gives.
TEST(ParakeetLstmStep, HostStepMayWriteOverItsInput) {
  RandomHead head(GGML_TYPE_Q8_0, 64);
  pk::PredictorStepGraph pg;
  ASSERT_NO_FATAL_FAILURE(host_step_graph(head, pg));
  pk::LstmState s, a, b;
  pk::lstm_state_init(s, 2, 64);
  ASSERT_NE(pk::predictor_step(head.dec.pred, pg, 1, s, a), nullptr);
  ASSERT_NE(pk::predictor_step(head.dec.pred, pg, 3, a, b), nullptr);
  ASSERT_NE(pk::predictor_step(head.dec.pred, pg, 3, a, a), nullptr);
  EXPECT_EQ(a.h, b.h);
  EXPECT_EQ(a.c, b.c);
  // The same steps with their rows shared by a crew, in place too: the same bits.
  pk::JointGraph jg;
  pk::LstmState t, u;
  pk::lstm_state_init(t, 2, 64);
  pk::with_step_crew(2, pg, jg, [&] {
    ASSERT_NE(pk::predictor_step(head.dec.pred, pg, 1, t, t), nullptr);
    ASSERT_NE(pk::predictor_step(head.dec.pred, pg, 3, t, u), nullptr);
    ASSERT_NE(pk::predictor_step(head.dec.pred, pg, 3, t, t), nullptr);
  });
  EXPECT_EQ(t.h, b.h);
  EXPECT_EQ(u.h, b.h);
  EXPECT_EQ(t.c, b.c);
}

// The F32 copies the graphs read are made on first use: a greedy decode whose steps run on the host leaves
// them unmade, and once made they hold the model's values widened, bit for bit, and a second call keeps them.
TEST(ParakeetLstmStep, GraphCopiesWaitForAGraphAndHoldTheModelsValues) {
  const auto widened = [](const ggml_tensor* t) {
    std::vector<float> v;
    EXPECT_TRUE(pk::read_tensor_to_f32(t, v));
    return v;
  };
  const auto held = [](const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  };
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    RandomHead head(type, 64, type);
    ASSERT_EQ(head.bound, TRANSCRIBE_OK);
    const pk::PredictorWeights& pw = head.dec.pred;
    const pk::JointWeights& jw = head.dec.joint;
    ASSERT_TRUE(pw.host_step);
    ASSERT_TRUE(jw.host_step);
    constexpr int32_t kFrames = 12, kD = 8;
    const std::vector<float> enc = random_floats(static_cast<size_t>(kFrames * kD), 61, 1.0f);
    std::vector<pk::TokenRecord> greedy;
    ASSERT_EQ(pk::decode_rnnt(head.dec, enc.data(), kFrames, kD, 2, greedy, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(pw.buffer, nullptr);
    EXPECT_EQ(jw.matrix_buffer, nullptr);

    ASSERT_TRUE(pk::predictor_graph_weights(pw));
    ASSERT_TRUE(pk::joint_graph_weights(jw));
    const ggml_backend_buffer_t made = pw.buffer, made_joint = jw.matrix_buffer;
    ASSERT_TRUE(pk::predictor_graph_weights(pw));
    ASSERT_TRUE(pk::joint_graph_weights(jw));
    EXPECT_EQ(pw.buffer, made);
    EXPECT_EQ(jw.matrix_buffer, made_joint);
    for (size_t l = 0; l < pw.layers.size(); ++l) {
      const auto& L = pw.layers[l];
      EXPECT_EQ(held(L.wx_t), widened(head.hw.w.lstm[l].wx)) << l;
      EXPECT_EQ(held(L.wh_t), widened(head.hw.w.lstm[l].wh)) << l;
      EXPECT_EQ(held(L.bias_t), widened(head.hw.w.lstm[l].bias)) << l;
    }
    EXPECT_EQ(held(jw.enc_w), widened(head.hw.w.joint_enc_w));
    EXPECT_EQ(held(jw.pred_w), widened(head.hw.w.joint_pred_w));
    EXPECT_EQ(held(jw.out_w), widened(head.hw.w.joint_out_w));
    // The host steps still give the decode they gave before the copies existed.
    std::vector<pk::TokenRecord> again;
    ASSERT_EQ(pk::decode_rnnt(head.dec, enc.data(), kFrames, kD, 2, again, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(again.size(), greedy.size());
    for (size_t i = 0; i < greedy.size(); ++i) EXPECT_EQ(again[i].token, greedy[i].token) << i;
  }
}

}  // namespace
}  // namespace transcribe
