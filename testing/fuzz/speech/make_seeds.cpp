// Writes the seed corpus of the model-load fuzz target: small valid GGUF files and legacy headers.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "vory/testing/moonshine_streaming_model_builders.h"
#include "vory/testing/voxtral_realtime_model_builders.h"
#include "vory/testing/conformer_asr_model_builders.h"
#include "vory/testing/lm_asr_model_builders.h"
#include "vory/testing/medasr_model_builders.h"
#include "vory/testing/granite_model_builders.h"
#include "vory/testing/sortformer_model_builders.h"

namespace {

void write_gguf(const std::string& path, const char* arch, int tensors) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", arch);
  gguf_set_val_str(g, "stt.variant", "seed");
  gguf_set_val_bool(g, "stt.capability.streaming", true);
  ggml_init_params ip{1 << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  for (int i = 0; i < tensors; ++i) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, i % 2 == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16, 8 + i);
    ggml_set_name(t, ("w." + std::to_string(i)).c_str());
    std::vector<char> zero(ggml_nbytes(t), 1);
    std::copy(zero.begin(), zero.end(), static_cast<char*>(t->data));
    gguf_add_tensor(g, t);
  }
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
}

void write_raw(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The head of a Silero .bin as its loader checks it (magic, kind, version, the fixed geometry) and the
// records of its two smallest tensors, so that mutations start inside the tensor records.
std::string silero_bin(uint32_t major, uint32_t minor, uint32_t patch) {
  std::string out;
  put_u32(out, 0x67676D6Cu);
  put_u32(out, 10);
  out += "silero-16k";
  for (uint32_t v : {major, minor, patch}) put_u32(out, v);
  for (uint32_t v : {512u, 64u, 4u, 129u, 128u, 3u, 128u, 64u, 3u, 64u, 64u, 3u, 64u, 128u, 3u, 128u, 128u, 128u, 1u})
    put_u32(out, v);
  auto record = [&out](const std::string& name, std::initializer_list<uint32_t> dims, uint32_t type) {
    put_u32(out, static_cast<uint32_t>(dims.size()));
    put_u32(out, static_cast<uint32_t>(name.size()));
    put_u32(out, type);
    uint64_t count = 1;
    for (uint32_t d : dims) {
      put_u32(out, d);
      count *= d;
    }
    out += name;
    out.append(static_cast<size_t>(count) * (type == 0 ? 4 : 2), '\0');
  };
  record("_model.decoder.decoder.2.bias", {}, 0);
  record("_model.encoder.0.reparam_conv.bias", {128}, 1);
  return out;
}

// A legacy whisper header of a real geometry (English-only, 80 bands), its filters, a one-piece vocabulary
// and the given tensor records, so that mutations reach the tensor directory.
std::string whisper_bin(const std::string& records) {
  std::string out;
  put_u32(out, 0x67676D6Cu);
  for (uint32_t v : {51864u, 1500u, 8u, 2u, 1u, 64u, 8u, 2u, 1u, 80u, 1u}) put_u32(out, v);
  put_u32(out, 80);
  put_u32(out, 201);
  out.append(80 * 201 * 4, '\0');
  put_u32(out, 1);
  put_u32(out, 1);
  out += "a";
  return out + records;
}

std::string whisper_record(const std::string& name, std::initializer_list<uint32_t> dims, uint32_t type, size_t data) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(dims.size()));
  put_u32(out, static_cast<uint32_t>(name.size()));
  put_u32(out, type);
  for (uint32_t d : dims) put_u32(out, d);
  return out + name + std::string(data, '\0');
}

// The keys of a small valid moonshine model and no tensors: mutations explore its key readers, the conv-stem
// arrays and the checks before the tensor binder refuses the file.
void write_moonshine_keys(const std::string& path) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "moonshine");
  gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
  const char* pieces[] = {"<unk>", "<s>", "</s>", "a"};
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", pieces, 4);
  for (const char* k : {"stt.moonshine.encoder.n_layers", "stt.moonshine.decoder.n_layers"}) gguf_set_val_u32(g, k, 1);
  for (const char* k : {"stt.moonshine.encoder.d_model", "stt.moonshine.decoder.d_model"}) gguf_set_val_u32(g, k, 8);
  for (const char* k : {"stt.moonshine.encoder.n_heads", "stt.moonshine.decoder.n_heads"}) gguf_set_val_u32(g, k, 2);
  for (const char* k : {"stt.moonshine.encoder.ffn_dim", "stt.moonshine.decoder.ffn_dim"}) gguf_set_val_u32(g, k, 16);
  gguf_set_val_str(g, "stt.moonshine.encoder.activation", "gelu");
  gguf_set_val_str(g, "stt.moonshine.decoder.activation", "silu");
  gguf_set_val_u32(g, "stt.moonshine.decoder.max_position_embeddings", 8);
  gguf_set_val_u32(g, "stt.moonshine.decoder.vocab_size", 4);
  gguf_set_val_u32(g, "stt.moonshine.bos_token_id", 1);
  gguf_set_val_u32(g, "stt.moonshine.eos_token_id", 2);
  gguf_set_val_u32(g, "stt.moonshine.pad_token_id", 2);
  gguf_set_val_u32(g, "stt.moonshine.decoder_start_token_id", 1);
  gguf_set_val_f32(g, "stt.moonshine.partial_rotary_factor", 0.5f);
  const uint32_t channels[] = {8, 12, 8}, kernels[] = {8, 4, 3}, strides[] = {4, 2, 2};
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32, channels, 3);
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, kernels, 3);
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.strides", GGUF_TYPE_INT32, strides, 3);
  gguf_set_val_str(g, "stt.frontend.type", "raw");
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
}

// The keys of a small valid gigaam CTC model and no tensors: mutations explore the head-kind branches, the
// framing and kernel checks and the front-end keys before the tensor binder refuses the file.
void write_gigaam_keys(const std::string& path) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "gigaam");
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  const char* pieces[] = {"<unk>", "a", "b", "<blank>"};
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", pieces, 4);
  gguf_set_val_str(g, "stt.gigaam.head_kind", "ctc");
  const std::pair<const char*, uint32_t> sizes[] = {{"stt.gigaam.encoder.n_layers", 1},
                                                    {"stt.gigaam.encoder.d_model", 8},
                                                    {"stt.gigaam.encoder.n_heads", 2},
                                                    {"stt.gigaam.encoder.d_ff", 16},
                                                    {"stt.gigaam.encoder.conv_kernel", 3},
                                                    {"stt.gigaam.encoder.subsampling_factor", 4},
                                                    {"stt.gigaam.encoder.subs_kernel_size", 3},
                                                    {"stt.gigaam.encoder.pos_emb_max_len", 100},
                                                    {"stt.gigaam.encoder.feat_in", 4},
                                                    {"stt.gigaam.head.feat_in", 8},
                                                    {"stt.gigaam.head.num_classes", 4},
                                                    {"stt.frontend.num_mels", 4},
                                                    {"stt.frontend.sample_rate", 16000},
                                                    {"stt.frontend.n_fft", 64},
                                                    {"stt.frontend.win_length", 64},
                                                    {"stt.frontend.hop_length", 32}};
  for (const auto& [k, v] : sizes) gguf_set_val_u32(g, k, v);
  gguf_set_val_str(g, "stt.gigaam.encoder.self_attention_model", "rotary");
  gguf_set_val_str(g, "stt.gigaam.encoder.conv_norm_type", "layer_norm");
  for (const char* k : {"stt.frontend.type", "stt.frontend.window", "stt.frontend.normalize", "stt.frontend.mel_norm"})
    gguf_set_val_str(g, k, "x");
  for (const char* k : {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min", "stt.frontend.f_max",
                        "stt.frontend.log_clamp_min", "stt.frontend.log_clamp_max"})
    gguf_set_val_f32(g, k, 1.0f);
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
}

// The keys of a small valid sensevoice model and no tensors: the LFR, kernel and prefix-row checks and the
// case-sensitive texts.
void write_sensevoice_keys(const std::string& path) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "sensevoice");
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  const char* pieces[] = {"<blank>", "<unk>", "<|en|>", "a"};
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", pieces, 4);
  const std::pair<const char*, uint32_t> sizes[] = {{"stt.sensevoice.encoder.n_blocks", 2},
                                                    {"stt.sensevoice.encoder.tp_blocks", 1},
                                                    {"stt.sensevoice.encoder.d_model", 8},
                                                    {"stt.sensevoice.encoder.d_input", 12},
                                                    {"stt.sensevoice.encoder.n_heads", 2},
                                                    {"stt.sensevoice.encoder.d_ff", 16},
                                                    {"stt.sensevoice.encoder.kernel_size", 3},
                                                    {"stt.sensevoice.encoder.sanm_shift", 0},
                                                    {"stt.sensevoice.special.lang_auto", 0},
                                                    {"stt.sensevoice.special.lang_zh", 3},
                                                    {"stt.sensevoice.special.lang_en", 4},
                                                    {"stt.sensevoice.special.lang_yue", 7},
                                                    {"stt.sensevoice.special.lang_ja", 11},
                                                    {"stt.sensevoice.special.lang_ko", 12},
                                                    {"stt.sensevoice.special.lang_nospeech", 13},
                                                    {"stt.sensevoice.special.withitn", 14},
                                                    {"stt.sensevoice.special.woitn", 15},
                                                    {"stt.frontend.num_mels", 4},
                                                    {"stt.frontend.sample_rate", 16000},
                                                    {"stt.frontend.n_fft", 64},
                                                    {"stt.frontend.win_length", 64},
                                                    {"stt.frontend.hop_length", 32},
                                                    {"stt.frontend.lfr_m", 3},
                                                    {"stt.frontend.lfr_n", 2}};
  for (const auto& [k, v] : sizes) gguf_set_val_u32(g, k, v);
  gguf_set_val_str(g, "stt.sensevoice.encoder.attention_type", "sanm");
  gguf_set_val_str(g, "stt.frontend.type", "kaldi_fbank_lfr");
  gguf_set_val_str(g, "stt.frontend.window", "hamming");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  write_gguf(dir + "/fuzz.gguf", "fuzz", 3);
  write_gguf(dir + "/unknown.gguf", "parakeet", 1);
  write_moonshine_keys(dir + "/moonshine-keys.gguf");
  write_gigaam_keys(dir + "/gigaam-keys.gguf");
  write_sensevoice_keys(dir + "/sensevoice-keys.gguf");
  // Whole tiny models, tensors included, kept under the fuzzer's 64 KiB input limit.
  vory::testing::TinyCanary canary;
  canary.max_position = 16;
  canary.constant_piece = "\xE2\x96\x81hi";
  vory::testing::canary_builder(canary).write(dir + "/canary.gguf");
  canary.prompt_format = "canary";
  canary.single_sp = false;
  canary.translation_pairs = {"en>de"};
  vory::testing::canary_builder(canary).write(dir + "/canary-v1.gguf");
  vory::testing::TinyCohere cohere;
  cohere.max_seq_len = 16;
  cohere.steer = vory::testing::kSteerEos;
  vory::testing::cohere_builder(cohere).write(dir + "/cohere.gguf");
  vory::testing::TinyQwen3Asr qwen;
  qwen.hidden = 16;
  qwen.inter = 16;
  qwen.max_positions = 512;
  qwen.constant_piece = "hi";
  qwen.matrix_type = GGML_TYPE_F16;
  vory::testing::qwen3_asr_builder(qwen).write(dir + "/qwen3_asr.gguf");
  vory::testing::TinyVoxtral vox;
  vox.hidden = 16;
  vox.inter = 16;
  vox.positions = 8;
  vox.window_samples = 16 * 160;
  vox.max_positions = 512;
  vox.constant_piece = "hi";
  vox.matrix_type = GGML_TYPE_F16;
  vory::testing::voxtral_builder(vox).write(dir + "/voxtral.gguf");
  vory::testing::TinyMoss moss;
  moss.hidden = 16;
  moss.inter = 16;
  moss.ffn = 16;
  moss.positions = 8;
  moss.chunk_samples = 16 * 160;
  moss.max_positions = 512;
  moss.constant_piece = "hi";
  moss.matrix_type = GGML_TYPE_F16;
  vory::testing::moss_builder(moss).write(dir + "/moss.gguf");
  vory::testing::TinyFunAsrNano funasr;
  funasr.hidden = 16;
  funasr.inter = 16;
  funasr.adaptor_heads = 2;
  funasr.max_positions = 512;
  funasr.constant_piece = "hi";
  vory::testing::funasr_nano_builder(funasr).write(dir + "/funasr_nano.gguf");
  vory::testing::TinyMedAsr medasr;
  medasr.n_fft = 64;
  medasr.win_length = 64;
  medasr.hop_length = 32;
  vory::testing::medasr_builder(medasr).write(dir + "/medasr.gguf");
  vory::testing::TinyMoonshineStreaming ms;
  ms.enc_d = ms.dec_d = 8;
  ms.enc_head_dim = 4;
  ms.enc_ffn = ms.dec_ffn = 8;
  ms.frame_len = 16;
  ms.windows = {3, 2};
  ms.max_positions = 8;
  ms.vocab = 8;
  ms.script = {vory::testing::kTinyMoonshineHello};
  vory::testing::moonshine_streaming_builder(ms).write(dir + "/moonshine-streaming.gguf");
  vory::testing::TinyVoxtralRealtime vr;
  vr.d = vr.ffn = 8;
  vr.mels = 8;
  vr.hidden = vr.inter = 16;
  vr.dec_heads = vr.kv_heads = 2;
  vr.ada_hidden = 4;
  vr.steer = vory::testing::kTinyVrHello;
  vr.once = true;
  vory::testing::voxtral_realtime_builder(vr).write(dir + "/voxtral-realtime.gguf");
  vory::testing::TinyGranite5Ctc granite5;
  granite5.layers = 1;
  granite5.n_fft = granite5.win = 64;
  granite5.hop = 32;
  vory::testing::granite5_ctc_builder(granite5).write(dir + "/granite5-ctc.gguf");
  vory::testing::TinyGranite granite;
  granite.enc_layers = granite.dec_layers = 1;
  granite.n_fft = granite.win = 64;
  granite.hop = 32;
  granite.max_positions = 320;
  granite.constant_piece = "hi";
  vory::testing::granite_builder(granite).write(dir + "/granite-speech.gguf");
  vory::testing::TinyGraniteNar granite_nar;
  granite_nar.dec_layers = granite_nar.prj_layers = 1;
  granite_nar.n_fft = granite_nar.win = 64;
  granite_nar.hop = 32;
  granite_nar.max_positions = 320;
  granite_nar.propose = vory::testing::kTinyGraniteHi;
  granite_nar.constant_piece = "hi";
  vory::testing::granite_nar_builder(granite_nar).write(dir + "/granite-speech-nar.gguf");
  vory::testing::TinySortformer sortformer;
  sortformer.d = 8;
  sortformer.dff = 8;
  sortformer.mels = 8;
  sortformer.tf_dff = 8;
  sortformer.pinned = {1, -1, 0, 0};
  vory::testing::sortformer_builder(sortformer).write(dir + "/sortformer.gguf");
  vory::testing::TinyCanaryQwen canary_qwen;
  canary_qwen.max_positions = 320;
  canary_qwen.constant_piece = "hi";
  vory::testing::canary_qwen_builder(canary_qwen).write(dir + "/canary_qwen.gguf");
  write_raw(dir + "/silero.bin", std::string("lmgg\x0a\0\0\0silero-16k", 18) + std::string(32, '\0'));
  write_raw(dir + "/silero-v6.bin", silero_bin(6, 2, 0));
  write_raw(dir + "/silero-v5.bin", silero_bin(5, 1, 2));
  write_raw(dir + "/whisper.bin", std::string("lmgg\x09\0\0\0", 8) + std::string(32, 'x'));
  const std::string ln = whisper_record("decoder.ln.bias", {8}, 0, 32);
  write_raw(dir + "/whisper-one.bin", whisper_bin(ln));
  write_raw(dir + "/whisper-duplicate.bin", whisper_bin(ln + ln));
  write_raw(dir + "/whisper-huge.bin", whisper_bin(whisper_record("big", {2147483647u, 2147483647u}, 0, 16)));
  write_raw(dir + "/whisper-name256.bin", whisper_bin(whisper_record(std::string(256, 'n'), {1}, 0, 4)));
  write_raw(dir + "/whisper-name257.bin", whisper_bin(whisper_record(std::string(257, 'n'), {1}, 0, 4)));
  write_raw(dir + "/whisper-type.bin", whisper_bin(whisper_record("t", {32}, 4, 32)));
  const std::string whole = whisper_bin(ln);
  write_raw(dir + "/whisper-cut.bin", whole.substr(0, whole.size() - 7));
  return 0;
}
