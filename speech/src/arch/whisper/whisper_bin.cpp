// The legacy single-file whisper container: a strict reader of its header, filters, vocabulary and tensor
// directory, the hyper-parameters and special tokens it implies, and the tensors streamed one at a time
// into backend memory under their canonical names.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core.h"
#include "names/seq2seq_names.h"
#include "names/tensor_names.h"
#include "names/whisper_names.h"
#include "whisper.h"

namespace transcribe {
namespace whisper {

namespace {

constexpr const char* kBin = "whisper-bin";
constexpr uint32_t kMagic = 0x67676d6cu;

struct BinTensor {
  std::string name;
  int32_t ttype = 0;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

struct BinFile {
  std::string path;
  int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
  bool multilingual = false;
  int32_t n_languages = 0;
  int32_t filter_mels = 0, filter_fft = 0;
  std::vector<float> filters;
  std::vector<std::string> vocab;
  std::vector<BinTensor> tensors;
};

struct StreamSlot {
  ggml_tensor* dst = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

const char* const kLanguages[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

const int32_t kNonSpeechEn[] = {1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,
                                31,    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,
                                366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,  1279,  1303,
                                1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,
                                4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
                                11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724,
                                22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};
const int32_t kNonSpeechMulti[] = {1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,
                                   31,    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,
                                   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,  1853,  1982,
                                   2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,
                                   7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
                                   15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435,
                                   28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

bool type_accepted(int32_t t) {
  switch (t) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 30:
      return true;
    default:
      return false;
  }
}

bool read_i32(FILE* f, int32_t& v) { return std::fread(&v, sizeof v, 1, f) == 1; }

struct Ids {
  int32_t eot, sot, translate, transcribe, prev, notimestamps, ts;
};

Ids ids_of(const BinFile& b) {
  if (!b.multilingual) return {50256, 50257, -1, -1, 50360, 50362, 50363};
  return {50257, 50258, b.n_vocab - 1507, b.n_vocab - 1506, b.n_vocab - 1504, b.n_vocab - 1502, b.n_vocab - 1501};
}

}  // namespace

transcribe_status bin_read(const char* path, BinFile& b);

transcribe_status bin_read(const char* path, BinFile& b) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  File f(std::fopen(path, "rb"), &std::fclose);
  if (!f) return log_gguf_error("%s: failed to open %s", kBin, path);
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0) return log_gguf_error("%s: failed to open %s", kBin, path);
  const auto file_size = static_cast<uint64_t>(st.st_size);
  b.path = path;
  uint32_t magic = 0;
  if (std::fread(&magic, sizeof magic, 1, f.get()) != 1) return log_gguf_error("%s: short read on magic", kBin);
  if (magic != kMagic)
    return log_gguf_error("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kBin, magic, kMagic);
  int32_t* hp[] = {&b.n_vocab,      &b.n_audio_ctx, &b.n_audio_state, &b.n_audio_head, &b.n_audio_layer, &b.n_text_ctx,
                   &b.n_text_state, &b.n_text_head, &b.n_text_layer,  &b.n_mels,       &b.ftype};
  for (int32_t* v : hp) {
    if (!read_i32(f.get(), *v)) return log_gguf_error("%s: short read on hparams", kBin);
  }
  const bool geometry_ok = b.n_audio_layer >= 1 && b.n_audio_layer <= 64 && b.n_text_layer >= 1 &&
                           b.n_text_layer <= 64 && (b.n_mels == 80 || b.n_mels == 128) &&
                           (b.n_vocab >= 51864 && b.n_vocab <= 51866) && b.n_audio_state > 0 && b.n_audio_head > 0 &&
                           b.n_text_state > 0 && b.n_text_head > 0 && b.n_audio_state % b.n_audio_head == 0 &&
                           b.n_text_state % b.n_text_head == 0 && b.n_audio_ctx >= 1 && b.n_audio_ctx <= 4096 &&
                           b.n_text_ctx >= 1 && b.n_text_ctx <= 4096 && b.ftype % 1000 >= 0 && b.ftype % 1000 <= 30;
  if (!geometry_ok) {
    log_printf(kLogError,
               "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
               "n_vocab=%d) — refusing to load as Whisper",
               kBin, b.n_audio_layer, b.n_text_layer, b.n_mels, b.n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  b.multilingual = b.n_vocab > 51864;
  b.n_languages = b.n_vocab - 51765 - (b.multilingual ? 1 : 0);
  if (!read_i32(f.get(), b.filter_mels) || !read_i32(f.get(), b.filter_fft))
    return log_gguf_error("%s: short read on mel filter dims", kBin);
  if (b.filter_mels != b.n_mels)
    return log_gguf_error("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kBin, b.filter_mels, b.n_mels);
  if (b.filter_mels < 1 || b.filter_fft < 1)
    return log_gguf_error("%s: invalid mel filter dims n_mel=%d n_fft=%d", kBin, b.filter_mels, b.filter_fft);
  if (b.filter_fft != 201)
    return log_gguf_error(
        "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load", kBin,
        b.filter_fft);
  b.filters.resize(static_cast<size_t>(b.filter_mels) * static_cast<size_t>(b.filter_fft));
  if (std::fread(b.filters.data(), sizeof(float), b.filters.size(), f.get()) != b.filters.size())
    return log_gguf_error("%s: short read on mel filterbank (%zu floats)", kBin, b.filters.size());
  int32_t count = 0;
  if (!read_i32(f.get(), count)) return log_gguf_error("%s: short read on vocab count", kBin);
  if (count < 1 || count > b.n_vocab + 64)
    return log_gguf_error("%s: implausible vocab count %d (hparams n_vocab=%d)", kBin, count, b.n_vocab);
  b.vocab.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (std::fread(&len, sizeof len, 1, f.get()) != 1)
      return log_gguf_error("%s: short read on vocab token %d length", kBin, i);
    if (len > 1024) return log_gguf_error("%s: vocab token %d claims absurd length %u", kBin, i, len);
    std::string& piece = b.vocab[static_cast<size_t>(i)];
    piece.resize(len);
    if (len > 0 && std::fread(piece.data(), 1, len, f.get()) != len)
      return log_gguf_error("%s: short read on vocab token %d body", kBin, i);
  }
  for (;;) {
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f.get());
    if (got == 0 && std::feof(f.get())) break;
    if (got != sizeof n_dims || !read_i32(f.get(), name_len) || !read_i32(f.get(), ttype))
      return log_gguf_error("%s: truncated tensor header (after %zu tensors)", kBin, b.tensors.size());
    if (n_dims < 1 || n_dims > 4) return log_gguf_error("%s: tensor n_dims=%d out of range", kBin, n_dims);
    if (name_len < 1 || name_len > 256) return log_gguf_error("%s: tensor name_len=%d out of range", kBin, name_len);
    if (!type_accepted(ttype)) return log_gguf_error("%s: unknown ttype %d", kBin, ttype);
    BinTensor t;
    t.ttype = ttype;
    t.n_dims = n_dims;
    for (int32_t k = 0; k < n_dims; ++k) {
      int32_t e = 0;
      if (!read_i32(f.get(), e)) return log_gguf_error("%s: truncated tensor dims", kBin);
      if (e <= 0) return log_gguf_error("%s: tensor dim ne[%d]=%d non-positive", kBin, k, e);
      t.ne[k] = e;
    }
    t.name.resize(static_cast<size_t>(name_len));
    if (std::fread(t.name.data(), 1, static_cast<size_t>(name_len), f.get()) != static_cast<size_t>(name_len))
      return log_gguf_error("%s: truncated tensor name", kBin);
    const auto type = static_cast<ggml_type>(ttype);
    const auto block = static_cast<uint64_t>(ggml_blck_size(type));
    // Sizes from the file's extents can exceed 64 bits; a wrapped size would slip past the end-of-file test.
    uint64_t elements = 1;
    bool overflow = false;
    for (int64_t e : t.ne) overflow = overflow || __builtin_mul_overflow(elements, static_cast<uint64_t>(e), &elements);
    uint64_t nbytes = 0;
    if (!overflow)
      overflow = __builtin_mul_overflow(elements / block, static_cast<uint64_t>(ggml_type_size(type)), &nbytes);
    if (!overflow && (elements % block != 0 || nbytes == 0)) {
      return log_gguf_error(
          "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)", kBin,
          t.name.c_str(), ggml_type_name(type), static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
          static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
    }
    const long pos = std::ftell(f.get());
    t.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    t.nbytes = overflow ? UINT64_MAX : nbytes;
    if (pos < 0 || overflow || t.offset > file_size || t.nbytes > file_size - t.offset ||
        fseeko(f.get(), static_cast<off_t>(t.nbytes), SEEK_CUR) != 0) {
      return log_gguf_error(
          "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kBin,
          t.name.c_str(), static_cast<unsigned long long>(t.offset), static_cast<unsigned long long>(t.nbytes));
    }
    b.tensors.push_back(std::move(t));
  }
  if (b.tensors.empty()) return log_gguf_error("%s: file declares no tensors", kBin);
  return TRANSCRIBE_OK;
}

namespace {

std::string variant_of(const BinFile& b) {
  std::string v;
  switch (b.n_audio_layer) {
    case 4:
      v = "whisper-tiny";
      break;
    case 6:
      v = "whisper-base";
      break;
    case 12:
      v = "whisper-small";
      break;
    case 24:
      v = "whisper-medium";
      break;
    case 32:
      v = b.n_text_layer == 4 ? "whisper-large-v3-turbo" : b.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
      break;
    default:
      v = "whisper";
      break;
  }
  return b.multilingual ? v : v + ".en";
}

void derive_hparams(const BinFile& b, HParams& hp) {
  const Ids ids = ids_of(b);
  hp.enc_n_layers = b.n_audio_layer;
  hp.enc_d_model = b.n_audio_state;
  hp.enc_n_heads = b.n_audio_head;
  hp.enc_ffn_dim = 4 * b.n_audio_state;
  hp.num_mel_bins = b.n_mels;
  hp.max_source_positions = b.n_audio_ctx;
  hp.enc_activation = hp.dec_activation = "gelu";
  hp.dec_layers = b.n_text_layer;
  hp.dec_d = b.n_text_state;
  hp.dec_heads = b.n_text_head;
  hp.dec_ffn = 4 * b.n_text_state;
  hp.dec_positions = b.n_text_ctx;
  hp.vocab = b.n_vocab;
  hp.tie_embeddings = 1;
  hp.scale_embedding = 0;
  hp.decoder_start = hp.sot = ids.sot;
  hp.translate = ids.translate;
  hp.transcribe = ids.transcribe;
  hp.prev_sot = ids.prev;
  hp.no_timestamps = ids.notimestamps;
  if (b.multilingual) {
    hp.suppress.assign(std::begin(kNonSpeechMulti), std::end(kNonSpeechMulti));
    for (int32_t k : {1507, 1506, 1505, 1504, 1503}) hp.suppress.push_back(b.n_vocab - k);
    hp.suppress.insert(hp.suppress.begin() + static_cast<std::ptrdiff_t>(std::size(kNonSpeechMulti)), ids.sot);
  } else {
    hp.suppress.assign(std::begin(kNonSpeechEn), std::end(kNonSpeechEn));
    for (int32_t id : {50257, 50357, 50358, 50359, 50360, 50361}) hp.suppress.push_back(id);
  }
  hp.begin_suppress = {220, ids.eot};
  hp.fe_type = "mel";
  hp.num_mels = b.n_mels;
  hp.sample_rate = 16000;
  hp.n_fft = hp.win_length = 400;
  hp.hop_length = 160;
  hp.window = "hann_periodic";
  hp.normalize = "whisper_logmel";
  hp.dither = hp.pre_emphasis = hp.f_min = 0.0f;
  hp.f_max = 8000.0f;
  hp.pad_mode = "reflect";
  hp.center = 1;
  hp.mel_norm = "slaney";
  hp.chunk_length = 30;
  hp.n_samples = 480000;
  hp.n_frames = 3000;
  hp.cap_lang_detect = hp.cap_translate = b.multilingual ? 1 : 0;
  hp.cap_timestamps = 1;
}

transcribe_status special_tokens(const BinFile& b, WhisperModel& m) {
  const Ids ids = ids_of(b);
  SpecialIds sp;
  sp.eos = ids.eot;
  if (transcribe_status st = tokenizer_build_index(m.tok, b.vocab, sp); st != TRANSCRIBE_OK) return st;
  tokenizer_add_special(m.tok, "<|endoftext|>", ids.eot);
  tokenizer_add_special(m.tok, "<|startoftranscript|>", ids.sot);
  tokenizer_add_special(m.tok, "<|startofprev|>", ids.prev);
  tokenizer_add_special(m.tok, "<|nospeech|>", ids.prev + 1);
  tokenizer_add_special(m.tok, "<|notimestamps|>", ids.prev + 2);
  if (b.multilingual) {
    tokenizer_add_special(m.tok, "<|translate|>", ids.prev - 3);
    tokenizer_add_special(m.tok, "<|transcribe|>", ids.prev - 2);
    for (int32_t i = 0; i < std::min(b.n_languages, 100); ++i)
      tokenizer_add_special(m.tok, std::string("<|") + kLanguages[i] + "|>", ids.sot + 1 + i);
  }
  for (int32_t i = 0; i <= 1500; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
    tokenizer_add_special(m.tok, buf, ids.ts + i);
  }
  return TRANSCRIBE_OK;
}

void languages(const BinFile& b, WhisperModel& m) {
  set_capabilities(m);
  if (!b.multilingual) m.caps.lang_detect = m.caps.translate = 0;
  m.lang_codes.clear();
  m.lang_ids.clear();
  if (b.multilingual) {
    for (int32_t i = 0; i < std::min(b.n_languages, 100); ++i) {
      m.lang_codes.emplace_back(kLanguages[i]);
      m.lang_ids.push_back(50259 + i);
    }
  } else {
    m.lang_codes.emplace_back("en");
  }
  model_set_languages(&m, m.lang_codes);
}

transcribe_status create_tensors(const BinFile& b, WhisperModel& m, std::vector<StreamSlot>& slots) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < b.tensors.size(); ++i) {
    if (!index.emplace(b.tensors[i].name, i).second)
      return log_gguf_error("%s: duplicate tensor \"%s\" in .bin", kBin, b.tensors[i].name.c_str());
  }
  ggml_context* ctx = m.weights.ctx;
  ggml_tensor* fb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 400 / 2 + 1, b.n_mels);
  ggml_tensor* win = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 400);
  if (fb == nullptr || win == nullptr) return TRANSCRIBE_ERR_GGUF;
  namespace n = whisper_names;
  ggml_set_name(fb, n::kMelFilterbank);
  ggml_set_name(win, n::kWindow);
  const std::string conv0_b = layer_tensor_name(audio_lm_names::kConv, 0, audio_lm_names::kBias);
  const std::string conv1_b = layer_tensor_name(audio_lm_names::kConv, 1, audio_lm_names::kBias);
  std::vector<bool> used(b.tensors.size(), false);
  auto map = [&](const std::string& stored, const std::string& canonical) {
    const auto it = index.find(stored);
    if (it == index.end()) {
      return log_gguf_error("%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                            kBin, stored.c_str(), canonical.c_str());
    }
    const BinTensor& t = b.tensors[it->second];
    const bool flatten = canonical == conv0_b || canonical == conv1_b;
    ggml_tensor* dst =
        flatten ? ggml_new_tensor_1d(ctx, static_cast<ggml_type>(t.ttype), t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3])
                : ggml_new_tensor(ctx, static_cast<ggml_type>(t.ttype), t.n_dims, t.ne);
    if (dst == nullptr) return log_gguf_error("%s: ggml_new_tensor failed for \"%s\"", kBin, canonical.c_str());
    ggml_set_name(dst, canonical.c_str());
    slots.push_back({dst, t.offset, t.nbytes});
    used[it->second] = true;
    return TRANSCRIBE_OK;
  };
  for (const n::BinName& p : n::kBinFixed)
    if (transcribe_status st = map(p.stored, p.canonical); st != TRANSCRIBE_OK) return st;
  for (int32_t i = 0; i < b.n_audio_layer; ++i) {
    for (const n::BinName& p : n::kBinEncoderLayer)
      if (transcribe_status st = map(layer_tensor_name(n::kBinEncoderBlocks, i, p.stored),
                                     layer_tensor_name(audio_lm_names::kBlocks, i, p.canonical));
          st != TRANSCRIBE_OK)
        return st;
  }
  for (int32_t i = 0; i < b.n_text_layer; ++i) {
    for (const n::BinName& p : n::kBinDecoderLayer)
      if (transcribe_status st = map(layer_tensor_name(n::kBinDecoderBlocks, i, p.stored),
                                     layer_tensor_name(seq2seq_names::kDecBlocks, i, p.canonical));
          st != TRANSCRIBE_OK)
        return st;
  }
  bool unconsumed = false;
  for (size_t i = 0; i < b.tensors.size(); ++i) {
    if (used[i]) continue;
    log_printf(kLogInfo, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kBin,
               b.tensors[i].name.c_str());
    unconsumed = true;
  }
  return unconsumed ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK;
}

transcribe_status stream_tensors(const BinFile& b, const std::vector<StreamSlot>& slots) {
  File f(std::fopen(b.path.c_str(), "rb"), &std::fclose);
  if (!f) return log_gguf_error("%s: failed to reopen %s for tensor data", kFamily, b.path.c_str());
  std::vector<uint8_t> scratch;
  for (const StreamSlot& s : slots) {
    if (s.dst == nullptr) return log_gguf_error("%s: stream slot has null dst tensor", kFamily);
    if (ggml_nbytes(s.dst) != s.nbytes) {
      return log_gguf_error("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", kFamily,
                            s.dst->name, static_cast<unsigned long long>(s.nbytes), ggml_nbytes(s.dst));
    }
    if (fseeko(f.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0)
      return log_gguf_error("%s: seek failed for tensor \"%s\"", kFamily, s.dst->name);
    if (scratch.size() < s.nbytes) scratch.resize(static_cast<size_t>(s.nbytes));
    if (std::fread(scratch.data(), 1, static_cast<size_t>(s.nbytes), f.get()) != s.nbytes)
      return log_gguf_error("%s: short read for tensor \"%s\"", kFamily, s.dst->name);
    ggml_backend_tensor_set(s.dst, scratch.data(), 0, static_cast<size_t>(s.nbytes));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_bin(const char* path, const transcribe_model_params& params, transcribe_model** out) {
  if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  *out = nullptr;
  const int64_t t0 = now_us();
  BinFile b;
  if (transcribe_status st = bin_read(path, b); st != TRANSCRIBE_OK) return st;
  auto m = std::make_unique<WhisperModel>();
  m->ops = &kWhisperArch;
  m->variant = variant_of(b);
  derive_hparams(b, m->hp);
  if (transcribe_status st = special_tokens(b, *m); st != TRANSCRIBE_OK) return st;
  languages(b, *m);
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(b.n_text_layer * 24 + b.n_audio_layer * 15 + 47 + 64) * ggml_tensor_overhead();
  ip.no_alloc = true;
  m->weights.ctx = ggml_init(ip);
  if (m->weights.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<StreamSlot> slots;
  if (transcribe_status st = create_tensors(b, *m, slots); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = bind_tensors(m->weights.ctx, m->hp, m->w); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st =
          backend_choose(params.backend, static_cast<ggml_backend_dev_t>(params.device), kFamily, m->weights.backends);
      st != TRANSCRIBE_OK) {
    return st;
  }
  m->primary_backend = m->weights.backends.primary;
  m->backend_name = ggml_backend_name(m->weights.backends.primary);
  m->device_kind = m->weights.backends.primary_kind;
  if (transcribe_status st = weights_alloc_buffers(m->weights.ctx, m->weights.backends, kBin, m->weights.store);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = stream_tensors(b, slots); st != TRANSCRIBE_OK) return st;
  const size_t fb_bytes = b.filters.size() * sizeof(float);
  if (fb_bytes != ggml_nbytes(m->w.mel_filterbank)) {
    return log_gguf_error("%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kBin, fb_bytes,
                          ggml_nbytes(m->w.mel_filterbank));
  }
  ggml_backend_tensor_set(m->w.mel_filterbank, b.filters.data(), 0, fb_bytes);
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i)
    window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 400.0)));
  if (window.size() * sizeof(float) != ggml_nbytes(m->w.window)) {
    return log_gguf_error("%s: hann window size mismatch (have %zu bytes, expected %zu)", kBin,
                          window.size() * sizeof(float), ggml_nbytes(m->w.window));
  }
  ggml_backend_tensor_set(m->w.window, window.data(), 0, window.size() * sizeof(float));
  if (transcribe_status st = frontend_setup(*m, b.filters, window); st != TRANSCRIBE_OK) return st;
  pack_self_qkv(*m);
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace whisper
}  // namespace transcribe
