// Tensor names of whisper: its front-end tables and decoder positions (its encoder takes the audio-LM stem and
// block names, its decoder the sequence-to-sequence ones), and the names the legacy .bin layout stores them
// under. The .bin tables pair a stored name with its name here; the loader maps a file through them and the
// test builders write one through them backwards.
#pragma once

#include "audio_lm_names.h"
#include "causal_lm_names.h"
#include "frontend_names.h"
#include "seq2seq_names.h"

namespace transcribe::whisper_names {

namespace a = audio_lm_names;
namespace d = seq2seq_names;

inline constexpr const char* kMelFilterbank = frontend_names::kMelFilterbank;
inline constexpr const char* kWindow = frontend_names::kWindow;
inline constexpr const char* kDecPosEmb = "dec.pos_emb.weight";
// The legacy .bin layout.
struct BinName {
  const char* stored;
  const char* canonical;
};
inline constexpr const char* kBinEncoderBlocks = "encoder.blocks";
inline constexpr const char* kBinDecoderBlocks = "decoder.blocks";
inline constexpr BinName kBinFixed[] = {{"encoder.positional_embedding", a::kPosEmb},
                                        {"encoder.conv1.weight", "enc.conv.0.weight"},
                                        {"encoder.conv1.bias", "enc.conv.0.bias"},
                                        {"encoder.conv2.weight", "enc.conv.1.weight"},
                                        {"encoder.conv2.bias", "enc.conv.1.bias"},
                                        {"encoder.ln_post.weight", a::kFinalNormW},
                                        {"encoder.ln_post.bias", a::kFinalNormB},
                                        {"decoder.positional_embedding", kDecPosEmb},
                                        {"decoder.token_embedding.weight", causal_lm_names::kTokenEmbd},
                                        {"decoder.ln.weight", d::kDecFinalNormW},
                                        {"decoder.ln.bias", d::kDecFinalNormB}};
// The stored and canonical suffixes of an encoder layer "<blocks>.<i>.".
inline constexpr BinName kBinEncoderLayer[] = {
    {"attn_ln.weight", a::kNormAttnW}, {"attn_ln.bias", a::kNormAttnB}, {"attn.query.weight", a::kQW},
    {"attn.query.bias", a::kQB},       {"attn.key.weight", a::kKW},     {"attn.value.weight", a::kVW},
    {"attn.value.bias", a::kVB},       {"attn.out.weight", a::kOutW},   {"attn.out.bias", a::kOutB},
    {"mlp_ln.weight", a::kNormFfnW},   {"mlp_ln.bias", a::kNormFfnB},   {"mlp.0.weight", a::kFc1W},
    {"mlp.0.bias", a::kFc1B},          {"mlp.2.weight", a::kFc2W},      {"mlp.2.bias", a::kFc2B}};
// And of a decoder layer.
inline constexpr BinName kBinDecoderLayer[] = {{"attn_ln.weight", d::kNormSelfW},
                                               {"attn_ln.bias", d::kNormSelfB},
                                               {"attn.query.weight", d::kSelfQW},
                                               {"attn.query.bias", d::kSelfQB},
                                               {"attn.key.weight", d::kSelfKW},
                                               {"attn.value.weight", d::kSelfVW},
                                               {"attn.value.bias", d::kSelfVB},
                                               {"attn.out.weight", d::kSelfOutW},
                                               {"attn.out.bias", d::kSelfOutB},
                                               {"cross_attn_ln.weight", d::kNormCrossW},
                                               {"cross_attn_ln.bias", d::kNormCrossB},
                                               {"cross_attn.query.weight", d::kCrossQW},
                                               {"cross_attn.query.bias", d::kCrossQB},
                                               {"cross_attn.key.weight", d::kCrossKW},
                                               {"cross_attn.value.weight", d::kCrossVW},
                                               {"cross_attn.value.bias", d::kCrossVB},
                                               {"cross_attn.out.weight", d::kCrossOutW},
                                               {"cross_attn.out.bias", d::kCrossOutB},
                                               {"mlp_ln.weight", a::kNormFfnW},
                                               {"mlp_ln.bias", a::kNormFfnB},
                                               {"mlp.0.weight", a::kFc1W},
                                               {"mlp.0.bias", a::kFc1B},
                                               {"mlp.2.weight", a::kFc2W},
                                               {"mlp.2.bias", a::kFc2B}};

}  // namespace transcribe::whisper_names
