// Hyper-parameters from the GGUF keys, and the binding of every weight tensor they call for. The first
// violation is logged and gives 4; nothing after it is read.
#include <cstdio>
#include <iterator>
#include <cstring>

#include "core.h"
#include "gguf_keys.h"
#include "names/conformer_names.h"
#include "names/parakeet_names.h"
#include "names/tensor_names.h"
#include "names/transducer_names.h"
#include "parakeet.h"

namespace transcribe {

namespace cn = conformer_names;
namespace pn = parakeet_names;
namespace td = transducer_names;
namespace parakeet {

namespace {

constexpr transcribe_status kOk = TRANSCRIBE_OK;
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

transcribe_status req_u32(const gguf_context* g, Key key, int32_t& dst) {
  uint32_t v = 0;
  const transcribe_status st = gguf_require_u32(g, key, kFamily, v);
  if (st == kOk) dst = static_cast<int32_t>(v);
  return st;
}

transcribe_status req_str(const gguf_context* g, Key key, std::string& dst) {
  return gguf_require_string(g, key, kFamily, dst);
}

transcribe_status read_i32_menu(const gguf_context* g, Key key, std::vector<int32_t>& out) {
  const int r = gguf_read_i32_array(g, key, out);
  if (r == kProbeAbsent) {
    out.clear();
    return kOk;
  }
  if (r == kProbeWrongType)
    return log_error_status(kBad, "parakeet: %s has wrong type (expected int32 array)", key_name(key));
  return kOk;
}

bool is_power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

constexpr ConformerEncoderKeys kEncoderKeys{Key::ParakeetEncoderNLayers,
                                            Key::ParakeetEncoderDModel,
                                            Key::ParakeetEncoderNHeads,
                                            Key::ParakeetEncoderDFf,
                                            Key::ParakeetEncoderConvKernel,
                                            Key::ParakeetEncoderSubsamplingFactor,
                                            Key::ParakeetEncoderSubsamplingChannels,
                                            Key::ParakeetEncoderPosEmbMaxLen,
                                            Key::ParakeetEncoderUseBias,
                                            0};

}  // namespace

transcribe_status read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_status st = kOk;
  // 1. Encoder sizes and the bias switch.
  if ((st = gguf_require_conformer(g, kFamily, kEncoderKeys, hp)) != kOk) return st;
  // 2. Switches and attention contexts.
  if ((st = gguf_optional_bool(g, Key::ParakeetEncoderXscaling, kFamily, 0, hp.xscaling)) != kOk) return st;
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderAttContextLeft, kFamily, -1, hp.att_context_left)) != kOk)
    return st;
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderAttContextRight, kFamily, -1, hp.att_context_right)) != kOk)
    return st;
  // 3. The trained context menu; its first pair is the default context.
  {
    std::vector<int32_t> flat;
    const int r = gguf_read_i32_array(g, Key::ParakeetEncoderAttContextSizeChoices, flat);
    hp.att_context_size_choices.clear();
    if (r == kProbeAbsent) {
      hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    } else if (r == kProbeWrongType) {
      return log_error_status(kBad, "parakeet: %s has wrong type (expected int32 array)",
                              key_name(Key::ParakeetEncoderAttContextSizeChoices));
    } else {
      if (flat.empty() || flat.size() % 2 != 0) {
        return log_error_status(kBad, "parakeet: %s has odd length %zu (expected pairs)",
                                key_name(Key::ParakeetEncoderAttContextSizeChoices), flat.size());
      }
      for (size_t i = 0; i + 1 < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
      const auto& first = hp.att_context_size_choices.front();
      if (first.first != hp.att_context_left || first.second != hp.att_context_right) {
        return log_error_status(
            kBad,
            "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
            "inconsistent",
            first.first, first.second, hp.att_context_left, hp.att_context_right);
      }
    }
  }
  // 4. Buffered-streaming menus.
  if ((st = read_i32_menu(g, Key::ParakeetEncoderAttChunkLeftChoices, hp.att_chunk_left_choices)) != kOk) return st;
  if ((st = read_i32_menu(g, Key::ParakeetEncoderAttChunkChunkChoices, hp.att_chunk_chunk_choices)) != kOk) return st;
  if ((st = read_i32_menu(g, Key::ParakeetEncoderAttChunkRightChoices, hp.att_chunk_right_choices)) != kOk) return st;
  // 5. Attention style.
  {
    std::string style;
    if ((st = gguf_optional_string(g, Key::ParakeetEncoderAttContextStyle, kFamily, "regular", style)) != kOk)
      return st;
    if (style == "regular") {
      hp.att_context_style = kStyleRegular;
    } else if (style == "chunked_limited") {
      hp.att_context_style = kStyleChunkedLimited;
    } else if (style == "chunked_limited_with_rc") {
      hp.att_context_style = kStyleChunkedLimitedWithRc;
    } else {
      return log_error_status(kBad,
                              "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                              "chunked_limited_with_rc)",
                              style.c_str());
    }
    if (hp.att_context_style == kStyleChunkedLimitedWithRc &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
         hp.att_chunk_right_choices.empty())) {
      return log_error_status(kBad,
                              "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                              "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                              hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                              hp.att_chunk_right_choices.size());
    }
  }
  // 6. Convolution contexts.
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderConvContextLeft, kFamily, -1, hp.conv_context_left)) != kOk)
    return st;
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderConvContextRight, kFamily, -1, hp.conv_context_right)) != kOk)
    return st;
  // 7. Convolution-module norm.
  {
    std::string norm;
    if ((st = gguf_optional_string(g, Key::ParakeetEncoderConvNormType, kFamily, "batch_norm", norm)) != kOk) return st;
    if (norm == "batch_norm") {
      hp.conv_norm_layer = 0;
    } else if (norm == "layer_norm") {
      hp.conv_norm_layer = 1;
    } else {
      return log_error_status(kBad, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                              norm.c_str());
    }
  }
  // 8. Cache-aware streaming geometry.
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderStreamingPreEncodeCacheSize, kFamily, 0,
                              hp.pre_encode_cache_size)) != kOk)
    return st;
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderStreamingDropExtraPreEncoded, kFamily, 0,
                              hp.drop_extra_pre_encoded)) != kOk)
    return st;
  if ((st = gguf_optional_i32(g, Key::ParakeetEncoderStreamingSamplingFramesFirst, kFamily, 0,
                              hp.sampling_frames_first)) != kOk)
    return st;
  // 9. Head.
  {
    std::string head;
    if ((st = gguf_optional_string(g, Key::ParakeetHeadKind, kFamily, "tdt", head)) != kOk) return st;
    if (head == "tdt") {
      hp.head_kind = kHeadTdt;
    } else if (head == "rnnt") {
      hp.head_kind = kHeadRnnt;
    } else if (head == "ctc") {
      hp.head_kind = kHeadCtc;
    } else {
      return log_error_status(kBad, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }
  }
  // 10. Predictor and joint.
  if (hp.head_kind != kHeadCtc) {
    if ((st = gguf_require_all(g, kFamily,
                               {{Key::ParakeetPredictorHidden, &hp.pred_hidden},
                                {Key::ParakeetPredictorNLayers, &hp.pred_layers},
                                {Key::ParakeetPredictorVocab, &hp.pred_vocab},
                                {Key::ParakeetJointHidden, &hp.joint_hidden},
                                {Key::ParakeetJointNumExtraOutputs, &hp.joint_extra_outputs},
                                {Key::ParakeetJointActivation, &hp.joint_activation}})) != kOk)
      return st;
  }
  // 11. Durations and the symbol limit.
  if (hp.head_kind == kHeadTdt) {
    if (gguf_read_i32_array(g, Key::ParakeetTdtDurations, hp.tdt_durations) != kProbeRead) {
      return log_error_status(kBad, "parakeet: required KV \"%s\" missing or wrong type (head_kind=tdt)",
                              key_name(Key::ParakeetTdtDurations));
    }
    uint32_t ms = 10;
    const int r = gguf_try_u32(g, Key::ParakeetTdtMaxSymbols, ms);
    if (r == kProbeWrongType)
      return log_error_status(kBad, "parakeet: optional KV \"%s\" has wrong type",
                              key_name(Key::ParakeetTdtMaxSymbols));
    hp.max_symbols = r == kProbeRead ? static_cast<int32_t>(ms) : 10;
  } else {
    hp.tdt_durations.clear();
    hp.max_symbols = hp.head_kind == kHeadRnnt ? 10 : 0;
  }
  // 12. Front end.
  if ((st = gguf_require_mel_frontend(g, kFamily, hp.frontend_type, hp)) != kOk) return st;
  // 13. Language prompt.
  if (gguf_has_key(g, Key::ParakeetPromptNumPrompts)) {
    if ((st = req_u32(g, Key::ParakeetPromptNumPrompts, hp.num_prompts)) != kOk) return st;
    if (hp.num_prompts > 0) {
      hp.prompt_enabled = 1;
      if ((st = req_u32(g, Key::ParakeetPromptHidden, hp.prompt_hidden)) != kOk) return st;
      if ((st = req_str(g, Key::ParakeetPromptField, hp.prompt_field)) != kOk) return st;
      if ((st = req_str(g, Key::ParakeetPromptActivation, hp.prompt_activation)) != kOk) return st;
      int r = gguf_read_string_array(g, Key::ParakeetPromptDictionaryLocales, hp.prompt_locales);
      if (r == kProbeAbsent)
        return log_error_status(kBad, "parakeet: %s is required when prompt.num_prompts > 0",
                                key_name(Key::ParakeetPromptDictionaryLocales));
      if (r == kProbeWrongType)
        return log_error_status(kBad, "parakeet: %s has wrong type (expected string array)",
                                key_name(Key::ParakeetPromptDictionaryLocales));
      r = gguf_read_i32_array(g, Key::ParakeetPromptDictionaryIndices, hp.prompt_indices);
      if (r == kProbeAbsent)
        return log_error_status(kBad, "parakeet: %s is required when prompt.num_prompts > 0",
                                key_name(Key::ParakeetPromptDictionaryIndices));
      if (r == kProbeWrongType)
        return log_error_status(kBad, "parakeet: %s has wrong type (expected int32 array)",
                                key_name(Key::ParakeetPromptDictionaryIndices));
      if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return log_error_status(kBad, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                                hp.prompt_locales.size(), hp.prompt_indices.size());
      }
      hp.prompt_auto_id = -1;
      if (gguf_has_key(g, Key::ParakeetPromptAutoId)) {
        if ((st = req_u32(g, Key::ParakeetPromptAutoId, hp.prompt_auto_id)) != kOk) return st;
      }
      if (hp.prompt_activation != "relu") {
        return log_error_status(kBad, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                                hp.prompt_activation.c_str());
      }
      if (hp.prompt_hidden < 1)
        return log_error_status(kBad, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
      for (int32_t idx : hp.prompt_indices) {
        if (idx < 0 || idx >= hp.num_prompts) {
          return log_error_status(kBad, "parakeet: prompt dictionary index %d out of range [0, %d)", idx,
                                  hp.num_prompts);
        }
      }
      if (hp.prompt_auto_id >= 0 && hp.prompt_auto_id >= hp.num_prompts) {
        return log_error_status(kBad, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id,
                                hp.num_prompts);
      }
    }
  }
  // 14. Length masking.
  {
    std::string lm;
    if ((st = gguf_optional_string(g, Key::ParakeetEncoderLengthMasking, kFamily, "none", lm)) != kOk) return st;
    if (lm == "kestrel") {
      hp.length_masking_on = 1;
    } else if (lm == "transformers") {
      hp.length_masking_on = 1;
      hp.length_masking_transformers = 1;
    } else if (lm != "none") {
      return log_error_status(kBad, "parakeet: unsupported encoder.length_masking \"%s\"", lm.c_str());
    }
  }
  // 15. Symbol budget.
  {
    std::string budget;
    if ((st = gguf_optional_string(g, Key::ParakeetTdtSymbolBudget, kFamily, "per_frame", budget)) != kOk) return st;
    if (budget == "global") {
      hp.symbol_budget_global = 1;
    } else if (budget != "per_frame") {
      return log_error_status(kBad, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    }
  }
  // 16. A full-attention checkpoint runs with a local window, so long audio stays bounded.
  if (hp.att_context_style == kStyleRegular && hp.att_context_left < 0 && hp.att_context_right < 0 &&
      !hp.length_masking_on) {
    hp.att_context_left = 256;
    hp.att_context_right = 256;
    hp.att_context_size_choices.assign(1, {256, 256});
    log_printf(kLogInfo, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
  }
  // 17. Voice-activity head and segmenter.
  if (gguf_has_key(g, Key::ParakeetVadHidden)) {
    hp.vad_head = 1;
    std::string activation;
    if ((st = gguf_require_all(g, kFamily,
                               {{Key::ParakeetVadHidden, &hp.vad_hidden},
                                {Key::ParakeetVadContextKernel, &hp.vad_context_kernel},
                                {Key::ParakeetVadActivation, &activation},
                                {Key::ParakeetVadSpeechThreshold, &hp.vad_speech_threshold},
                                {Key::ParakeetVadMinSpeechSeconds, &hp.vad_min_speech_seconds},
                                {Key::ParakeetVadMinGapSeconds, &hp.vad_min_gap_seconds},
                                {Key::ParakeetSegmenterMaxSegmentSeconds, &hp.max_segment_seconds},
                                {Key::ParakeetSegmenterMinSegmentSeconds, &hp.min_segment_seconds},
                                {Key::ParakeetSegmenterMinPauseSeconds, &hp.min_pause_seconds},
                                {Key::ParakeetSegmenterScanBlockSeconds, &hp.scan_block_seconds}})) != kOk)
      return st;
    const bool ok = activation == "silu" && hp.vad_hidden >= 1 && hp.vad_context_kernel >= 1 &&
                    hp.vad_context_kernel % 2 == 1 && hp.min_segment_seconds < hp.max_segment_seconds &&
                    !(hp.max_segment_seconds > hp.scan_block_seconds);
    if (!ok) {
      return log_error_status(kBad,
                              "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                              activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    // A plan that cannot advance would scan forever.
    const std::string problem = longform_progress_problem(longform_config(hp));
    if (!problem.empty())
      return log_error_status(kBad, "parakeet: segmenter cannot make progress: %s", problem.c_str());
  }
  // 18.
  if ((hp.length_masking_on || hp.vad_head) && hp.att_context_style != kStyleRegular) {
    return log_error_status(kBad, "parakeet: kestrel masking / VAD head require regular attention");
  }
  // 19.
  if (hp.symbol_budget_global && hp.head_kind != kHeadTdt) {
    return log_error_status(kBad, "parakeet: tdt.symbol_budget=global requires a TDT head");
  }
  // 20. Speaker kernels.
  {
    const int r = gguf_read_i32_array(g, Key::ParakeetEncoderSpkKernelLayers, hp.spk_kernel_layers);
    if (r == kProbeWrongType) {
      return log_error_status(kBad, "parakeet: %s has wrong type (expected int32 array)",
                              key_name(Key::ParakeetEncoderSpkKernelLayers));
    }
    if (r == kProbeRead && !hp.spk_kernel_layers.empty()) {
      hp.speaker_kernel = 1;
      if ((st = req_str(g, Key::ParakeetEncoderSpkKernelType, hp.spk_kernel_type)) != kOk) return st;
      if (hp.spk_kernel_type != "ff") {
        return log_error_status(kBad, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                                hp.spk_kernel_type.c_str());
      }
      if ((st = gguf_optional_bool(g, Key::ParakeetEncoderAddBgSpkKernel, kFamily, 0, hp.add_bg_spk_kernel)) != kOk)
        return st;
      for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
          return log_error_status(
              kBad, "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
        }
      }
    } else {
      hp.spk_kernel_layers.clear();
    }
  }
  // 21. Encoder sizes.
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
    return log_error_status(kBad, "parakeet: encoder hparams must be positive");
  }
  if (hp.d_model % hp.n_heads != 0) {
    return log_error_status(kBad, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                            hp.n_heads);
  }
  // 22. Predictor and joint sizes.
  if (hp.head_kind != kHeadCtc) {
    if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2) {
      return log_error_status(kBad, "parakeet: predictor hparams must be positive");
    }
    if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0)
      return log_error_status(kBad, "parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
      return log_error_status(
          kBad, "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
          hp.joint_activation.c_str());
    }
  }
  // 23. Durations.
  if (hp.head_kind == kHeadTdt) {
    if (hp.tdt_durations.empty())
      return log_error_status(kBad, "parakeet: %s must be non-empty (head_kind=tdt)",
                              key_name(Key::ParakeetTdtDurations));
    if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
      return log_error_status(kBad, "parakeet: %s length (%zu) must equal joint.num_extra_outputs (%d)",
                              key_name(Key::ParakeetTdtDurations), hp.tdt_durations.size(), hp.joint_extra_outputs);
    }
    for (int32_t d : hp.tdt_durations) {
      if (d < 0)
        return log_error_status(kBad, "parakeet: %s contains negative value %d", key_name(Key::ParakeetTdtDurations),
                                d);
    }
    if (hp.max_symbols < 0)
      return log_error_status(kBad, "parakeet: %s must be >= 0 (got %d)", key_name(Key::ParakeetTdtMaxSymbols),
                              hp.max_symbols);
  } else if (hp.head_kind == kHeadRnnt && hp.joint_extra_outputs != 0) {
    return log_error_status(kBad, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                            hp.joint_extra_outputs);
  }
  // 24. Front end.
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
    return log_error_status(kBad, "parakeet: frontend dimensions must be positive");
  }
  if (hp.win_length > hp.n_fft)
    return log_error_status(kBad, "parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
    return log_error_status(kBad, "parakeet: frontend mel band invalid: f_min=%f f_max=%f",
                            static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
  }
  if (!(hp.dither >= 0.0f))
    return log_error_status(kBad, "parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.dither));
  if (hp.frontend_type != "mel")
    return log_error_status(kBad, "parakeet: unsupported frontend type \"%s\" (only \"mel\")",
                            hp.frontend_type.c_str());
  if (hp.window != "hann") {
    return log_error_status(kBad, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                            hp.window.c_str());
  }
  if (hp.normalize != "per_feature" && hp.normalize != "none") {
    return log_error_status(
        kBad, "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
        hp.normalize.c_str());
  }
  if (!is_power_of_two(hp.n_fft)) {
    return log_error_status(kBad, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
                            hp.n_fft);
  }
  return kOk;
}

// ---------------------------------------------------------------------------------------------------
// Tensor binding

namespace {

using Types = ConformerTypes;

ggml_tensor* need(ggml_context* wctx, const char* name, Types types, std::vector<int64_t> ne) {
  return require_tensor(wctx, name, block_types(types), ne, kFamily);
}

ggml_tensor* need_layer(ggml_context* wctx, const char* prefix, int layer, const char* suffix, Types types,
                        std::vector<int64_t> ne) {
  return need(wctx, layer_tensor_name(prefix, layer, suffix).c_str(), types, std::move(ne));
}

}  // namespace

const std::vector<ggml_type>& block_types(ConformerTypes t) {
  static const std::vector<ggml_type> f32{GGML_TYPE_F32};
  static const std::vector<ggml_type> f32_f16{GGML_TYPE_F32, GGML_TYPE_F16};
  switch (t) {
    case ConformerTypes::F32:
      return f32;
    case ConformerTypes::F32F16:
      return f32_f16;
    case ConformerTypes::Matrix:
      return weights_matrix_types();
  }
  return f32;
}

int64_t block_extent(BlockExtent x, const Hparams& hp) {
  switch (x) {
    case BlockExtent::One:
      return 1;
    case BlockExtent::D:
      return hp.d_model;
    case BlockExtent::Dff:
      return hp.d_ff;
    case BlockExtent::D2:
      return 2 * static_cast<int64_t>(hp.d_model);
    case BlockExtent::K:
      return hp.conv_kernel;
    case BlockExtent::Dh:
      return hp.n_heads > 0 ? hp.d_model / hp.n_heads : -1;
    case BlockExtent::H:
      return hp.n_heads;
  }
  return 0;
}

int64_t pre_encode_bands(const Hparams& hp) {
  const int64_t n = hp.num_mels;
  if (hp.att_context_style == kStyleChunkedLimited) {
    const int64_t a1 = n / 2 + 1;
    const int64_t a2 = a1 / 2 + 1;
    return a2 / 2 + 1;
  }
  return (n - 1) / 8 + 1;
}

transcribe_status bind_encoder_tensors(const Hparams& hp, Weights& w, const std::string& prefix,
                                       const EncoderTensorLookup& lookup) {
  const int64_t d = hp.d_model;
  const int64_t c = hp.subsampling_channels;
  struct PreRow {
    ggml_tensor** slot;
    const char* name;
    Types types;
    std::vector<int64_t> ne;
  };
  const PreRow pre[] = {
      {&w.pre.conv0.w, cn::kPreConv0W, Types::F32F16, {3, 3, 1, c}},
      {&w.pre.conv0.b, cn::kPreConv0B, Types::F32, {c}},
      {&w.pre.conv2.w, cn::kPreConv2W, Types::F32F16, {3, 3, 1, c}},
      {&w.pre.conv2.b, cn::kPreConv2B, Types::F32, {c}},
      {&w.pre.conv3.w, cn::kPreConv3W, Types::F32F16, {1, 1, c, c}},
      {&w.pre.conv3.b, cn::kPreConv3B, Types::F32, {c}},
      {&w.pre.conv5.w, cn::kPreConv5W, Types::F32F16, {3, 3, 1, c}},
      {&w.pre.conv5.b, cn::kPreConv5B, Types::F32, {c}},
      {&w.pre.conv6.w, cn::kPreConv6W, Types::F32F16, {1, 1, c, c}},
      {&w.pre.conv6.b, cn::kPreConv6B, Types::F32, {c}},
      {&w.pre.out.w, cn::kPreOutW, Types::Matrix, {c * pre_encode_bands(hp), d}},
      {&w.pre.out.b, cn::kPreOutB, Types::F32, {d}},
  };
  for (const PreRow& r : pre) {
    if ((*r.slot = lookup(prefix + r.name, block_types(r.types), r.ne)) == nullptr) return kBad;
  }
  w.blocks.assign(static_cast<size_t>(hp.n_layers > 0 ? hp.n_layers : 0), BlockWeights{});
  for (int il = 0; il < hp.n_layers; ++il) {
    BlockWeights& b = w.blocks[static_cast<size_t>(il)];
    // The weights and norms first, the linear and convolution biases last.
    for (const bool biases : {false, true}) {
      if (biases && !hp.use_bias) continue;
      for (const ConformerBlockRow& r : kConformerBlockRows) {
        if (r.bias != biases || (r.batch_norm_stat && hp.conv_norm_layer != 0)) continue;
        std::vector<int64_t> ne;
        for (int k = 0; k < r.rank; ++k) ne.push_back(block_extent(r.ne[k], hp));
        b.*r.field = lookup(prefix + layer_tensor_name(cn::kBlocks, il, r.suffix), block_types(r.types), ne);
        if (b.*r.field == nullptr) return kBad;
      }
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status bind_tensors(ggml_context* wctx, Hparams& hp, Weights& w) {
  if (wctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const int64_t d = hp.d_model;
  // 1. Subsampling front, 2. blocks.
  const auto lookup = [&](const std::string& name, const std::vector<ggml_type>& types,
                          const std::vector<int64_t>& ne) {
    return require_tensor(wctx, name.c_str(), types, ne, kFamily);
  };
  if (transcribe_status st = bind_encoder_tensors(hp, w, "", lookup); st != TRANSCRIBE_OK) return st;
  // 3. Head.
  if (hp.head_kind == kHeadCtc) {
    ggml_tensor* t = ggml_get_tensor(wctx, td::kCtcW);
    if (t == nullptr) return log_error_status(kBad, "parakeet: missing tensor \"%s\"", td::kCtcW);
    const int64_t v = t->ne[2];
    if (v <= 1)
      return log_error_status(kBad, "parakeet: %s vocab+1 (=%lld) must be > 1", td::kCtcW, static_cast<long long>(v));
    if ((w.ctc_w = need(wctx, td::kCtcW, Types::Matrix, {1, d, v})) == nullptr) return kBad;
    if ((w.ctc_b = need(wctx, td::kCtcB, Types::F32, {v})) == nullptr) return kBad;
    hp.ctc_vocab = static_cast<int32_t>(v);
  } else {
    const int64_t hpd = hp.pred_hidden;
    const int64_t hj = hp.joint_hidden;
    const int64_t vo = static_cast<int64_t>(hp.pred_vocab) + hp.joint_extra_outputs;
    if ((w.pred_embed = need(wctx, td::kPredEmbedW, Types::Matrix, {hpd, hp.pred_vocab})) == nullptr) return kBad;
    w.lstm.assign(static_cast<size_t>(hp.pred_layers), LstmLayerWeights{});
    for (int l = 0; l < hp.pred_layers; ++l) {
      LstmLayerWeights& L = w.lstm[static_cast<size_t>(l)];
      if ((L.wx = need_layer(wctx, td::kPredLstm, l, td::kLstmWx, Types::Matrix, {hpd, 4 * hpd})) == nullptr)
        return kBad;
      if ((L.wh = need_layer(wctx, td::kPredLstm, l, td::kLstmWh, Types::Matrix, {hpd, 4 * hpd})) == nullptr)
        return kBad;
      if ((L.bias = need_layer(wctx, td::kPredLstm, l, td::kLstmBias, Types::F32, {4 * hpd})) == nullptr) return kBad;
    }
    if ((w.joint_enc_w = need(wctx, td::kJointEncW, Types::Matrix, {d, hj})) == nullptr) return kBad;
    if ((w.joint_enc_b = need(wctx, td::kJointEncB, Types::F32, {hj})) == nullptr) return kBad;
    if ((w.joint_pred_w = need(wctx, td::kJointPredW, Types::Matrix, {hpd, hj})) == nullptr) return kBad;
    if ((w.joint_pred_b = need(wctx, td::kJointPredB, Types::F32, {hj})) == nullptr) return kBad;
    if ((w.joint_out_w = need(wctx, td::kJointOutW, Types::Matrix, {hj, vo})) == nullptr) return kBad;
    if ((w.joint_out_b = need(wctx, td::kJointOutB, Types::F32, {vo})) == nullptr) return kBad;
  }
  // 4. Prompt.
  if (hp.prompt_enabled) {
    const int64_t hq = hp.prompt_hidden;
    if ((w.prompt_w0 = need(wctx, pn::kPromptW0, Types::Matrix, {d + hp.num_prompts, hq})) == nullptr) return kBad;
    if ((w.prompt_b0 = need(wctx, pn::kPromptB0, Types::F32, {hq})) == nullptr) return kBad;
    if ((w.prompt_w2 = need(wctx, pn::kPromptW2, Types::Matrix, {hq, d})) == nullptr) return kBad;
    if ((w.prompt_b2 = need(wctx, pn::kPromptB2, Types::F32, {d})) == nullptr) return kBad;
  }
  // 5. Speaker kernels.
  w.speaker_kernels.clear();
  if (hp.speaker_kernel) {
    for (int32_t layer : hp.spk_kernel_layers) {
      SpeakerKernel k;
      k.layer = layer;
      if ((k.w0 = need_layer(wctx, pn::kSpkKernel, layer, pn::kKernelW0, Types::Matrix, {d, d})) == nullptr)
        return kBad;
      if ((k.b0 = need_layer(wctx, pn::kSpkKernel, layer, pn::kKernelB0, Types::F32, {d})) == nullptr) return kBad;
      if ((k.w3 = need_layer(wctx, pn::kSpkKernel, layer, pn::kKernelW3, Types::Matrix, {d, d})) == nullptr)
        return kBad;
      if ((k.b3 = need_layer(wctx, pn::kSpkKernel, layer, pn::kKernelB3, Types::F32, {d})) == nullptr) return kBad;
      if (hp.add_bg_spk_kernel) {
        k.has_bg = 1;
        if ((k.bg_w0 = need_layer(wctx, pn::kBgSpkKernel, layer, pn::kKernelW0, Types::Matrix, {d, d})) == nullptr)
          return kBad;
        if ((k.bg_b0 = need_layer(wctx, pn::kBgSpkKernel, layer, pn::kKernelB0, Types::F32, {d})) == nullptr)
          return kBad;
        if ((k.bg_w3 = need_layer(wctx, pn::kBgSpkKernel, layer, pn::kKernelW3, Types::Matrix, {d, d})) == nullptr)
          return kBad;
        if ((k.bg_b3 = need_layer(wctx, pn::kBgSpkKernel, layer, pn::kKernelB3, Types::F32, {d})) == nullptr)
          return kBad;
      }
      w.speaker_kernels.push_back(k);
    }
  }
  // 6. Voice-activity head.
  if (hp.vad_head) {
    const int64_t hv = hp.vad_hidden;
    if ((w.vad_proj_w = need(wctx, pn::kVadProjW, Types::F32F16, {1, d, hv})) == nullptr) return kBad;
    if ((w.vad_proj_b = need(wctx, pn::kVadProjB, Types::F32, {hv})) == nullptr) return kBad;
    if ((w.vad_ctx_w = need(wctx, pn::kVadCtxW, Types::F32F16, {hp.vad_context_kernel, hv, hv})) == nullptr)
      return kBad;
    if ((w.vad_ctx_b = need(wctx, pn::kVadCtxB, Types::F32, {hv})) == nullptr) return kBad;
    if ((w.vad_out_w = need(wctx, pn::kVadOutW, Types::F32F16, {1, hv, 1})) == nullptr) return kBad;
    if ((w.vad_out_b = need(wctx, pn::kVadOutB, Types::F32, {1})) == nullptr) return kBad;
  }
  return kOk;
}

}  // namespace parakeet
}  // namespace transcribe
