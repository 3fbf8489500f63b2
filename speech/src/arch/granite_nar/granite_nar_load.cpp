// granite_nar keys and their checks, tensor binding, the batch-norm fold, the GGUF load and sessions.
#include <memory>
#include <utility>

#include "encdec/encdec.h"
#include "arch/granite/granite_tensors.h"
#include "arch/granite_nar/granite_nar.h"
#include "causal_lm.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"

namespace transcribe {

namespace cl = causal_lm_names;
namespace gn = granite_names;
namespace granite_nar {

namespace {

constexpr GraniteEncoderShapeKeys kEncoderShapeKeys{Key::GraniteNarEncoderNLayers, Key::GraniteNarEncoderHidden,
                                                    Key::GraniteNarEncoderNHeads, Key::GraniteNarEncoderHeadDim};

// Encoder frames per pooled BPE window; the released models pool a handful.
constexpr int32_t kMaxBpePoolWindow = 4096;

constexpr GraniteTextKeys kTextKeys{
    {Key::GraniteNarTextNLayers, Key::GraniteNarTextHidden, Key::GraniteNarTextIntermediate, Key::GraniteNarTextNHeads,
     Key::GraniteNarTextNKvHeads, Key::GraniteNarTextHeadDim, Key::GraniteNarTextHiddenAct,
     Key::GraniteNarTextRmsNormEps, Key::GraniteNarTextRopeTheta, Key::GraniteNarTextMaxPositionEmbeddings,
     Key::GraniteNarTextTieWordEmbeddings, Key::GraniteNarTextVocabSize},
    Key::GraniteNarTextEmbeddingMultiplier,
    Key::GraniteNarTextLogitsScaling,
    Key::GraniteNarTextAttentionMultiplier,
    Key::GraniteNarTextResidualMultiplier,
    1};

transcribe_status check_hparams(const GraniteNarHParams& hp) {
  if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.layer_indices.size()))
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                            kFamily, hp.prj_num_encoder_layers, hp.layer_indices.size());
  if (hp.hidden_size != hp.llm_dim)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: dec_hidden (%d) != prj_llm_dim (%d)", kFamily, hp.hidden_size,
                            hp.llm_dim);
  // Zero or wrapped sizes would reach ggml as empty or negative shapes, or as a division by zero.
  if (hp.enc_n_layers < 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.bpe_output_dim < 0 || hp.feedforward_mult <= 0 ||
      hp.conv_kernel_size <= 0 || hp.conv_expansion <= 0 || hp.max_pos_emb < 0 || hp.context_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: encoder sizes must be positive");
  if (hp.prj_n_layers < 0 || hp.prj_hidden <= 0 || hp.prj_mlp_ratio <= 0 || hp.prj_n_heads <= 0 ||
      hp.prj_encoder_dim <= 0 || hp.llm_dim <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: projector sizes must be positive");
  if (hp.dec_n_layers < 0 || hp.hidden_size <= 0 || hp.intermediate_size <= 0 || hp.dec_n_heads <= 0 ||
      hp.n_kv_heads <= 0 || hp.head_dim <= 0 || hp.vocab_size <= 0 || hp.max_position_embeddings < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: decoder sizes must be positive");
  if (hp.layer_indices.empty())
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite_nar: encoder.layer_indices is empty; the projector would have no input");
  if (hp.downsample_rate <= 0 || hp.block_size <= 0 || hp.block_size % hp.downsample_rate != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite_nar: projector.block_size (%d) must be a positive multiple of "
                            "projector.downsample_rate (%d)",
                            hp.block_size, hp.downsample_rate);
  // The captures are the projector's input frame by frame.
  if (hp.prj_encoder_dim != hp.enc_hidden)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: projector.encoder_dim (%d) != encoder.hidden (%d)",
                            hp.prj_encoder_dim, hp.enc_hidden);
  if (hp.enc_input_dim != 2 * hp.num_mels)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: encoder.input_dim (%d) != 2 * frontend num_mels (%d)",
                            hp.enc_input_dim, hp.num_mels);
  // The attention reads embedding rows P - (C - 1) ... P + (C - 1) of a table of 2P + 1 rows.
  if (hp.context_size - 1 > hp.max_pos_emb)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: context_size %d needs max_pos_emb >= %d, got %d",
                            hp.context_size, hp.context_size - 1, hp.max_pos_emb);
  if (hp.conv_kernel_size % 2 == 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite_nar: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                            hp.conv_kernel_size);
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: text n_heads (%d) not divisible by n_kv_heads (%d)",
                            hp.dec_n_heads, hp.n_kv_heads);
  // Every run pads the encoder frames up to whole windows: a window no model comes near would size that
  // padding (and overflow the window count) from the file alone.
  if (hp.bpe_pool_window > kMaxBpePoolWindow)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: %s = %d exceeds %d",
                            key_name(Key::GraniteNarEncoderBpePoolWindow), hp.bpe_pool_window, kMaxBpePoolWindow);
  // A run's segment end divides by it.
  if (hp.sample_rate <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: %s must be positive, got %d",
                            key_name(Key::FrontendSampleRate), hp.sample_rate);
  return TRANSCRIBE_OK;
}

void set_context_figures(GraniteNarModel& m) {
  const GraniteNarHParams& hp = m.hp;
  const int64_t W = hp.block_size, h = granite_nar_queries_per_window(hp), C = hp.max_position_embeddings;
  const int64_t hop = hp.hop_length, sr = hp.sample_rate;
  // Each audio token stands for W / h encoder frames, each encoder frame for two mel hops.
  if (h >= 1 && W >= 1 && hop >= 1 && sr >= 1 && C > kOutputReserve)
    m.caps.max_audio_ms = hop * W * ((C - kOutputReserve) / h) * 2000 / sr;
  else
    m.caps.max_audio_ms = 0;
  if (h < 1 || W < 1 || hop < 1 || sr < 1 || C < 1) return;
  DecoderContextBudget& b = m.decoder_budget;
  b.present = true;
  b.max_context = hp.max_position_embeddings;
  b.prompt_tokens = 0;
  b.reserve_tokens = kOutputReserve;
  b.ms_per_token = static_cast<double>(W) / static_cast<double>(h) * 2.0 * static_cast<double>(hop) * 1000.0 /
                   static_cast<double>(sr);
  b.kv_values_per_token = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim * hp.dec_n_layers * 2;
}

}  // namespace

int64_t granite_nar_queries_per_window(const GraniteNarHParams& hp) {
  return hp.block_size >= 1 && hp.downsample_rate >= 1 ? hp.block_size / hp.downsample_rate : 3;
}

transcribe_status read_granite_nar_hparams(const gguf_context* g, GraniteNarHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_optional_string(g, Key::Variant, kFamily, "", hp.variant); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {granite_encoder_shape_rows(kEncoderShapeKeys, hp),
                                               {Key::GraniteNarEncoderInputDim, &hp.enc_input_dim},
                                               {Key::GraniteNarEncoderOutputDim, &hp.enc_output_dim},
                                               {Key::GraniteNarEncoderBpeOutputDim, &hp.bpe_output_dim},
                                               {Key::GraniteNarEncoderBpePoolWindow, &hp.bpe_pool_window}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // A file without it keeps blank class 0; the reader's message still says so.
  if (gguf_require_all(g, kFamily, {{Key::GraniteNarEncoderBpeBlankId, &hp.bpe_blank_id}}) != TRANSCRIBE_OK)
    hp.bpe_blank_id = 0;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::GraniteNarEncoderSelfCondLayer, &hp.self_cond_layer},
                                               {Key::GraniteNarEncoderFeedforwardMult, &hp.feedforward_mult},
                                               {Key::GraniteNarEncoderConvKernelSize, &hp.conv_kernel_size},
                                               {Key::GraniteNarEncoderConvExpansion, &hp.conv_expansion},
                                               {Key::GraniteNarEncoderMaxPosEmb, &hp.max_pos_emb},
                                               {Key::GraniteNarEncoderContextSize, &hp.context_size}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  hp.layer_indices.clear();
  const int li = gguf_read_i32_array(g, Key::GraniteNarEncoderLayerIndices, hp.layer_indices);
  if (li == kProbeWrongType)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: encoder.layer_indices wrong type", kFamily);
  if (li == kProbeAbsent) hp.layer_indices = {-1};
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::GraniteNarProjectorNLayers, &hp.prj_n_layers},
                                               {Key::GraniteNarProjectorHidden, &hp.prj_hidden},
                                               {Key::GraniteNarProjectorMlpRatio, &hp.prj_mlp_ratio},
                                               {Key::GraniteNarProjectorNHeads, &hp.prj_n_heads},
                                               {Key::GraniteNarProjectorEncoderDim, &hp.prj_encoder_dim},
                                               {Key::GraniteNarProjectorNumEncoderLayers, &hp.prj_num_encoder_layers},
                                               {Key::GraniteNarProjectorBlockSize, &hp.block_size},
                                               {Key::GraniteNarProjectorDownsampleRate, &hp.downsample_rate},
                                               {Key::GraniteNarProjectorLlmDim, &hp.llm_dim},
                                               {Key::GraniteNarProjectorLayernormEps, &hp.prj_layernorm_eps}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  for (auto [key, slot] : {std::pair{Key::GraniteNarProjectorAttnBias, &hp.attn_bias},
                           {Key::GraniteNarProjectorMlpBias, &hp.mlp_bias},
                           {Key::GraniteNarScaleProjectedEmbeddings, &hp.scale_projected_embeddings}})
    if (transcribe_status st = gguf_optional_bool(g, key, kFamily, 1, *slot); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = granite_read_text_keys(g, kFamily, kTextKeys, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::GraniteNarTextBosId, &hp.bos_id},
                                               {Key::GraniteNarTextEosId, &hp.eos_id},
                                               {Key::GraniteNarTextPadId, &hp.pad_id},
                                               frontend_rate_first_rows(hp.fe_type, hp),
                                               {Key::FrontendWindow, &hp.window},
                                               {Key::FrontendNormalize, &hp.normalize}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = granite_read_mel_options(g, kFamily, hp); st != TRANSCRIBE_OK) return st;
  hp.ctc_chars.clear();
  if (gguf_read_string_array(g, Key::GraniteNarCtcChars, hp.ctc_chars) == kProbeWrongType)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: ctc_chars wrong type", kFamily);
  return check_hparams(hp);
}

transcribe_status bind_granite_nar_weights(ggml_context* weights, const GraniteNarHParams& hp, GraniteNarWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> v{GGML_TYPE_F32};
  const std::vector<ggml_type> p{GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
  const std::vector<ggml_type>& m = granite_matrix_types();
  const int64_t h = hp.enc_hidden, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t f = static_cast<int64_t>(hp.feedforward_mult) * h, i = static_cast<int64_t>(hp.conv_expansion) * h;
  const int64_t out = hp.enc_output_dim, pos = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1;
  bool ok = granite_bind_ctc_io(weights, kFamily, hp.enc_input_dim, h, out, w);
  w.bpe_w = w.bpe_b = nullptr;
  if (ok && hp.bpe_output_dim > 0)
    ok = granite_bind_rows(weights, gn::kEnc, kFamily,
                           {{&w.bpe_w, gn::kCtcBpe + std::string(gn::kWeight), &m, {h, hp.bpe_output_dim}},
                            {&w.bpe_b, gn::kCtcBpe + std::string(gn::kBias), &v, {hp.bpe_output_dim}}});
  w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), GraniteConformerBlockWeights{});
  ok = ok && granite_blocks_bind(weights, gn::kGraniteNarBlocks,
                                 {h, f, a, i, hp.enc_head_dim, pos, hp.conv_kernel_size}, kFamily, w.blocks);
  const int64_t hp_ = hp.prj_hidden, e = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers;
  const int64_t ff = static_cast<int64_t>(hp.prj_mlp_ratio) * hp_;
  const std::string wt = gn::kWeight, bs = gn::kBias;
  ok = ok && granite_bind_rows(weights, gn::kPrj, kFamily,
                               {{&w.layer_proj_w, gn::kLayerProjector + wt, &m, {e * L, hp_}},
                                {&w.layer_proj_b, gn::kLayerProjector + bs, &v, {hp_}},
                                {&w.out_norm_w, gn::kOutNorm + wt, &v, {hp_}},
                                {&w.out_norm_b, gn::kOutNorm + bs, &v, {hp_}},
                                {&w.out_linear_w, gn::kOutLinear + wt, &m, {hp_, hp.llm_dim}},
                                {&w.out_linear_b, gn::kOutLinear + bs, &v, {hp.llm_dim}},
                                {&w.query, gn::kQuery, &p, {hp_, hp.block_size / hp.downsample_rate, 1}},
                                {&w.window_positions, gn::kWindowPositions, &p, {hp_, hp.block_size, 1}}});
  w.layer_norm_w.assign(static_cast<size_t>(L), nullptr);
  w.layer_norm_b.assign(static_cast<size_t>(L), nullptr);
  for (size_t il = 0; il < w.layer_norm_w.size() && ok; ++il) {
    const std::string norm = gn::kPrjLayerNorms + std::to_string(il);
    ok = granite_bind_rows(weights, "", kFamily,
                           {{&w.layer_norm_w[il], norm + wt, &v, {e}}, {&w.layer_norm_b[il], norm + bs, &v, {e}}});
  }
  w.projector.assign(static_cast<size_t>(hp.prj_n_layers), GraniteNarProjectorBlock{});
  for (size_t il = 0; il < w.projector.size() && ok; ++il) {
    GraniteNarProjectorBlock& b = w.projector[il];
    const std::string pre = gn::kPrjBlocks + std::to_string(il) + ".";
    ok = granite_bind_rows(weights, pre, kFamily,
                           {{&b.norm_attn_w, gn::kNormAttn + wt, &v, {hp_}},
                            {&b.norm_attn_b, gn::kNormAttn + bs, &v, {hp_}},
                            {&b.q_w, gn::kCrossAttnQ + wt, &m, {hp_, hp_}},
                            {&b.q_b, gn::kCrossAttnQ + bs, &v, {hp_}},
                            {&b.k_w, gn::kCrossAttnK + wt, &m, {hp_, hp_}},
                            {&b.k_b, gn::kCrossAttnK + bs, &v, {hp_}},
                            {&b.v_w, gn::kCrossAttnV + wt, &m, {hp_, hp_}},
                            {&b.v_b, gn::kCrossAttnV + bs, &v, {hp_}},
                            {&b.out_w, gn::kCrossAttnO + wt, &m, {hp_, hp_}},
                            {&b.out_b, gn::kCrossAttnO + bs, &v, {hp_}},
                            {&b.norm_ffn_w, gn::kNormFfn + wt, &v, {hp_}},
                            {&b.norm_ffn_b, gn::kNormFfn + bs, &v, {hp_}},
                            {&b.fc1_w, gn::kFfnFc1 + wt, &m, {hp_, ff}},
                            {&b.fc1_b, gn::kFfnFc1 + bs, &v, {ff}},
                            {&b.fc2_w, gn::kFfnFc2 + wt, &m, {ff, hp_}},
                            {&b.fc2_b, gn::kFfnFc2 + bs, &v, {hp_}}});
  }
  const int64_t hd = hp.hidden_size, q_out = static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim;
  const int64_t kv_out = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim, di = hp.intermediate_size;
  ok = ok && granite_bind_rows(weights, "", kFamily, {{&w.token_embd, cl::kTokenEmbd, &m, {hd, hp.vocab_size}}});
  w.decoder.assign(static_cast<size_t>(hp.dec_n_layers), GraniteNarDecoderLayer{});
  for (size_t il = 0; il < w.decoder.size() && ok; ++il) {
    GraniteNarDecoderLayer& l = w.decoder[il];
    ok = granite_bind_rows(weights, layer_tensor_name(cl::kLayers, static_cast<int>(il), ""), kFamily,
                           {{&l.norm_attn, cl::kNormAttn, &v, {hd}},
                            {&l.norm_ffn, cl::kNormFfn, &v, {hd}},
                            {&l.q, cl::kQ, &m, {hd, q_out}},
                            {&l.k, cl::kK, &m, {hd, kv_out}},
                            {&l.v, cl::kV, &m, {hd, kv_out}},
                            {&l.o, cl::kO, &m, {q_out, hd}},
                            {&l.gate, cl::kGate, &m, {hd, di}},
                            {&l.up, cl::kUp, &m, {hd, di}},
                            {&l.down, cl::kDown, &m, {di, hd}}});
  }
  ok = ok && granite_bind_rows(weights, "", kFamily, {{&w.output_norm, cl::kOutputNorm, &v, {hd}}});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

GraniteNarModel::~GraniteNarModel() {
  if (has_frontend) mel_frontend_destroy(frontend);
}

transcribe_status granite_nar_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<GraniteNarModel> m;
  if (transcribe_status st =
          granite_load_start(lc, kGraniteNarArch, kDefaultVariant, model_capability_defaults, out, t0, m);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_read_languages(lc.gguf, m.get()); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = m->tok.load(lc.gguf); st != TRANSCRIBE_OK) return st;
  GraniteNarHParams& hp = m->hp;
  if (transcribe_status st = read_granite_nar_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  hp.bos_id = m->tok.bos_token_id;
  hp.eos_id = m->tok.eos_token_id;
  if (hp.eos_id < 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: tokenizer has no eos_token_id");
  const auto tokens = static_cast<int32_t>(m->tok.tokens.size());
  if (tokens != hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", tokens,
                            hp.vocab_size);
  // The text ids the decoder embeds include the eos id.
  if (hp.eos_id >= hp.vocab_size || hp.bos_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite_nar: tokenizer bos/eos id (%d, %d) outside the vocabulary (%d)", hp.bos_id,
                            hp.eos_id, hp.vocab_size);
  set_context_figures(*m);

  if (transcribe_status st = encdec_frontend_setup(lc, granite_frontend_config(hp), kFamily, m->frontend);
      st != TRANSCRIBE_OK)
    return st;
  m->has_frontend = true;

  if (transcribe_status st = granite_load_blocks(
          lc, params, kFamily, *m, [&] { return bind_granite_nar_weights(m->weights.ctx, hp, m->w); },
          static_cast<int64_t>(hp.enc_hidden) * hp.conv_expansion);
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status granite_nar_init_context(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out) {
  return granite_session_init<GraniteNarSession, GraniteNarModel>(model, kGraniteNarArch, params, out);
}

int32_t granite_nar_context_limit(const GraniteNarSession* s, const GraniteNarHParams& hp) {
  return audio_lm_n_ctx(s, hp.max_position_embeddings);
}

}  // namespace granite_nar
}  // namespace transcribe
