// Canary's prompts and languages, its encoder graph, sessions, runs and the registry record.
#include <cstring>
#include <memory>

#include "canary.h"
#include "core.h"
#include "dump.h"
#include "prompt.h"

namespace transcribe {
namespace canary {

namespace {

constexpr EncDecSites kSites{856, 1085, 1123, 1311, 1416, 1536, 1789, 1844};

// The languages and task a run asks for.
struct Request {
  bool translate = false;
  std::string source, target;
  bool pnc = true;
};

Request request_of(const transcribe_run_params& p) {
  Request r;
  r.translate = p.task == TRANSCRIBE_TASK_TRANSLATE;
  r.source = p.language != nullptr ? p.language : "en";
  r.target = r.translate && p.target_language != nullptr ? p.target_language : r.source;
  r.pnc = p.pnc != TRANSCRIBE_CONTROL_OFF;
  return r;
}

// The language and pair checks; `quiet` leaves the messages out (the batched path).
transcribe_status language_ids(const CanaryHparams& hp, const Request& r, bool quiet, int32_t& source,
                               int32_t& target) {
  source = canary_language_id(hp, r.source.c_str());
  target = canary_language_id(hp, r.target.c_str());
  if (source < 0) {
    if (!quiet)
      log_printf(kLogError, "canary run: source language '%s' has no token id (model supports %zu langs)",
                 r.source.c_str(), hp.languages.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (target < 0) {
    if (!quiet)
      log_printf(kLogError, "canary run: target language '%s' has no token id (model supports %zu langs)",
                 r.target.c_str(), hp.languages.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (r.translate && !canary_pair_advertised(hp, r.source.c_str(), r.target.c_str())) {
    if (!quiet)
      log_printf(kLogError, "canary run: translation pair '%s>%s' is not advertised", r.source.c_str(),
                 r.target.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  return TRANSCRIBE_OK;
}

const EncDecTexts kTexts{
    .no_frontend = "canary run: model has no MelFrontend",
    .encoder_ctx = "canary run: compute context allocation failed — out of memory.",
    .encoder_ctx_batch = "canary encode_one_to_host: compute context allocation failed — out of memory.",
    .encoder_compute = "canary run: encoder compute failed (%d)",
    .step_ctx = "canary run: step compute context allocation failed — out of memory.",
    .step_compute_fixed = "canary run: decoder step compute failed (%d)",
    .cache_full_each = "canary run: KV cache full at n_past=%d",
    .cache_full_fixed = "canary run: hit max_n_kv=%d at n_past=%d",
    .kv_alloc =
        "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. "
        "Lower transcribe_session_params.n_ctx or shorten the audio.",
    .cross_ctx = "canary run: cross-KV compute context allocation failed — out of memory.",
    .cross_alloc = "canary run: cross-KV graph allocation failed — out of memory.",
    .prompt_ctx = "canary run: decoder-prompt compute context allocation failed — out of memory.",
    .prompt_alloc = "canary run: decoder-prompt graph allocation failed — out of memory.",
    .truncated =
        "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
        "(%d) before end-of-stream; the transcript may be incomplete.",
    .batch_kv_alloc =
        "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
        "layers x %d batch) — out of memory.",
    .batch_cross_ctx = "canary run_batch: cross-KV compute context allocation failed — out of memory.",
    .batch_cross_alloc = "canary run_batch: cross-KV graph allocation failed — out of memory.",
};

EncDecFamily family_of(const CanaryModel& m) {
  EncDecFamily f = encdec_family_of(m, kFamily, kTexts, kSites, m.hp.dec_d_model, m.hp.max_position);
  f.dims.log_softmax = true;
  f.dims.taps = DecoderTaps::Sublayers;
  f.filter_special = true;
  f.build_encoder = encdec_encoder_of(m, canary_build_encoder_graph);
  f.build_prompt = [&m](EncDecSession*, const transcribe_run_params& p, std::vector<int32_t>& prompt,
                        std::vector<int32_t>& prefix) -> transcribe_status {
    const Request r = request_of(p);
    int32_t source = -1, target = -1;
    if (transcribe_status st = language_ids(m.hp, r, false, source, target); st != TRANSCRIBE_OK) return st;
    if (m.hp.prompt_format == "canary2") {
      if (transcribe_status st = canary_encode_prefix(m, p.transcript_prefix, r.target, prefix); st != TRANSCRIBE_OK)
        return st;
      prompt = canary_build_prompt_v2(m, source, target, r.pnc, prefix);
    } else if (m.hp.prompt_format == "canary") {
      prompt = canary_build_prompt_v1(m, source, target, r.translate, r.pnc);
    }
    if (prompt.empty())
      return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "canary run: failed to build prompt for format='%s'",
                              m.hp.prompt_format.c_str());
    return TRANSCRIBE_OK;
  };
  f.build_batch_prompt = [&m](const transcribe_run_params& p, std::vector<int32_t>& prompt) -> transcribe_status {
    const Request r = request_of(p);
    int32_t source = -1, target = -1;
    if (transcribe_status st = language_ids(m.hp, r, true, source, target); st != TRANSCRIBE_OK) return st;
    if (m.hp.prompt_format == "canary2")
      prompt = canary_build_prompt_v2(m, source, target, r.pnc, {});
    else if (m.hp.prompt_format == "canary")
      prompt = canary_build_prompt_v1(m, source, target, r.translate, r.pnc);
    return prompt.empty() ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK;
  };
  return f;
}

}  // namespace

int32_t canary_language_id(const CanaryHparams& hp, const char* code) {
  if (code == nullptr) return -1;
  for (size_t i = 0; i < hp.languages.size(); ++i)
    if (hp.languages[i] == code) return hp.language_ids[i];
  return -1;
}

bool canary_pair_advertised(const CanaryHparams& hp, const char* source, const char* target) {
  if (hp.pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  const std::string want = std::string(source) + ">" + target;
  for (const std::string& pair : hp.pairs)
    if (pair == want) return true;
  return false;
}

transcribe_status canary_encode_prefix(const CanaryModel& m, const char* prefix, const std::string& language,
                                       std::vector<int32_t>& out) {
  out.clear();
  if (prefix == nullptr || prefix[0] == '\0') return TRANSCRIBE_OK;
  if (transcribe_status st = prompt_reject_control_tokens(m.tok, prefix, "prefix"); st != TRANSCRIBE_OK) return st;
  const CanaryHparams& hp = m.hp;
  if (hp.single_sp) return tokenizer_encode_sentencepiece(m.tok, prefix, out, 0, -1, false);
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    if (hp.lang_codes[i] != language) continue;
    const int32_t first = hp.lang_offsets[i];
    return tokenizer_encode_sentencepiece(m.tok, prefix, out, first, first + hp.lang_sizes[i], false);
  }
  return log_error_status(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language '%s'",
                          language.c_str());
}

std::vector<int32_t> canary_build_prompt_v2(const CanaryModel& m, int32_t source, int32_t target, bool pnc,
                                            const std::vector<int32_t>& prefix) {
  const CanaryHparams& hp = m.hp;
  const int32_t emo = tokenizer_token_id(m.tok, "<|emo:undefined|>");
  if (hp.special[kStartOfContext] < 0 || hp.special[kStartOfTranscript] < 0 || source < 0 || target < 0 || emo < 0)
    return {};
  std::vector<int32_t> p;
  if (hp.single_sp) {
    const int32_t space = tokenizer_token_id(m.tok, "\xE2\x96\x81");
    if (space < 0) return {};
    p.push_back(space);
  }
  p.insert(p.end(), {hp.special[kStartOfContext], hp.special[kStartOfTranscript], emo, source, target});
  for (int32_t id :
       {hp.special[pnc ? kPnc : kNoPnc], hp.special[kNoItn], hp.special[kNoTimestamp], hp.special[kNoDiarize]}) {
    if (id < 0) return {};
    p.push_back(id);
  }
  p.insert(p.end(), prefix.begin(), prefix.end());
  return p;
}

std::vector<int32_t> canary_build_prompt_v1(const CanaryModel& m, int32_t source, int32_t target, bool translate,
                                            bool pnc) {
  const CanaryHparams& hp = m.hp;
  if (hp.special[kStartOfTranscript] < 0 || source < 0 || target < 0) return {};
  const bool want_translate = (translate || target != source) && hp.special[kTranslate] >= 0;
  const int32_t task = hp.special[want_translate ? kTranslate : kTranscribe];
  const int32_t punct = hp.special[pnc ? kPnc : kNoPnc];
  if (task < 0 || punct < 0) return {};
  return {hp.special[kStartOfTranscript], source, task, target, punct};
}

EncoderPass canary_build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHparams& hp,
                                       int32_t n_mel_frames, int32_t kv_request, bool flash, const char* backend_name) {
  ConformerStackOptions o = encdec_stack_options(backend_name, kv_request, flash, kFamily);
  o.conv.b[2] = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  o.mid_index = hp.n_layers / 2;
  ConformerStackGraph st =
      encdec_encoder_graph(ctx, w.pre, w.enc, encdec_encoder_dims(hp), o, n_mel_frames, " (only 8/128 implemented)");
  if (st.out == nullptr) return {};
  EncoderPass g = encdec_pass_of(st);
  char name[48], stage[48];
  for (auto [tap, index] : {std::pair{st.block0, 0}, {st.mid, st.mid_index}, {st.last, st.last_index}}) {
    if (tap == nullptr) continue;
    std::snprintf(name, sizeof name, "enc.block.%d.out", index);
    std::snprintf(stage, sizeof stage, "encoder.block%d.out", index);
    g.dumps.push_back({name, {stage, tap}});
  }
  ggml_tensor* x = encdec_pass_tap(g, st.out, "enc.native", "encoder.native_out");
  if (hp.encoder_decoder_proj) x = linear(ctx, x, {w.enc_proj_w, w.enc_proj_b});
  return encdec_pass_finish(ctx, std::move(g), x, "enc.final", "encoder.final", kFamily);
}

transcribe_status canary_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) {
  return encdec_init_context<CanaryModel, CanarySession>(kCanaryArch, model, params, out);
}

transcribe_status canary_validate_run(transcribe_session* s, const transcribe_run_params& p) {
  const CanaryModel* m = encdec_model_of<CanaryModel>(s, kCanaryArch);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (m->hp.prompt_format != "canary2" || p.transcript_prefix == nullptr) return TRANSCRIBE_OK;
  const Request r = request_of(p);
  std::vector<int32_t> prefix;
  if (transcribe_status st = canary_encode_prefix(*m, p.transcript_prefix, r.target, prefix); st != TRANSCRIBE_OK)
    return st;
  const auto length = static_cast<int32_t>((m->hp.single_sp ? 1 : 0) + prefix.size() + 9);
  const int32_t n_ctx = encdec_effective_context(s, m->hp.max_position);
  if (n_ctx < length)
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG,
                            "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten "
                            "the transcript prefix or raise transcribe_session_params.n_ctx",
                            length, n_ctx);
  return TRANSCRIBE_OK;
}

transcribe_status canary_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p) {
  return encdec_run_of<CanaryModel, CanarySession>(kCanaryArch, family_of, s, pcm, n, p);
}

transcribe_status canary_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params& p) {
  return encdec_run_batch_of<CanaryModel, CanarySession>(kCanaryArch, family_of, s, pcm, n, count, p);
}

}  // namespace canary

const ArchOps kCanaryArch{
    .name = canary::kFamily,
    .load = canary::canary_load,
    .init_context = canary::canary_init_context,
    .run = canary::canary_run,
    .run_batch = canary::canary_run_batch,
    .validate_run = canary::canary_validate_run,
};

}  // namespace transcribe
