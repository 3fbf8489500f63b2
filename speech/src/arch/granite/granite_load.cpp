// granite_speech's load (capabilities, tokenizer pieces, context figures, front end, weights, the folded batch
// norms and packed gate/up) and its sessions.
#include <memory>
#include <utility>

#include "encdec/encdec.h"
#include "arch/granite/granite.h"
#include "arch/granite/granite_tensors.h"
#include "core.h"
#include "gguf_keys.h"

namespace transcribe {
namespace granite {

namespace {

// Audio tokens per projector window: the whole quotient, 3 when the file gives no usable pair.
int64_t queries_per_window(const GraniteHParams& hp) {
  return hp.window_size > 0 && hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : 3;
}

void set_context_figures(GraniteModel& m) {
  const GraniteHParams& hp = m.hp;
  const int64_t W = hp.window_size, q = queries_per_window(hp), C = hp.max_position_embeddings;
  const int64_t hop = hp.hop_length, sr = hp.sample_rate;
  const int64_t reserved = kPromptAllowance + kOutputReserve;
  // Each audio token stands for W / q encoder frames, each encoder frame for two mel hops.
  if (q >= 1 && W >= 1 && hop >= 1 && sr >= 1 && C > reserved)
    m.caps.max_audio_ms = hop * W * ((C - reserved) / q) * 2000 / sr;
  else
    m.caps.max_audio_ms = 0;
  if (W > 0 && hop > 0 && sr > 0 && C > 0 && q >= 1) {
    DecoderContextBudget& b = m.decoder_budget;
    b.present = true;
    b.max_context = hp.max_position_embeddings;
    b.prompt_tokens = kPromptAllowance;
    b.reserve_tokens = kOutputReserve;
    b.ms_per_token = static_cast<double>(W) / static_cast<double>(q) * 2.0 * static_cast<double>(hop) * 1000.0 /
                     static_cast<double>(sr);
    b.kv_values_per_token = static_cast<int64_t>(hp.head_dim) * hp.n_kv_heads * hp.dec_n_layers * 2;
  }
}

}  // namespace

GraniteModel::~GraniteModel() {
  gate_up_storage_free(gate_up);
  gate_up_storage_free(qkv);
  if (has_frontend) mel_frontend_destroy(frontend);
}

transcribe_status granite_lookup_special_tokens(GraniteModel& m) {
  for (auto [piece, slot] :
       {std::pair{"<|audio|>", &m.audio_id}, {"<|end_of_text|>", &m.end_of_text_id}, {"<|pad|>", &m.pad_id}}) {
    *slot = tokenizer_token_id(m.tok, piece);
    if (*slot < 0)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: tokenizer missing required piece \"%s\"", piece);
  }
  // Without the role markers prompts take the plain layout.
  m.start_of_role_id = tokenizer_token_id(m.tok, "<|start_of_role|>");
  m.end_of_role_id = tokenizer_token_id(m.tok, "<|end_of_role|>");
  return TRANSCRIBE_OK;
}

transcribe_status granite_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<GraniteModel> m;
  if (transcribe_status st =
          granite_load_start(lc, kGraniteArch, "granite-speech", granite_default_capabilities, out, t0, m);
      st != TRANSCRIBE_OK)
    return st;
  uint8_t words = 0, speakers = 0, vocabulary = 0, prefix = 0;
  for (auto [key, slot] : {std::pair{Key::CapabilityWordTimestamps, &words},
                           {Key::CapabilitySpeakerDiarization, &speakers},
                           {Key::CapabilityVocabulary, &vocabulary},
                           {Key::CapabilityTranscriptPrefix, &prefix}})
    if (transcribe_status st = gguf_optional_bool(lc.gguf, key, kFamily, 0, *slot); st != TRANSCRIBE_OK) return st;
  if (words == 0) m->caps.timestamps = 0;
  for (auto [on, bit] :
       {std::pair{speakers, kFeatureDiarize}, {vocabulary, kFeatureVocabulary}, {prefix, kFeaturePrefix}})
    m->features = on != 0 ? (m->features | bit) : (m->features & ~bit);
  if (transcribe_status st = gguf_read_languages(lc.gguf, m.get()); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = m->tok.load(lc.gguf); st != TRANSCRIBE_OK) return st;
  // A retyped template only costs the role layout.
  (void)gguf_optional_string(lc.gguf, Key::TokenizerChatTemplate, kFamily, "", m->chat_template);
  if (transcribe_status st = granite_lookup_special_tokens(*m); st != TRANSCRIBE_OK) return st;
  GraniteHParams& hp = m->hp;
  if (transcribe_status st = read_granite_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  set_context_figures(*m);
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_token_id;
  hp.eos_id = m->tok.eos_token_id;
  hp.pad_id = m->pad_id;
  if (hp.tokenizer_vocab != hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)",
                            hp.tokenizer_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "granite: tokenizer has no eos_token_id");

  if (transcribe_status st = encdec_frontend_setup(lc, mel_frontend_config_of(hp, hp.window), kFamily, m->frontend);
      st != TRANSCRIBE_OK)
    return st;
  m->has_frontend = true;

  if (transcribe_status st = granite_load_blocks(
          lc, params, kFamily, *m, [&] { return bind_granite_weights(m->weights.ctx, hp, m->w); },
          static_cast<int64_t>(hp.conv_expansion) * hp.enc_hidden);
      st != TRANSCRIBE_OK)
    return st;
  std::vector<GateUpEntry> entries;
  for (GraniteDecoderBlockWeights& l : m->w.decoder) entries.push_back({l.gate, l.up, &l.gate_up});
  if (transcribe_status st =
          pack_gate_up(m->primary_backend, hp.hidden_size, hp.intermediate_size, entries, m->gate_up, kFamily);
      st != TRANSCRIBE_OK) {
    gate_up_storage_free(m->gate_up);
    return st;
  }
  std::vector<QkvEntry> qkv;
  for (GraniteDecoderBlockWeights& l : m->w.decoder) qkv.push_back({l.q, l.k, l.v, &l.qkv});
  if (transcribe_status st = pack_qkv(qkv, m->qkv, kFamily); st != TRANSCRIBE_OK) return st;
  AudioLmDecoder& dec = m->dec;
  dec.token_embd = m->w.token_embd;
  dec.head = m->w.output;
  dec.output_norm = m->w.output_norm;
  for (const GraniteDecoderBlockWeights& l : m->w.decoder) dec.layers.push_back(audio_lm_causal_layer(l));
  dec.hp = granite_decoder_params(hp);
  dec.hidden = hp.hidden_size;
  dec.vocab = hp.vocab_size;
  dec.embed_scale = hp.embedding_multiplier;
  dec.logit_scale = 1.0f / hp.logits_scaling;
  dec.label = kFamily;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status granite_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
  return granite_session_init<GraniteSession, GraniteModel>(model, kGraniteArch, params, out);
}

}  // namespace granite
}  // namespace transcribe
