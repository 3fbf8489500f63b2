// voxtral_realtime's keys and their checks, its tensor table, capability defaults, the load and the session.
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <variant>

#include "encdec/encdec.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "names/voxtral_realtime_names.h"
#include "tensor_binder.h"
#include "voxtral_realtime.h"

namespace transcribe {
namespace voxtral_realtime {

namespace {

constexpr int32_t kMinEncoderCache = 1536;
// Samples in one audio token, 4 s at 16 kHz.
constexpr int32_t kMaxTokenSamples = 65536;

// Whether a key/value cache of `positions` rows of `width` floats per layer, keys and values, has a byte size
// that 63 bits can count.
bool cache_bytes_fit(int64_t positions, int64_t width, int64_t layers) {
  int64_t n = 0;
  return !__builtin_mul_overflow(positions, width, &n) && !__builtin_mul_overflow(n, layers, &n) &&
         !__builtin_mul_overflow(n, static_cast<int64_t>(2 * sizeof(float)), &n);
}

transcribe_status validate(const HParams& hp) {
  auto silu = [](const std::string& a) { return a == "silu" || a == "swish"; };
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0 || hp.num_mel_bins <= 0 || hp.enc_sliding_window <= 0)
    return log_gguf_error("voxtral_realtime: encoder hparams must be positive");
  // The stream's encoder cache holds the window and one more chunk, counted in 32 bits.
  if (hp.enc_sliding_window > INT32_MAX - kEncoderChunk)
    return log_gguf_error("voxtral_realtime: encoder sliding_window (%d) plus a %d-position chunk does not fit 32 bits",
                          hp.enc_sliding_window, kEncoderChunk);
  if (!cache_bytes_fit(voxtral_realtime_encoder_cache_positions(hp), int64_t{hp.enc_n_heads} * hp.enc_head_dim,
                       hp.enc_n_layers))
    return log_gguf_error("voxtral_realtime: encoder sliding_window (%d) sizes a key/value cache past 63 bits",
                          hp.enc_sliding_window);
  if (hp.enc_n_heads != hp.enc_n_kv_heads)
    return log_gguf_error("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // The stream groups encoder frames and takes remainders by it.
  if (hp.proj_downsample <= 0)
    return log_gguf_error("voxtral_realtime: projector downsample_factor (%d) must be positive", hp.proj_downsample);
  if (hp.proj_input_dim != int64_t{hp.enc_d_model} * hp.proj_downsample)
    return log_gguf_error("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                          hp.proj_input_dim, static_cast<long long>(int64_t{hp.enc_d_model} * hp.proj_downsample));
  if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate_size <= 0)
    return log_gguf_error("voxtral_realtime: decoder hparams must be positive");
  // The window sizes the stream's decoder ring, and the cap ends its decoding.
  if (hp.dec_sliding_window <= 0)
    return log_gguf_error("voxtral_realtime: decoder sliding_window (%d) must be positive", hp.dec_sliding_window);
  if (hp.dec_max_position <= 0)
    return log_gguf_error("voxtral_realtime: decoder max_position_embeddings (%d) must be positive",
                          hp.dec_max_position);
  if (!cache_bytes_fit(hp.dec_sliding_window, int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, hp.dec_n_layers))
    return log_gguf_error("voxtral_realtime: decoder sliding_window (%d) sizes a key/value cache past 63 bits",
                          hp.dec_sliding_window);
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return log_gguf_error("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                          hp.dec_n_kv_heads);
  if (hp.tie_word_embeddings == 0) return log_gguf_error("voxtral_realtime: decoder expects tied lm_head");
  if (!silu(hp.dec_hidden_act))
    return log_gguf_error("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
  if (!silu(hp.enc_hidden_act))
    return log_gguf_error("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  if (hp.proj_hidden_act != "gelu")
    return log_gguf_error("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  if (hp.time_embed_dim != hp.dec_hidden_size)
    return log_gguf_error("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                          hp.dec_hidden_size);
  if (hp.fe.type != "mel")
    return log_gguf_error("voxtral_realtime: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  return TRANSCRIBE_OK;
}

AudioLmGeometry geometry(const HParams& hp) {
  return {hp.dec_n_heads,      hp.dec_n_kv_heads, hp.dec_head_dim,    hp.dec_max_position,
          hp.dec_rms_norm_eps, hp.dec_rope_theta, hp.dec_hidden_size, hp.vocab_size};
}

}  // namespace

transcribe_status voxtral_realtime_read_hparams(const gguf_context* g, HParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  // Every count is used as a signed 32-bit value: a larger one would turn negative and pass as something else.
  // tie_word_embeddings is the one optional key (1 when absent).
  struct Row {
    Key key;
    std::variant<int32_t*, float*, std::string*, uint8_t*> dst;
  };
  for (const Row& r : {Row{Key::VoxtralRealtimeEncoderNLayers, &hp.enc_n_layers},
                       {Key::VoxtralRealtimeEncoderDModel, &hp.enc_d_model},
                       {Key::VoxtralRealtimeEncoderNHeads, &hp.enc_n_heads},
                       {Key::VoxtralRealtimeEncoderNKvHeads, &hp.enc_n_kv_heads},
                       {Key::VoxtralRealtimeEncoderHeadDim, &hp.enc_head_dim},
                       {Key::VoxtralRealtimeEncoderFfnDim, &hp.enc_ffn_dim},
                       {Key::VoxtralRealtimeEncoderNumMelBins, &hp.num_mel_bins},
                       {Key::VoxtralRealtimeEncoderMaxPositionEmbeddings, &hp.enc_max_position},
                       {Key::VoxtralRealtimeEncoderSlidingWindow, &hp.enc_sliding_window},
                       {Key::VoxtralRealtimeEncoderRopeTheta, &hp.enc_rope_theta},
                       {Key::VoxtralRealtimeEncoderRmsNormEps, &hp.enc_rms_norm_eps},
                       {Key::VoxtralRealtimeEncoderHiddenAct, &hp.enc_hidden_act},
                       {Key::VoxtralRealtimeProjectorDownsampleFactor, &hp.proj_downsample},
                       {Key::VoxtralRealtimeProjectorInputDim, &hp.proj_input_dim},
                       {Key::VoxtralRealtimeProjectorHiddenAct, &hp.proj_hidden_act},
                       {Key::VoxtralRealtimeProjectorAudioLengthPerTok, &hp.audio_length_per_tok},
                       {Key::VoxtralRealtimeDecoderNLayers, &hp.dec_n_layers},
                       {Key::VoxtralRealtimeDecoderHiddenSize, &hp.dec_hidden_size},
                       {Key::VoxtralRealtimeDecoderIntermediateSize, &hp.dec_intermediate_size},
                       {Key::VoxtralRealtimeDecoderNHeads, &hp.dec_n_heads},
                       {Key::VoxtralRealtimeDecoderNKvHeads, &hp.dec_n_kv_heads},
                       {Key::VoxtralRealtimeDecoderHeadDim, &hp.dec_head_dim},
                       {Key::VoxtralRealtimeDecoderHiddenAct, &hp.dec_hidden_act},
                       {Key::VoxtralRealtimeDecoderRmsNormEps, &hp.dec_rms_norm_eps},
                       {Key::VoxtralRealtimeDecoderRopeTheta, &hp.dec_rope_theta},
                       {Key::VoxtralRealtimeDecoderSlidingWindow, &hp.dec_sliding_window},
                       {Key::VoxtralRealtimeDecoderMaxPositionEmbeddings, &hp.dec_max_position},
                       {Key::VoxtralRealtimeDecoderTieWordEmbeddings, &hp.tie_word_embeddings},
                       {Key::VoxtralRealtimeDecoderVocabSize, &hp.vocab_size},
                       {Key::VoxtralRealtimeTimeDefaultNumDelayTokens, &hp.default_num_delay_tokens},
                       {Key::VoxtralRealtimeTimeEmbedTheta, &hp.time_embed_theta},
                       {Key::VoxtralRealtimeTimeEmbedDim, &hp.time_embed_dim},
                       {Key::VoxtralRealtimeTimeAdaHidden, &hp.ada_hidden}}) {
    transcribe_status st = TRANSCRIBE_OK;
    if (int32_t* const* count = std::get_if<int32_t*>(&r.dst)) {
      uint32_t v = 0;
      st = gguf_require_u32(g, r.key, kFamily, v);
      if (st == TRANSCRIBE_OK && v > static_cast<uint32_t>(INT32_MAX))
        return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: %s (%u) does not fit 32 bits", key_name(r.key),
                                v);
      if (st == TRANSCRIBE_OK) **count = static_cast<int32_t>(v);
    } else if (float* const* value = std::get_if<float*>(&r.dst)) {
      st = gguf_require_f32(g, r.key, kFamily, **value);
    } else if (std::string* const* text = std::get_if<std::string*>(&r.dst)) {
      st = gguf_require_string(g, r.key, kFamily, **text);
    } else {
      st = gguf_optional_bool(g, r.key, kFamily, 1, *std::get<uint8_t*>(r.dst));
    }
    if (st != TRANSCRIBE_OK) return st;
  }
  uint32_t pad = 0;
  const int probe = gguf_try_u32(g, Key::VoxtralRealtimeStreamingPadTokenId, pad);
  if (probe == kProbeWrongType)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: streaming_pad_token_id wrong type");
  if (probe == kProbeRead) hp.streaming_pad_token_id = static_cast<int32_t>(pad);
  if (transcribe_status st = audio_lm_read_frontend_keys(g, kFamily, hp.fe); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_f32(g, Key::FrontendGlobalLogMelMax, kFamily, hp.fe_global_log_mel_max);
      st != 0)
    return st;
  return validate(hp);
}

transcribe_status voxtral_realtime_bind_weights(ggml_context* weights, const HParams& hp, Weights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const std::vector<ggml_type> vec{GGML_TYPE_F32};
  const int64_t D = hp.enc_d_model, H = int64_t{hp.enc_n_heads} * hp.enc_head_dim, F = hp.enc_ffn_dim;
  const int64_t N = hp.num_mel_bins, P = hp.proj_input_dim, E = hp.dec_hidden_size;
  const int64_t A = hp.ada_hidden, V = hp.vocab_size;
  TensorBinder need{weights, kFamily};
  namespace a = audio_lm_names;
  namespace c = causal_lm_names;
  namespace r = voxtral_realtime_names;
  need.ok = audio_lm_bind_conv_stem(weights, N, D, kFamily, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b);
  need(w.enc_final_norm, a::kFinalNormW, vec, {D});
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    auto name = [&](const char* suffix) { return layer_tensor_name(a::kBlocks, i, suffix); };
    need(l.norm_attn, name(c::kNormAttn), vec, {D});
    need(l.q, name(a::kQW), mat, {D, H});
    need(l.q_bias, name(a::kQB), vec, {H});
    need(l.k, name(a::kKW), mat, {D, H});
    need(l.v, name(a::kVW), mat, {D, H});
    need(l.v_bias, name(a::kVB), vec, {H});
    need(l.out, name(a::kOutW), mat, {H, D});
    need(l.out_bias, name(a::kOutB), vec, {D});
    need(l.norm_ffn, name(c::kNormFfn), vec, {D});
    need(l.gate, name(c::kGate), mat, {D, F});
    need(l.up, name(c::kUp), mat, {D, F});
    need(l.down, name(c::kDown), mat, {F, D});
    need(l.down_bias, name(r::kDownB), vec, {D});
    if (!need.ok) return TRANSCRIBE_ERR_GGUF;
    if (l.gate->type != l.up->type)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
  }
  need(w.proj1, a::kProj1, mat, {P, E});
  need(w.proj2, a::kProj2, mat, {E, E});
  need(w.token_embd, c::kTokenEmbd, mat, {E, V});
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    DecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
    if (transcribe_status st =
            audio_lm_bind_layer_record(weights, c::kLayers, i, geometry(hp), hp.dec_intermediate_size, mat, kFamily, l);
        st != TRANSCRIBE_OK)
      return st;
    need(l.ada1, layer_tensor_name(c::kLayers, i, r::kAda1), mat, {E, A});
    need(l.ada2, layer_tensor_name(c::kLayers, i, r::kAda2), mat, {A, E});
    if (!need.ok) return TRANSCRIBE_ERR_GGUF;
    if (l.gate->type != l.up->type)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
  }
  need(w.dec_output_norm, c::kOutputNorm, vec, {E});
  need(w.time_inv_freq, r::kTimeInvFreq, vec, {hp.time_embed_dim / 2});
  return need.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

Model::~Model() {
  gate_up_storage_free(gate_up);
  if (mel_built) mel_frontend_destroy(mel);
}

Session::~Session() {
  causal_lm_kv_free(dec_kv);
  causal_lm_kv_free_batched(batch_kv);
  causal_lm_kv_free(enc_kv);
  if (ada_buffer != nullptr) ggml_backend_buffer_free(ada_buffer);
  if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

int64_t voxtral_realtime_token_samples(const HParams& hp) {
  return int64_t{hp.fe.hop_length} * hp.audio_length_per_tok;
}

int64_t voxtral_realtime_encoder_cache_positions(const HParams& hp) {
  return std::max<int64_t>(kMinEncoderCache, int64_t{hp.enc_sliding_window} + kEncoderChunk);
}

CausalLmLayer voxtral_realtime_layer(const DecoderLayer& l, ggml_tensor* ffn_norm) {
  CausalLmLayer x = audio_lm_causal_layer(l);
  if (ffn_norm != nullptr) x.ffn_norm = ffn_norm;
  return x;
}

CausalLmHParams voxtral_realtime_block_hparams(const HParams& hp) { return audio_lm_block_hparams(geometry(hp)); }

transcribe_status voxtral_realtime_load(LoadContext& lc, const transcribe_model_params& params,
                                        transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<Model> m;
  if (transcribe_status st =
          model_open_load(lc, kVoxtralRealtimeArch, "voxtral-mini-4b-realtime-2602", out, t0, m, &Model::tokenizer_,
                          [](Model& x) {
                            x.backend_name.clear();
                            x.caps.streaming = 1;
                            x.caps.pad0 = 1;  // the stream keeps its own decoder context across feeds
                          });
      st != TRANSCRIBE_OK)
    return st;
  HParams& hp = m->hparams;
  if (transcribe_status st = voxtral_realtime_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  m->caps.max_audio_ms = 0;
  if (transcribe_status st =
          audio_lm_tokenizer_ids(m->tokenizer_, kFamily, hp.vocab_size, false, hp.vocab_count, hp.bos_id, hp.eos_id);
      st != TRANSCRIBE_OK)
    return st;
  m->prompt_ids[0] = hp.bos_id;
  m->prompt_ids[1] = hp.streaming_pad_token_id;
  m->prompt_ids[2] = hp.eos_id;
  m->prompt_ids[3] = kLeftPadTokens;
  if (hp.bos_id < 0 || hp.eos_id < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: tokenizer missing bos/eos id");
  // The prompt starts with the bos id, which indexes the token embedding.
  if (hp.bos_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: tokenizer bos id %d outside the vocabulary (%d)",
                            hp.bos_id, hp.vocab_size);
  // The pad id indexes the token embedding as every prompt row does.
  if (hp.streaming_pad_token_id < 0 || hp.streaming_pad_token_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: invalid streaming_pad token id");
  if (hp.fe.hop_length <= 0 || hp.audio_length_per_tok <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: audio token length must be positive");
  // Every run and stream starts with 32 tokens of silence: a token of more samples than any real model's
  // (1280) would size that padding from the file alone.
  if (voxtral_realtime_token_samples(hp) > kMaxTokenSamples)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF, "voxtral_realtime: one audio token of %lld samples (%s x %s) exceeds %d",
        static_cast<long long>(voxtral_realtime_token_samples(hp)), key_name(Key::FrontendHopLength),
        key_name(Key::VoxtralRealtimeProjectorAudioLengthPerTok), kMaxTokenSamples);
  MelFrontendConfig cfg = audio_lm_mel_config(hp.fe);
  cfg.global_log_mel_max = hp.fe_global_log_mel_max;
  if (transcribe_status st = encdec_frontend_setup(lc, cfg, kFamily, m->mel); st != TRANSCRIBE_OK) return st;
  m->mel_built = true;
  if (transcribe_status st = audio_lm_load_tensors(
          lc, params, kFamily, *m, &m->storage.ctx, m->storage.backends, m->storage.store, m->gate_up,
          [&] { return voxtral_realtime_bind_weights(m->storage.ctx, hp, m->weights); }, m->weights.dec_layers,
          hp.dec_hidden_size, hp.dec_intermediate_size);
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status voxtral_realtime_init_context(transcribe_model* model, const transcribe_session_params* params,
                                                transcribe_session** out) {
  return audio_lm_init_context<Session, Model>(
      model, kVoxtralRealtimeArch, params, out, [](Session& s, const Model& m) -> transcribe_status {
        causal_lm_flash_enabled(s.enc_flash, s.dec_flash);
        const HParams& hp = m.hparams;
        if (!kv_init(s.dec_kv, m.primary_backend, kInitialKvPositions, hp.dec_head_dim, hp.dec_n_kv_heads,
                     hp.dec_n_layers, audio_lm_kv_type(&s)))
          return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                                  "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_OK;
      });
}

}  // namespace voxtral_realtime
}  // namespace transcribe
