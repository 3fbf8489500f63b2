#include "test_support.h"

#include <cmath>
#include <random>

#include "cpu_simd.h"
#include "ggml-backend.h"
#include "gguf_keys.h"
#include "langid.h"
#include "vad.h"

namespace transcribe::test {

void for_each_kernel_path(const std::function<void()>& body) {
  const bool wide = cpu_has_avx512f();
  {
    SCOPED_TRACE(wide ? "AVX-512 path" : "AVX2 path (or none)");
    body();
  }
  if (wide) {
    ScopedEnv narrow("TRANSCRIBE_AVX2_ONLY", "1");
    SCOPED_TRACE("AVX2 path: TRANSCRIBE_AVX2_ONLY=1");
    body();
  }
}

TinyKnobs& knobs() {
  static TinyKnobs k;
  return k;
}

TinyModel::~TinyModel() {
  weights_free(store);
  backends.release();
  if (weights != nullptr) ggml_free(weights);
}

namespace {

transcribe_status tiny_load_common(LoadContext& ctx, const transcribe_model_params& params, TinyModel* m,
                                   const char* label) {
  m->roles = knobs().roles;
  m->features = knobs().features;
  m->variant = ctx.variant.empty() ? "tiny-default" : ctx.variant;
  model_capability_defaults(m);
  m->caps.timestamps = knobs().timestamps;
  if (transcribe_status st = gguf_read_capabilities(ctx.gguf, m->caps); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_read_languages(ctx.gguf, m); st != TRANSCRIBE_OK) return st;
  if (knobs().tokenizer) {
    if (transcribe_status st = m->tok.load(ctx.gguf); st != TRANSCRIBE_OK) return st;
    m->has_tok = true;
  }
  if (transcribe_status st =
          backend_choose(params.backend, static_cast<ggml_backend_dev_t>(params.device), label, m->backends);
      st != TRANSCRIBE_OK) {
    return st;
  }
  m->primary_backend = m->backends.primary;
  m->backend_name = ggml_backend_name(m->backends.primary);
  const int64_t n = gguf_get_n_tensors(ctx.gguf);
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(n + 1) * ggml_tensor_overhead();
  ip.no_alloc = true;
  m->weights = ggml_init(ip);
  for (int64_t i = 0; i < n; ++i) {
    const char* name = gguf_get_tensor_name(ctx.gguf, i);
    // Bind every tensor as a 1-D array of the file's type and size.
    const ggml_type type = gguf_get_tensor_type(ctx.gguf, i);
    const size_t bytes = gguf_get_tensor_size(ctx.gguf, i);
    const int64_t elems = static_cast<int64_t>(bytes / ggml_type_size(type)) * ggml_blck_size(type);
    ggml_tensor* t = ggml_new_tensor_1d(m->weights, type, elems);
    ggml_set_name(t, name);
  }
  return weights_load_tensors(ctx, ctx.gguf, m->weights, m->backends, &params, label, m->store);
}

transcribe_status tiny_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) {
  auto* m = new TinyModel();
  m->ops = &tiny_ops();
  *out = m;
  return tiny_load_common(ctx, params, m, "tiny");
}

transcribe_status tiny_init(transcribe_model* model, const transcribe_session_params* p, transcribe_session** out) {
  auto* s = new TinySession();
  session_base_init(s);
  s->model = model;
  s->n_threads = p->n_threads;
  s->kv_type = p->kv_type;
  if (p->struct_size >= 20) s->n_ctx = p->n_ctx;
  *out = s;
  return TRANSCRIBE_OK;
}

void set_transcript(transcribe_session* s, const std::string& text) {
  s->text = text;
  s->raw_text = "<s>" + text;
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  TokenEntry t;
  t.id = 7;
  t.text = text;
  t.p = 0.5f;
  t.start_ms = 10;
  t.end_ms = 20;
  t.word = 0;
  s->tokens.push_back(t);
  WordEntry w;
  w.text = text;
  w.start_ms = 10;
  w.end_ms = 20;
  w.n_tokens = 1;
  s->words.push_back(w);
  SegmentEntry seg;
  seg.text = text;
  seg.end_ms = 20;
  seg.n_words = 1;
  seg.n_tokens = 1;
  seg.speaker = 1;
  s->segments.push_back(seg);
  s->language = "en";
  s->timestamps = 3;
  s->has_result = true;
}

transcribe_status tiny_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p) {
  if (knobs().run_hook) return static_cast<transcribe_status>(knobs().run_hook(s, pcm, n, p));
  set_transcript(s, "n=" + std::to_string(n));
  s->frontend_us = 1500;
  return static_cast<transcribe_status>(knobs().run_status);
}

transcribe_status tiny_stream_begin(transcribe_session*, const transcribe_run_params&,
                                    const transcribe_stream_params&) {
  return TRANSCRIBE_OK;
}

transcribe_status tiny_stream_feed(transcribe_session* s, const float*, int32_t, transcribe_stream_update* u) {
  auto* ts = static_cast<TinySession*>(s);
  ++ts->feeds;
  std::string text;
  for (int i = 0; i < ts->feeds; ++i) text += (i == 0 ? "w" : " w") + std::to_string(i);
  set_transcript(s, text);
  if (u != nullptr) u->audio_ms = 100 * ts->feeds;
  if (knobs().feed_hook) return static_cast<transcribe_status>(knobs().feed_hook(s));
  return TRANSCRIBE_OK;
}

transcribe_status tiny_stream_finalize(transcribe_session* s, transcribe_stream_update*) {
  (void)s;
  return static_cast<transcribe_status>(knobs().run_status);
}

void tiny_stream_reset(transcribe_session* s) { static_cast<TinySession*>(s)->feeds = 0; }

bool tiny_accepts_ext(const transcribe_model*, int32_t kind, uint32_t tag) {
  return kind == kExtRun && tag == TRANSCRIBE_TAG('T', 'I', 'N', 'Y');
}

// Voice activity: a frame is speech when its first sample is above 0.5.
struct TinyVadSession : transcribe_vad_session {};
int32_t vad_frame(const transcribe_model*) { return 512; }
transcribe_vad_session* vad_create(transcribe_model*) { return new TinyVadSession(); }
void vad_reset(transcribe_vad_session*) {}
transcribe_status vad_run(transcribe_vad_session*, const float* samples, int32_t frames, float* probs) {
  for (int32_t f = 0; f < frames; ++f) probs[f] = samples[static_cast<size_t>(f) * 512] > 0.5f ? 0.9f : 0.1f;
  return TRANSCRIBE_OK;
}
const VadOps kVadOps{vad_frame, vad_create, vad_reset, vad_run};

transcribe_status tiny_vad_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) {
  auto* m = new TinyModel();
  m->ops = &tiny_vad_ops();
  *out = m;
  const transcribe_status st = tiny_load_common(ctx, params, m, "tiny_vad");
  m->roles = TRANSCRIBE_ROLE_VAD;
  return st;
}

// Language identification over the labels en, de, fr: the logits are the first three samples.
struct TinyLangidModel : TinyModel {
  LangidLabelTable table;
};
const LangidLabelTable* langid_labels(const transcribe_model* m) {
  return &static_cast<const TinyLangidModel*>(m)->table;
}
transcribe_langid_session* langid_create(transcribe_model*) { return new transcribe_langid_session(); }
transcribe_status langid_run(transcribe_langid_session*, const float* samples, int32_t, std::vector<float>& logits) {
  logits.assign(samples, samples + 3);
  return TRANSCRIBE_OK;
}
const LangidOps kLangidOps{langid_labels, langid_create, langid_run};

transcribe_status tiny_langid_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) {
  auto* m = new TinyLangidModel();
  m->ops = &tiny_langid_ops();
  *out = m;
  const transcribe_status st = tiny_load_common(ctx, params, m, "tiny_langid");
  m->roles = TRANSCRIBE_ROLE_LANGID;
  if (st != 0) return st;
  return langid_label_table_load({"en", "de", "fr"}, {"English", "German", "French"}, {"eng=en", "deu=de"},
                                 "tiny_langid", m->table);
}

}  // namespace

const ArchOps& tiny_ops() {
  static const ArchOps ops{.name = "tiny",
                           .load = tiny_load,
                           .init_context = tiny_init,
                           .run = tiny_run,
                           .stream_begin = tiny_stream_begin,
                           .stream_feed = tiny_stream_feed,
                           .stream_finalize = tiny_stream_finalize,
                           .stream_reset = tiny_stream_reset,
                           .accepts_ext = tiny_accepts_ext};
  return ops;
}

const ArchOps& tiny_vad_ops() {
  static const ArchOps ops{.name = "tiny_vad", .load = tiny_vad_load, .vad_ops = &kVadOps};
  return ops;
}

const ArchOps& tiny_langid_ops() {
  static const ArchOps ops{.name = "tiny_langid", .load = tiny_langid_load, .langid_ops = &kLangidOps};
  return ops;
}

RegisterTiny::RegisterTiny() {
  knobs() = TinyKnobs{};
  registry_register_for_testing(&tiny_ops());
  registry_register_for_testing(&tiny_vad_ops());
  registry_register_for_testing(&tiny_langid_ops());
}

RegisterTiny::~RegisterTiny() {
  registry_unregister_for_testing(&tiny_ops());
  registry_unregister_for_testing(&tiny_vad_ops());
  registry_unregister_for_testing(&tiny_langid_ops());
  knobs() = TinyKnobs{};
}

vory::testing::GgufBuilder tiny_builder(const char* arch) {
  vory::testing::GgufBuilder b;
  b.set_string("general.architecture", arch);
  b.set_bool("stt.capability.streaming", true);
  b.add_tensor("w.a", {64, 4}, GGML_TYPE_F32, vory::testing::random_floats(256, 1));
  b.add_tensor("w.b", {32}, GGML_TYPE_F16, vory::testing::random_floats(32, 2));
  return b;
}

int load(const std::filesystem::path& path, LoadedModel& out) {
  return transcribe_model_load_file(path.c_str(), nullptr, &out.m);
}

void expect_refused(const vory::testing::GgufBuilder& b, const std::filesystem::path& path,
                    const std::string& message) {
  b.write(path);
  LogCapture log;
  LoadedModel m;
  EXPECT_EQ(load(path, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m.m, nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, message)) << message;
}

void expect_each_tensor_refused(
    const std::function<vory::testing::GgufBuilder(const std::function<void(vory::testing::TensorValues&)>&)>& build,
    const TensorRefusals& r, const std::filesystem::path& path) {
  using vory::testing::TensorValues;
  std::vector<TensorValues> tensors;
  build([&](TensorValues& t) { tensors.push_back(t); });
  for (const TensorValues& target : tensors) {
    SCOPED_TRACE(target.name);
    const bool frontend = target.name.rfind("frontend.", 0) == 0;
    auto with = [&](const std::function<void(TensorValues&)>& change) {
      return build([&](TensorValues& t) {
        if (t.name == target.name) change(t);
      });
    };
    if (r.frontend_missing || !frontend)
      expect_refused(with([](TensorValues& t) { t.name.clear(); }), path,
                     r.family + ": missing tensor \"" + target.name + "\"");
    expect_refused(with([](TensorValues& t) {
                     t.shape[0] += 1;
                     t.values.resize(static_cast<size_t>(vory::testing::element_count(t.shape)));
                   }),
                   path, r.family + ": tensor \"" + target.name + (frontend ? "\" has " : "\" shape mismatch"));
    const bool kernel = r.kernel(target.name);
    if (target.shape.size() == 1 || frontend || kernel) {
      const ggml_type wrong = kernel ? GGML_TYPE_BF16 : GGML_TYPE_F16;
      expect_refused(with([&](TensorValues& t) { t.type = wrong; }), path,
                     r.family + ": tensor \"" + target.name + (frontend ? "\" has type" : "\" type mismatch"));
    }
  }
}

std::function<void(vory::testing::GgufBuilder&)> key_u32(std::string key, uint32_t value) {
  return [key = std::move(key), value](GgufBuilder& b) { b.set_u32(key, value); };
}

std::function<void(vory::testing::GgufBuilder&)> key_f32(std::string key, float value) {
  return [key = std::move(key), value](GgufBuilder& b) { b.set_f32(key, value); };
}

std::function<void(vory::testing::GgufBuilder&)> key_str(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](GgufBuilder& b) { b.set_string(key, value); };
}

std::function<void(vory::testing::GgufBuilder&)> key_bool(std::string key, bool value) {
  return [key = std::move(key), value](GgufBuilder& b) { b.set_bool(key, value); };
}

std::function<void(vory::testing::GgufBuilder&)> key_removed(std::string key) {
  return [key = std::move(key)](GgufBuilder& b) { b.remove_key(key); };
}

void add_required_key_edits(
    std::vector<FileEdit>& edits, const std::string& family, const std::vector<std::string>& keys,
    const std::function<std::function<void(vory::testing::GgufBuilder&)>(const std::string&)>& wrong) {
  for (const std::string& k : keys) {
    const std::string msg = family + ": required KV \"" + k + "\" missing or wrong type";
    edits.push_back({k, key_removed(k), msg});
    if (wrong) edits.push_back({k, wrong(k), msg});
  }
}

void add_mistyped_optional_key_edits(std::vector<FileEdit>& edits, const std::string& family,
                                     const std::vector<std::string>& keys) {
  for (const std::string& k : keys)
    edits.push_back({k, key_u32(k, 1), family + ": optional KV \"" + k + "\" has wrong type"});
}

void expect_each_refused(const std::function<vory::testing::GgufBuilder()>& valid, const std::vector<FileEdit>& edits,
                         const std::filesystem::path& path) {
  for (const FileEdit& e : edits) {
    SCOPED_TRACE(e.what);
    vory::testing::GgufBuilder b = valid();
    e.edit(b);
    expect_refused(b, path, e.message);
  }
}

void expect_files_refused(const std::vector<FileCase>& cases, const std::filesystem::path& path) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.file(), path, c.message);
  }
}

std::vector<float> reference_linear(const std::vector<float>& x, int64_t in, const std::vector<float>& weight,
                                    const std::vector<float>* bias) {
  const int64_t out = static_cast<int64_t>(weight.size()) / in, T = static_cast<int64_t>(x.size()) / in;
  std::vector<float> y(static_cast<size_t>(out * T));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t o = 0; o < out; ++o) {
      double acc = bias == nullptr ? 0.0 : (*bias)[static_cast<size_t>(o)];
      for (int64_t i = 0; i < in; ++i)
        acc += double(weight[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(t * in + i)];
      y[static_cast<size_t>(t * out + o)] = static_cast<float>(acc);
    }
  return y;
}

std::vector<float> reference_conv3_gelu(const std::vector<float>& x, int64_t cin, const std::vector<float>& weight,
                                        const std::vector<float>& bias, int stride, int left, int right) {
  const int64_t T = static_cast<int64_t>(x.size()) / cin, cout = static_cast<int64_t>(bias.size());
  const int64_t To = (T + left + right - 3) / stride + 1;
  std::vector<float> y(static_cast<size_t>(To * cout));
  for (int64_t t = 0; t < To; ++t)
    for (int64_t o = 0; o < cout; ++o) {
      double acc = bias[static_cast<size_t>(o)];
      for (int64_t c = 0; c < cin; ++c)
        for (int64_t j = 0; j < 3; ++j) {
          const int64_t i = t * stride + j - left;
          if (i >= 0 && i < T)
            acc += double(weight[static_cast<size_t>((o * cin + c) * 3 + j)]) * x[static_cast<size_t>(i * cin + c)];
        }
      y[static_cast<size_t>(t * cout + o)] = gelu_erf(static_cast<float>(acc));
    }
  return y;
}

std::vector<float> reference_layer_norm(std::vector<float> x, int64_t d, const std::vector<float>& w,
                                        const std::vector<float>& b, double eps) {
  for (size_t t = 0; t < x.size() / d; ++t) {
    float* r = &x[t * d];
    const auto [mean, var] = row_moments(r, static_cast<size_t>(d));
    for (int64_t i = 0; i < d; ++i) r[i] = static_cast<float>((r[i] - mean) / std::sqrt(var + eps) * w[i] + b[i]);
  }
  return x;
}

StreamTexts stream_texts(const transcribe_session* session) {
  transcribe_stream_snapshot snap{};
  transcribe_info64_init(&snap);
  EXPECT_EQ(transcribe_stream_text(session, &snap), TRANSCRIBE_OK);
  auto owned = [](const char* p, uint64_t n) { return p != nullptr ? std::string(p, n) : std::string(); };
  return {owned(snap.text, snap.text_len), owned(snap.committed, snap.committed_len),
          owned(snap.tentative, snap.tentative_len)};
}

namespace {

transcribe_status open_on(transcribe_model* model, int32_t n_threads, int32_t kv_type, int32_t n_ctx,
                          transcribe_session** out) {
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = n_threads;
  sp.kv_type = kv_type;
  sp.n_ctx = n_ctx;
  return transcribe_session_init(model, &sp, out);
}

}  // namespace

transcribe_status ModelSession::open_session(int32_t n_threads, int32_t kv_type, int32_t n_ctx) {
  transcribe_session_free(session);
  session = nullptr;
  return open_on(model, n_threads, kv_type, n_ctx, &session);
}

ExtraSession::ExtraSession(transcribe_model* model, int32_t n_threads)
    : status(open_on(model, n_threads, 0, 0, &session)) {}

ExtraSession::ExtraSession(transcribe_model* model, const transcribe_session_params& params)
    : status(transcribe_session_init(model, &params, &session)) {}

transcribe_session_params session_record_before_n_ctx(int32_t n_ctx) {
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.struct_size = 16;
  sp.n_ctx = n_ctx;
  return sp;
}

transcribe_status load_model(const std::filesystem::path& path, const vory::testing::GgufBuilder& b,
                             ModelSession& out) {
  b.write(path);
  return transcribe_model_load_file(path.c_str(), nullptr, &out.model);
}

int load_session(const std::filesystem::path& path, const vory::testing::GgufBuilder& b, ModelSession& out,
                 int32_t n_threads, int32_t kv_type, int32_t n_ctx) {
  if (int st = load_model(path, b, out); st != TRANSCRIBE_OK) return st;
  return out.open_session(n_threads, kv_type, n_ctx);
}

std::vector<float> noisy_sine(int64_t n, uint32_t seed, float amplitude, float rate, float sigma) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, sigma);
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = amplitude * std::sin(rate * static_cast<float>(i)) + d(g);
  return v;
}

std::vector<float> sweep(int64_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> v(static_cast<size_t>(n));
  double phase = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    phase += 2.0 * M_PI * (200.0 + 2800.0 * std::fmod(t * (1.0 + seed % 3), 1.0)) / 16000.0;
    v[i] = static_cast<float>(0.4 * std::sin(phase) * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t))) + d(g);
  }
  return v;
}

transcribe_run_params default_run_params() {
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  return p;
}

transcribe_status run_status(transcribe_session* session, const std::vector<float>& pcm,
                             const transcribe_run_params& p) {
  return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

BatchInput batch_input(const std::vector<std::vector<float>>& items) {
  BatchInput b;
  for (const auto& v : items) {
    b.pcm.push_back(v.empty() ? nullptr : v.data());
    b.n.push_back(static_cast<int32_t>(v.size()));
  }
  return b;
}

transcribe_status run_batch_status(transcribe_session* session, const std::vector<std::vector<float>>& items,
                                   const transcribe_run_params& p) {
  const BatchInput in = batch_input(items);
  return transcribe_run_batch(session, in.pcm.data(), in.n.data(), in.count(), &p);
}

transcribe_status read_capabilities(const transcribe_model* model, transcribe_capabilities& caps) {
  caps = transcribe_capabilities{};
  transcribe_capabilities_init(&caps);
  return transcribe_model_capabilities(model, &caps);
}

std::vector<float> reference_attention(const std::vector<float>& q, const std::vector<float>& k,
                                       const std::vector<float>& v, int64_t d, int64_t heads, int64_t window) {
  const int64_t hd = d / heads, T = static_cast<int64_t>(q.size()) / d;
  std::vector<float> a(q.size());
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t i = 0; i < T; ++i) {
      const int64_t first = window > 0 ? std::max<int64_t>(0, i - window + 1) : 0, last = window > 0 ? i : T - 1;
      std::vector<double> sc(static_cast<size_t>(last - first + 1));
      double mx = -1e300, sum = 0;
      for (int64_t j = first; j <= last; ++j) {
        double dot = 0;
        for (int64_t e = 0; e < hd; ++e) dot += double(q[i * d + h * hd + e]) * k[j * d + h * hd + e];
        sc[j - first] = dot / std::sqrt(double(hd));
        mx = std::max(mx, sc[j - first]);
      }
      for (auto& z : sc) sum += (z = std::exp(z - mx));
      for (int64_t e = 0; e < hd; ++e) {
        double acc = 0;
        for (int64_t j = first; j <= last; ++j) acc += sc[j - first] / sum * v[j * d + h * hd + e];
        a[i * d + h * hd + e] = static_cast<float>(acc);
      }
    }
  return a;
}

std::vector<std::vector<float>> reference_attention_frames(const std::vector<std::vector<float>>& q,
                                                           const std::vector<std::vector<float>>& k,
                                                           const std::vector<std::vector<float>>& v, int heads, int hd,
                                                           const std::function<size_t(size_t)>& keys) {
  std::vector<std::vector<float>> out(q.size(), std::vector<float>(static_cast<size_t>(heads * hd), 0.0f));
  for (size_t i = 0; i < q.size(); ++i) {
    const size_t nk = keys ? keys(i) : k.size();
    for (int h = 0; h < heads; ++h) {
      const size_t at = static_cast<size_t>(h * hd);
      std::vector<double> s(nk);
      double mx = -1e300, sum = 0;
      for (size_t j = 0; j < nk; ++j) {
        double acc = 0;
        for (size_t c = 0; c < static_cast<size_t>(hd); ++c) acc += static_cast<double>(q[i][at + c]) * k[j][at + c];
        s[j] = acc / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      for (double& x : s) sum += (x = std::exp(x - mx));
      for (size_t j = 0; j < nk; ++j)
        for (size_t c = 0; c < static_cast<size_t>(hd); ++c)
          out[i][at + c] += static_cast<float>(s[j] / sum * v[j][at + c]);
    }
  }
  return out;
}

void reference_rope_neox(std::vector<float>& x, int64_t heads, int64_t hd, double theta) {
  const int64_t T = static_cast<int64_t>(x.size()) / (heads * hd), half = hd / 2;
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t i = 0; i < half; ++i) {
        const double a = static_cast<double>(t) * std::pow(theta, -2.0 * static_cast<double>(i) / hd);
        float& x0 = x[static_cast<size_t>(t * heads * hd + h * hd + i)];
        float& x1 = x[static_cast<size_t>(t * heads * hd + h * hd + i + half)];
        const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x0 * std::sin(a) + x1 * std::cos(a);
        x0 = static_cast<float>(r0);
        x1 = static_cast<float>(r1);
      }
}

std::vector<std::vector<double>> reference_attention_rows(const std::vector<std::vector<double>>& q, size_t q_at,
                                                          const std::vector<std::vector<double>>& k, size_t k_at,
                                                          const std::vector<std::vector<double>>& v, size_t v_at, int d,
                                                          int heads) {
  const int hd = d / heads;
  std::vector<std::vector<double>> out(q.size(), std::vector<double>(static_cast<size_t>(d), 0.0));
  for (size_t i = 0; i < q.size(); ++i)
    for (int h = 0; h < heads; ++h) {
      const size_t at = static_cast<size_t>(h * hd);
      std::vector<double> s(k.size());
      double mx = -1e300, sum = 0;
      for (size_t j = 0; j < k.size(); ++j) {
        double dot = 0;
        for (size_t c = 0; c < static_cast<size_t>(hd); ++c) dot += q[i][q_at + at + c] * k[j][k_at + at + c];
        s[j] = dot / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (size_t j = 0; j < k.size(); ++j)
        for (size_t c = 0; c < static_cast<size_t>(hd); ++c) out[i][at + c] += s[j] / sum * v[j][v_at + at + c];
    }
  return out;
}

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  float worst = 0.0f;
  size_t at = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(std::isfinite(a[i])) << "at " << i;
    if (std::fabs(a[i] - b[i]) > worst) {
      worst = std::fabs(a[i] - b[i]);
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << "worst difference at " << at << ": " << a[at] << " vs " << b[at];
}

bool expect_lone_the(transcribe_session* session, const std::vector<TokenEntry>& tokens) {
  EXPECT_STREQ(transcribe_result_text(session), "the");
  EXPECT_STREQ(transcribe_result_raw_text(session), " the");
  EXPECT_EQ(tokens.size(), 1u);
  if (tokens.size() != 1) return false;
  EXPECT_EQ(tokens[0].start_ms, 0);
  EXPECT_EQ(tokens[0].end_ms, 40);
  return true;
}

std::vector<float> tensor_floats(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

std::vector<int32_t> token_ids(const std::vector<TokenEntry>& tokens) {
  std::vector<int32_t> ids;
  for (const TokenEntry& t : tokens) ids.push_back(t.id);
  return ids;
}

}  // namespace transcribe::test
