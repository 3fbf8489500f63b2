// granite_speech hyper-parameters and their checks, the weight binder and the capability defaults.
#include <algorithm>
#include <cstdio>

#include "arch/granite/granite.h"
#include "arch/granite/granite_tensors.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"

namespace transcribe {

namespace cl = causal_lm_names;
namespace gn = granite_names;
namespace granite {

namespace {

constexpr GraniteTextKeys kTextKeys{
    {Key::GraniteDecoderNLayers, Key::GraniteDecoderHiddenSize, Key::GraniteDecoderIntermediateSize,
     Key::GraniteDecoderNHeads, Key::GraniteDecoderNKvHeads, Key::GraniteDecoderHeadDim, Key::GraniteDecoderHiddenAct,
     Key::GraniteDecoderRmsNormEps, Key::GraniteDecoderRopeTheta, Key::GraniteDecoderMaxPositionEmbeddings,
     Key::GraniteDecoderTieWordEmbeddings, Key::GraniteDecoderVocabSize},
    Key::GraniteDecoderEmbeddingMultiplier,
    Key::GraniteDecoderLogitsScaling,
    Key::GraniteDecoderAttentionMultiplier,
    Key::GraniteDecoderResidualMultiplier,
    0};

transcribe_status check(const GraniteHParams& hp) {
  const int32_t caps = static_cast<int32_t>(hp.cat_hidden_layers.size());
  if (hp.enc_n_layers <= 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.feedforward_mult <= 0 || hp.conv_kernel_size <= 0 ||
      hp.conv_expansion <= 0 || hp.enc_max_pos_emb <= 0 || hp.context_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: encoder hparams must be positive");
  if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)",
                            hp.enc_n_heads, hp.enc_head_dim, hp.enc_hidden);
  if (hp.context_size > hp.enc_max_pos_emb)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: context_size (%d) > max_pos_emb (%d)", hp.context_size,
                            hp.enc_max_pos_emb);
  const int64_t wanted = static_cast<int64_t>(hp.enc_hidden) * (1 + caps);
  if (hp.prj_encoder_hidden_size != wanted)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %d",
        hp.prj_encoder_hidden_size, hp.enc_hidden, caps, static_cast<int>(wanted));
  for (int32_t e : hp.cat_hidden_layers) {
    if (e < 0 || e >= hp.enc_n_layers)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: cat_hidden_layers entry %d out of range [0, %d)", e,
                              hp.enc_n_layers);
  }
  // Entries count layers from 1: 0 and repeats capture nothing, and the projector input would come up short.
  for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
    const int32_t e = hp.cat_hidden_layers[i];
    if (e == 0)
      return log_error_status(TRANSCRIBE_ERR_GGUF,
                              "granite: cat_hidden_layers entry 0 captures no layer (entries count from 1)");
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.begin() + static_cast<std::ptrdiff_t>(i), e) !=
        hp.cat_hidden_layers.begin() + static_cast<std::ptrdiff_t>(i))
      return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: cat_hidden_layers entry %d is repeated", e);
  }
  if (hp.prj_n_layers <= 0 || hp.prj_hidden <= 0 || hp.prj_intermediate <= 0 || hp.prj_n_heads <= 0 ||
      hp.prj_encoder_hidden_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: projector hparams must be positive");
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: projector hidden (%d) not divisible by n_heads (%d)",
                            hp.prj_hidden, hp.prj_n_heads);
  if (hp.prj_hidden_act != "gelu")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: unsupported projector hidden_act \"%s\" (only gelu)",
                            hp.prj_hidden_act.c_str());
  if (hp.position_embedding_type != "absolute")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                            hp.position_embedding_type.c_str());
  if (hp.dec_n_layers <= 0 || hp.hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.n_kv_heads <= 0 || hp.head_dim <= 0 ||
      hp.intermediate_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                            hp.dec_n_heads, hp.n_kv_heads);
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim != hp.hidden_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: dec n_heads * head_dim (%d * %d) != hidden (%d)",
                            hp.dec_n_heads, hp.head_dim, hp.hidden_size);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                            hp.dec_hidden_act.c_str());
  if (!(hp.embedding_multiplier > 0) || !(hp.logits_scaling > 0) || !(hp.attention_multiplier > 0) ||
      !(hp.residual_multiplier > 0))
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                            static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                            static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
  if (hp.fe_type != "mel")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  if (hp.normalize != "per_utterance")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                            hp.normalize.c_str());
  if (hp.mel_norm != "htk")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                            hp.mel_norm.c_str());
  // The projector divides by both and needs exactly as many queries per window as proj.query holds.
  if (hp.window_size <= 0 || hp.downsample_rate <= 0 || hp.window_size % hp.downsample_rate != 0 ||
      hp.window_size / hp.downsample_rate != kQueriesPerWindow)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite: window_size (%d) / downsample_rate (%d) must be exactly %d, the query count of "
                            "proj.query",
                            hp.window_size, hp.downsample_rate, kQueriesPerWindow);
  if (static_cast<int64_t>(hp.num_mels) * 2 != hp.enc_input_dim)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: encoder.input_dim (%d) != 2 * frontend num_mels (%d)",
                            hp.enc_input_dim, hp.num_mels);
  if (hp.conv_kernel_size % 2 == 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                            hp.conv_kernel_size);
  return TRANSCRIBE_OK;
}

}  // namespace

void granite_default_capabilities(transcribe_model* model) {
  model_capability_defaults(model);
  model->caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  model->caps.translate = 1;
}

transcribe_status read_granite_hparams(const gguf_context* g, GraniteHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_optional_string(g, Key::Variant, kFamily, "", hp.variant); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::GraniteEncoderNLayers, &hp.enc_n_layers},
                                               {Key::GraniteEncoderHidden, &hp.enc_hidden},
                                               {Key::GraniteEncoderNHeads, &hp.enc_n_heads},
                                               {Key::GraniteEncoderHeadDim, &hp.enc_head_dim},
                                               {Key::GraniteEncoderInputDim, &hp.enc_input_dim},
                                               {Key::GraniteEncoderOutputDim, &hp.enc_output_dim},
                                               {Key::GraniteEncoderFeedforwardMult, &hp.feedforward_mult},
                                               {Key::GraniteEncoderConvKernelSize, &hp.conv_kernel_size},
                                               {Key::GraniteEncoderConvExpansion, &hp.conv_expansion},
                                               {Key::GraniteEncoderMaxPosEmb, &hp.enc_max_pos_emb},
                                               {Key::GraniteEncoderContextSize, &hp.context_size}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  hp.cat_hidden_layers.clear();
  if (gguf_read_i32_array(g, Key::GraniteEncoderCatHiddenLayers, hp.cat_hidden_layers) == kProbeWrongType)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: %s has wrong type",
                            key_name(Key::GraniteEncoderCatHiddenLayers));
  if (transcribe_status st =
          gguf_require_all(g, kFamily,
                           {{Key::GraniteProjectorNLayers, &hp.prj_n_layers},
                            {Key::GraniteProjectorHidden, &hp.prj_hidden},
                            {Key::GraniteProjectorIntermediate, &hp.prj_intermediate},
                            {Key::GraniteProjectorNHeads, &hp.prj_n_heads},
                            {Key::GraniteProjectorEncoderHiddenSize, &hp.prj_encoder_hidden_size},
                            {Key::GraniteProjectorCrossAttnFrequency, &hp.cross_attn_frequency},
                            {Key::GraniteProjectorHiddenAct, &hp.prj_hidden_act},
                            {Key::GraniteProjectorLayerNormEps, &hp.prj_layer_norm_eps},
                            {Key::GraniteProjectorMaxPosEmb, &hp.prj_max_pos_emb},
                            {Key::GraniteProjectorPositionEmbeddingType, &hp.position_embedding_type}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = granite_read_text_keys(g, kFamily, kTextKeys, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::GraniteAudioTokenId, &hp.audio_token_id},
                                               {Key::GraniteDownsampleRate, &hp.downsample_rate},
                                               {Key::GraniteWindowSize, &hp.window_size}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = gguf_require_mel_frontend(g, kFamily, hp.fe_type, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = granite_read_mel_options(g, kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_optional_bool(g, Key::FrontendCenter, kFamily, 1, hp.center); st != TRANSCRIBE_OK)
    return st;
  return check(hp);
}

transcribe_status bind_granite_weights(ggml_context* weights, const GraniteHParams& hp, GraniteWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> v{GGML_TYPE_F32};
  const std::vector<ggml_type>& m = granite_matrix_types();
  const int64_t d = hp.enc_hidden, f = static_cast<int64_t>(hp.feedforward_mult) * d;
  const int64_t i = static_cast<int64_t>(hp.conv_expansion) * d,
                h = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t hp_ = hp.prj_hidden, ip = hp.prj_intermediate, e = hp.prj_encoder_hidden_size;
  const int64_t hd = hp.hidden_size, id = hp.intermediate_size, vocab = hp.vocab_size;
  const int64_t q_out = static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim;
  const int64_t kv_out = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  bool ok = true;
  auto rows = [&](const std::string& prefix, std::initializer_list<GraniteTensorRow> list) {
    ok = ok && granite_bind_rows(weights, prefix, kFamily, list);
  };
  rows(gn::kEnc, {{&w.input_w, gn::kInputLinear + std::string(gn::kWeight), &m, {hp.enc_input_dim, d}},
                  {&w.input_b, gn::kInputLinear + std::string(gn::kBias), &v, {d}},
                  {&w.ctc_w, gn::kCtcProj + std::string(gn::kWeight), &m, {d, hp.enc_output_dim}},
                  {&w.ctc_b, gn::kCtcProj + std::string(gn::kBias), &v, {hp.enc_output_dim}},
                  {&w.bypass_w, gn::kCtcBypass + std::string(gn::kWeight), &m, {hp.enc_output_dim, d}},
                  {&w.bypass_b, gn::kCtcBypass + std::string(gn::kBias), &v, {d}}});
  w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), GraniteConformerBlockWeights{});
  ok = ok && granite_blocks_bind(
                 weights, gn::kGraniteBlocks,
                 {d, f, h, i, hp.enc_head_dim, 2 * static_cast<int64_t>(hp.enc_max_pos_emb) + 1, hp.conv_kernel_size},
                 kFamily, w.blocks);
  rows(gn::kProj, {{&w.query, gn::kQuery, &m, {hp_, kQueriesPerWindow, 1}},
                   {&w.proj_w, gn::kProjLinear + std::string(gn::kWeight), &m, {hp_, hd}},
                   {&w.proj_b, gn::kProjLinear + std::string(gn::kBias), &v, {hd}},
                   {&w.query_norm_w, gn::kQformerFinalNorm + std::string(gn::kWeight), &v, {hp_}},
                   {&w.query_norm_b, gn::kQformerFinalNorm + std::string(gn::kBias), &v, {hp_}}});
  w.qformer.assign(static_cast<size_t>(hp.prj_n_layers), QFormerBlockWeights{});
  const std::string sa = gn::kSelfAttn, ca = gn::kCrossAttn, wt = gn::kWeight, bs = gn::kBias;
  for (size_t il = 0; il < w.qformer.size() && ok; ++il) {
    QFormerBlockWeights& q = w.qformer[il];
    rows(gn::kQformerBlocks + std::to_string(il) + ".",
         {{&q.sa_q_w, sa + gn::kQ + wt, &m, {hp_, hp_}},      {&q.sa_q_b, sa + gn::kQ + bs, &v, {hp_}},
          {&q.sa_k_w, sa + gn::kK + wt, &m, {hp_, hp_}},      {&q.sa_k_b, sa + gn::kK + bs, &v, {hp_}},
          {&q.sa_v_w, sa + gn::kV + wt, &m, {hp_, hp_}},      {&q.sa_v_b, sa + gn::kV + bs, &v, {hp_}},
          {&q.sa_out_w, sa + gn::kOut + wt, &m, {hp_, hp_}},  {&q.sa_out_b, sa + gn::kOut + bs, &v, {hp_}},
          {&q.sa_norm_w, gn::kNormSelfAttn + wt, &v, {hp_}},  {&q.sa_norm_b, gn::kNormSelfAttn + bs, &v, {hp_}},
          {&q.ca_q_w, ca + gn::kQ + wt, &m, {hp_, hp_}},      {&q.ca_q_b, ca + gn::kQ + bs, &v, {hp_}},
          {&q.ca_k_w, ca + gn::kK + wt, &m, {e, hp_}},        {&q.ca_k_b, ca + gn::kK + bs, &v, {hp_}},
          {&q.ca_v_w, ca + gn::kV + wt, &m, {e, hp_}},        {&q.ca_v_b, ca + gn::kV + bs, &v, {hp_}},
          {&q.ca_out_w, ca + gn::kOut + wt, &m, {hp_, hp_}},  {&q.ca_out_b, ca + gn::kOut + bs, &v, {hp_}},
          {&q.ca_norm_w, gn::kNormCrossAttn + wt, &v, {hp_}}, {&q.ca_norm_b, gn::kNormCrossAttn + bs, &v, {hp_}},
          {&q.ffn_up_w, gn::kFfnUp + wt, &m, {hp_, ip}},      {&q.ffn_up_b, gn::kFfnUp + bs, &v, {ip}},
          {&q.ffn_down_w, gn::kFfnDown + wt, &m, {ip, hp_}},  {&q.ffn_down_b, gn::kFfnDown + bs, &v, {hp_}},
          {&q.ffn_norm_w, gn::kNormFfn + wt, &v, {hp_}},      {&q.ffn_norm_b, gn::kNormFfn + bs, &v, {hp_}}});
  }
  rows("", {{&w.token_embd, cl::kTokenEmbd, &m, {hd, vocab}}});
  w.decoder.assign(static_cast<size_t>(hp.dec_n_layers), GraniteDecoderBlockWeights{});
  for (size_t il = 0; il < w.decoder.size() && ok; ++il) {
    GraniteDecoderBlockWeights& b = w.decoder[il];
    rows(layer_tensor_name(cl::kLayers, static_cast<int>(il), ""), {{&b.norm_attn, cl::kNormAttn, &v, {hd}},
                                                                    {&b.norm_ffn, cl::kNormFfn, &v, {hd}},
                                                                    {&b.q, cl::kQ, &m, {hd, q_out}},
                                                                    {&b.k, cl::kK, &m, {hd, kv_out}},
                                                                    {&b.v, cl::kV, &m, {hd, kv_out}},
                                                                    {&b.o, cl::kO, &m, {q_out, hd}},
                                                                    {&b.gate, cl::kGate, &m, {hd, id}},
                                                                    {&b.up, cl::kUp, &m, {hd, id}},
                                                                    {&b.down, cl::kDown, &m, {id, hd}}});
    if (ok && b.gate->type != b.up->type) {
      log_printf(kLogError, "granite: ffn gate/up dtype mismatch at dec layer %d", static_cast<int>(il));
      ok = false;
    }
  }
  rows("", {{&w.output_norm, cl::kOutputNorm, &v, {hd}}});
  if (hp.tie_word_embeddings == 0) rows("", {{&w.output, cl::kOutput, &m, {hd, vocab}}});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace granite
}  // namespace transcribe
