// The Silero family's hooks: loading from GGUF and from the legacy .bin container, the session and its
// run loop.
#include "silero_vad.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "vad.h"

namespace transcribe {
namespace silero_vad {
namespace {

constexpr const char* kDefaultVariant = "silero-vad-v6.2";
constexpr uint32_t kBinMagic = 0x67676D6Cu;
constexpr char kBinKind[] = "silero-16k";
constexpr uint32_t kBinGeometry[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
constexpr uint32_t kBinMaxDims = 3;
constexpr uint32_t kBinMaxName = 128;

Hparams bin_hparams() {
  Hparams hp;
  const int32_t channels[5] = {129, 128, 64, 64, 128};
  const int32_t strides[4] = {1, 2, 2, 1};
  std::copy_n(channels, 5, hp.encoder_channels);
  std::copy_n(strides, 4, hp.encoder_strides);
  hp.n_bins = 129;
  hp.n_bins_padded = 136;
  hp.input_samples = 576;
  hp.padded_samples = 640;
  const int32_t steps[5] = {4, 4, 2, 1, 1};
  std::copy_n(steps, 5, hp.stage_steps);
  return hp;
}

// Dimensions of a slot as a .bin stores them: the basis carries a middle 1, the head bias none.
std::vector<int64_t> bin_shape(int slot, const Hparams& hp) {
  if (slot == kStftBasis) return {hp.n_fft, 1, 2 * static_cast<int64_t>(hp.n_bins)};
  if (slot == kHeadBias) return {};
  return tensor_shape(slot, hp);
}

transcribe_status prepare_backend(Model& m, const transcribe_model_params& params, const LoadContext* lc,
                                  const gguf_context* g) {
  int32_t request = params.backend;
  auto* device = static_cast<ggml_backend_dev_t>(params.device);
  // Voice activity is cheap: it stays on the CPU unless the caller names a backend or device.
  if (request == TRANSCRIBE_BACKEND_AUTO && device == nullptr) request = TRANSCRIBE_BACKEND_CPU;
  if (transcribe_status st = backend_choose(request, device, kFamily, m.weights.backends); st != TRANSCRIBE_OK)
    return st;
  m.primary_backend = m.weights.backends.primary;
  m.backend_name = ggml_backend_name(m.weights.backends.primary);
  if (g != nullptr)
    return weights_alloc_mapped(*lc, g, m.weights.ctx, m.weights.backends, &params, kFamily, m.weights.store);
  return weights_alloc_buffers(m.weights.ctx, m.weights.backends, kFamily, m.weights.store);
}

struct GgufHandle {
  gguf_context* g = nullptr;
  ~GgufHandle() {
    if (g != nullptr) gguf_free(g);
  }
};

// A little-endian reader that never reads past the bytes the file still holds.
class BinReader {
 public:
  BinReader(FILE* f, uint64_t size) : f_(f), left_(size) {}
  bool bytes(void* dst, uint64_t n) {
    if (n > left_) return false;
    if (n > 0 && std::fread(dst, 1, static_cast<size_t>(n), f_) != n) return false;
    left_ -= n;
    return true;
  }
  bool u32(uint32_t& v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left_) return false;
    if (fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    left_ -= n;
    return true;
  }
  uint64_t left() const { return left_; }
  uint64_t position(uint64_t size) const { return size - left_; }

 private:
  FILE* f_;
  uint64_t left_;
};

struct BinTensor {
  bool seen = false;
  uint64_t offset = 0;
  uint64_t count = 0;
  uint32_t type = 0;
};

transcribe_status bin_invalid() {
  log_printf(kLogError, "%s: invalid or unsupported Silero .bin", kFamily);
  return TRANSCRIBE_ERR_GGUF;
}

bool finite_bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

transcribe_status load_bin(const char* path, const transcribe_model_params& params, std::unique_ptr<Model>& out) {
  const int64_t t_start = now_us();
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) return bin_invalid();
  if (fseeko(f.get(), 0, SEEK_END) != 0) return bin_invalid();
  const off_t end = ftello(f.get());
  if (end < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) return bin_invalid();
  const uint64_t size = static_cast<uint64_t>(end);
  BinReader rd(f.get(), size);

  uint32_t v = 0;
  if (!rd.u32(v) || v != kBinMagic) return bin_invalid();
  if (!rd.u32(v) || v != sizeof kBinKind - 1) return bin_invalid();
  char kind[sizeof kBinKind - 1];
  if (!rd.bytes(kind, sizeof kind) || std::memcmp(kind, kBinKind, sizeof kind) != 0) return bin_invalid();
  uint32_t version[3];
  for (uint32_t& x : version) {
    if (!rd.u32(x)) return bin_invalid();
  }
  const bool v5 = version[0] == 5 && version[1] == 1 && version[2] == 2;
  const bool v6 = version[0] == 6 && version[1] == 2 && version[2] == 0;
  if (!v5 && !v6) return bin_invalid();
  for (uint32_t want : kBinGeometry) {
    if (!rd.u32(v) || v != want) return bin_invalid();
  }

  const Hparams hp = bin_hparams();
  BinTensor found[kTensorCount];
  while (rd.left() > 0) {
    uint32_t n_dims = 0;
    uint32_t name_len = 0;
    uint32_t type = 0;
    if (!rd.u32(n_dims) || !rd.u32(name_len) || !rd.u32(type)) return bin_invalid();
    if (n_dims > kBinMaxDims || name_len < 1 || name_len > kBinMaxName || type > 1) return bin_invalid();
    uint32_t dims[kBinMaxDims] = {};
    for (uint32_t i = 0; i < n_dims; ++i) {
      if (!rd.u32(dims[i])) return bin_invalid();
    }
    std::string name(name_len, '\0');
    if (!rd.bytes(name.data(), name_len)) return bin_invalid();
    int slot = -1;
    for (int i = 0; i < kTensorCount; ++i) {
      if (name == tensor_bin_name(i)) slot = i;
    }
    if (slot < 0 || found[slot].seen) return bin_invalid();
    const std::vector<int64_t> want = bin_shape(slot, hp);
    if (want.size() != n_dims) return bin_invalid();
    uint64_t count = 1;
    for (uint32_t i = 0; i < n_dims; ++i) {
      if (dims[i] != static_cast<uint64_t>(want[i])) return bin_invalid();
      count *= dims[i];
    }
    const uint64_t bytes = count * (type == 0 ? 4u : 2u);
    found[slot] = {true, rd.position(size), count, type};
    if (!rd.skip(bytes)) return bin_invalid();
  }
  for (const BinTensor& t : found) {
    if (!t.seen) return bin_invalid();
  }

  auto m = std::make_unique<Model>();
  m->ops = &kSileroVadArch;
  m->hp = hp;
  const char* version_text = v5 ? "5.1.2" : "6.2.0";
  m->variant = std::string("silero-vad-v") + version_text;
  m->metadata[key_name(Key::GeneralArchitecture)] = kFamily;
  m->metadata[key_name(Key::GeneralVersion)] = version_text;
  m->metadata[key_name(Key::Variant)] = m->variant;

  ggml_init_params ip{};
  ip.mem_size = kTensorCount * ggml_tensor_overhead();
  ip.no_alloc = true;
  m->weights.ctx = ggml_init(ip);
  if (m->weights.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (int slot = 0; slot < kTensorCount; ++slot) {
    const std::vector<int64_t> shape = tensor_shape(slot, hp);
    ggml_tensor* t = ggml_new_tensor(m->weights.ctx, GGML_TYPE_F32, static_cast<int>(shape.size()), shape.data());
    ggml_set_name(t, tensor_name(slot));
  }
  if (transcribe_status st = silero_vad_bind_tensors(m->weights.ctx, hp, m->w); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = prepare_backend(*m, params, nullptr, nullptr); st != TRANSCRIBE_OK) return st;

  std::vector<uint16_t> half;
  std::vector<float> values;
  for (int slot = 0; slot < kTensorCount; ++slot) {
    const BinTensor& t = found[slot];
    if (fseeko(f.get(), static_cast<off_t>(t.offset), SEEK_SET) != 0) return bin_invalid();
    values.resize(static_cast<size_t>(t.count));
    if (t.type == 0) {
      if (std::fread(values.data(), sizeof(float), values.size(), f.get()) != values.size()) return bin_invalid();
    } else {
      half.resize(values.size());
      if (std::fread(half.data(), sizeof(uint16_t), half.size(), f.get()) != half.size()) return bin_invalid();
      for (size_t i = 0; i < half.size(); ++i) values[i] = ggml_fp16_to_fp32(half[i]);
    }
    if (!std::all_of(values.begin(), values.end(), finite_bits)) return bin_invalid();
    ggml_backend_tensor_set(m->w.t[slot], values.data(), 0, values.size() * sizeof(float));
  }
  if (transcribe_status st = silero_vad_derive_weights(*m); st != TRANSCRIBE_OK) return st;
  m->roles = TRANSCRIBE_ROLE_VAD;
  return model_finish_load(std::move(m), t_start, out);
}

transcribe_status load_gguf(LoadContext& lc, const transcribe_model_params& params, std::unique_ptr<Model>& out) {
  const int64_t t_start = now_us();
  auto m = model_start_load<Model>(lc, kSileroVadArch, kDefaultVariant);
  if (transcribe_status st = silero_vad_read_hparams(lc.gguf, m->hp); st != TRANSCRIBE_OK) return st;
  GgufHandle data;
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &m->weights.ctx;
  data.g = gguf_init_from_file(lc.path.c_str(), gp);
  if (data.g == nullptr) {
    log_printf(kLogError, "%s: failed to reopen \"%s\" for tensor data", kFamily, lc.path.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  if (transcribe_status st = silero_vad_bind_tensors(m->weights.ctx, m->hp, m->w); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = prepare_backend(*m, params, &lc, data.g); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = weights_read_copy(lc, data.g, m->weights.ctx, kFamily, &m->weights.store);
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_derived(std::move(m), silero_vad_derive_weights, TRANSCRIBE_ROLE_VAD, kFamily, t_start, out);
}

Session& session_of(transcribe_vad_session* s) { return *static_cast<Session*>(s); }
const Model& model_of(const Session& s) { return *static_cast<const Model*>(s.model); }

}  // namespace

Model::~Model() {
  teardown_buffer_free(d.buffer);
  d.buffer = nullptr;
  if (d.ctx != nullptr) ggml_free(d.ctx);
  d.ctx = nullptr;
}

void Session::reset() { silero_vad_release_graph(*this); }

void silero_vad_release_graph(Session& s) {
  s.graph = nullptr;
  s.in_windows = nullptr;
  s.stft_mag = nullptr;
  for (ggml_tensor*& t : s.enc_out) t = nullptr;
  s.gates_out = nullptr;
  s.graph_frames = 0;
}

transcribe_status silero_vad_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) {
  *out = nullptr;
  std::unique_ptr<Model> m;
  const transcribe_status st = load_gguf(ctx, params, m);
  if (st == TRANSCRIBE_OK) *out = m.release();
  return st;
}

transcribe_status silero_vad_load_bin(const char* path, const transcribe_model_params& params, transcribe_model** out) {
  *out = nullptr;
  std::unique_ptr<Model> m;
  const transcribe_status st = load_bin(path, params, m);
  if (st == TRANSCRIBE_OK) *out = m.release();
  return st;
}

int32_t silero_vad_frame_samples(const transcribe_model* model) {
  return static_cast<const Model*>(model)->hp.frame_samples;
}

transcribe_vad_session* silero_vad_session_new(transcribe_model* model) {
  auto* s = new Session();
  s->model = model;
  return s;
}

void silero_vad_dump_state(Session& s) {
  Session::Capture& cap = s.capture;
  if (dump_enabled() && cap.frames > 0) {
    const Hparams& hp = model_of(s).hp;
    const int64_t n = cap.frames;
    const int64_t mag_shape[3] = {n, hp.stage_steps[0], hp.n_bins};
    dump_host_f32("fe.stft_mag", cap.mag.data(), static_cast<int64_t>(cap.mag.size()), mag_shape, 3, "encoder");
    for (int i = 0; i < 4; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "enc.%d.out", i);
      const int64_t shape[3] = {n, hp.stage_steps[i + 1], hp.encoder_channels[i + 1]};
      dump_host_f32(name, cap.enc[i].data(), static_cast<int64_t>(cap.enc[i].size()), shape, 3, "encoder");
    }
    const int64_t state_shape[2] = {n, hp.lstm_hidden};
    dump_host_f32("dec.lstm_h", cap.h.data(), static_cast<int64_t>(cap.h.size()), state_shape, 2, "decoder");
    dump_host_f32("dec.lstm_c", cap.c.data(), static_cast<int64_t>(cap.c.size()), state_shape, 2, "decoder");
    dump_host_f32("vad.probs", cap.probs.data(), static_cast<int64_t>(cap.probs.size()), &n, 1, "decoder");
  }
  cap = Session::Capture{};
}

void silero_vad_session_reset(transcribe_vad_session* session) {
  Session& s = session_of(session);
  silero_vad_dump_state(s);
  const Hparams& hp = model_of(s).hp;
  s.h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
  s.c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
  s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
  s.frame.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
  s.gate_scratch.assign(4 * static_cast<size_t>(hp.lstm_hidden), 0.0f);
}

transcribe_status silero_vad_run(transcribe_vad_session* session, const float* samples, int32_t n_frames,
                                 float* probs) {
  Session& s = session_of(session);
  const Model& m = model_of(s);
  const Hparams& hp = m.hp;
  dump_init_from_env();
  if (s.n_threads <= 0) s.n_threads = resolve_thread_count(8);
  const size_t window_floats = static_cast<size_t>(hp.stage_steps[0]) * static_cast<size_t>(hp.n_fft);
  const size_t G = 4 * static_cast<size_t>(hp.lstm_hidden);
  for (int32_t o = 0; o < n_frames; o += kBatchFrames) {
    if (session_poll_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t batch = std::min(kBatchFrames, n_frames - o);
    const int32_t graph_frames = std::max(batch, kMinGraphFrames);
    const int64_t t0 = now_us();
    s.windows.assign(window_floats * static_cast<size_t>(graph_frames), 0.0f);
    if (s.gates_in.size() < G * static_cast<size_t>(graph_frames))
      s.gates_in.resize(G * static_cast<size_t>(graph_frames));
    silero_vad_frame_windows(s, hp, samples + static_cast<size_t>(o) * static_cast<size_t>(hp.frame_samples), batch,
                             s.windows.data());
    if (transcribe_status st = silero_vad_compute_gates(s, m, s.windows.data(), graph_frames, batch, s.gates_in.data());
        st != TRANSCRIBE_OK) {
      return st;
    }
    const int64_t t1 = now_us();
    silero_vad_decode(s, m, s.gates_in.data(), batch, probs + o);
    s.encoder_us += t1 - t0;
    s.decoder_us += now_us() - t1;
    if (dump_enabled()) s.capture.frames += batch;
  }
  return TRANSCRIBE_OK;
}

}  // namespace silero_vad

namespace {
const VadOps kSileroVadOps{silero_vad::silero_vad_frame_samples, silero_vad::silero_vad_session_new,
                           silero_vad::silero_vad_session_reset, silero_vad::silero_vad_run};
}  // namespace

const ArchOps kSileroVadArch{
    .name = silero_vad::kFamily,
    .load = silero_vad::silero_vad_load,
    .vad_ops = &kSileroVadOps,
    .load_bin = silero_vad::silero_vad_load_bin,
};

}  // namespace transcribe
