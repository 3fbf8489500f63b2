// Shared test scaffolding: a log capture, a scoped environment variable, temporary files, compute
// allocations failing in turn, and a tiny speech-recognition family that tests register through the
// internal registration hook.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"
#include "weights.h"

namespace transcribe::test {

struct LogLine {
  int level;
  std::string text;
};

// Installs a capturing log callback for the life of the object.
class LogCapture {
 public:
  LogCapture() { log_set_callback(&LogCapture::cb, this); }
  ~LogCapture() { log_set_callback(&LogCapture::cb, nullptr); }
  const std::vector<LogLine>& lines() const { return lines_; }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines_) {
      if (l.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool contains_at(int level, const std::string& needle) const {
    for (const auto& l : lines_) {
      if (l.level == level && l.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() { lines_.clear(); }

 private:
  static void cb(int level, const char* text, void* ud) {
    if (ud != nullptr) static_cast<LogCapture*>(ud)->lines_.push_back({level, text});
  }
  std::vector<LogLine> lines_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `body` on each path of the library's own CPU kernels that this processor has: as it is (with the
// switches the process was given) and, on one with AVX-512, as one with AVX2 only (TRANSCRIBE_AVX2_ONLY=1). A kernel that must sum as ggml's build sums
// may have no path under the switch (ggml built for AVX-512); the body checks and moves on.
void for_each_kernel_path(const std::function<void()>& body);

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/transcribe-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `call` once with each compute allocation it reaches failing in turn (the first, then the second, and
// so on) and returns how many it reached; `call` gets the number of the failing allocation and checks the
// outcome, and its last call is a run in which nothing failed.
inline int32_t fail_each_compute_alloc(const std::function<void(int32_t)>& call, int32_t limit = 400) {
  for (int32_t nth = 1; nth <= limit; ++nth) {
    compute_alloc_fail_for_testing(nth);
    call(nth);
    if (compute_alloc_fail_for_testing(0) != 0) return nth - 1;
  }
  ADD_FAILURE() << "more than " << limit << " compute allocations";
  return limit;
}

// The tiny family: its load hook reads a few keys, chooses the CPU backend, binds every tensor of the
// file into a no-alloc weight context and loads them through the weight store; its run hook writes a
// transcript of "n=<samples>" with one token and one word per run, and optional stream hooks append a
// word per feed. Tests change the knobs below before loading.
struct TinyKnobs {
  int32_t roles = 0;
  uint64_t features = 0;
  int32_t timestamps = 3;
  bool tokenizer = false;
  int run_status = 0;
  std::function<int(transcribe_session*, const float*, int32_t, const transcribe_run_params&)> run_hook;
  std::function<int(transcribe_session*)> feed_hook;  // after the default feed behaviour
};
TinyKnobs& knobs();

struct TinyModel : transcribe_model {
  BackendSet backends;
  ggml_context* weights = nullptr;
  WeightStore store;
  Tokenizer tok;
  bool has_tok = false;
  ~TinyModel() override;
  const Tokenizer* tokenizer() const override { return has_tok ? &tok : nullptr; }
};

struct TinySession : transcribe_session {
  int resets = 0;
  int feeds = 0;
  void reset() override { ++resets; }
};

// The records: "tiny" (ASR with run and streams), "tiny_vad" (voice activity), "tiny_langid".
const ArchOps& tiny_ops();
const ArchOps& tiny_vad_ops();
const ArchOps& tiny_langid_ops();

// Registers the test families for one test.
class RegisterTiny {
 public:
  RegisterTiny();
  ~RegisterTiny();
};

// A valid tiny model file; callers add keys and tensors.
vory::testing::GgufBuilder tiny_builder(const char* arch = "tiny");

// A model loaded by a test, freed with the object.
struct LoadedModel {
  transcribe_model* m = nullptr;
  LoadedModel() = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel() { transcribe_model_free(m); }
};
int load(const std::filesystem::path& path, LoadedModel& out);

// Writes `b` to `path` and expects the loader to refuse the file as a bad GGUF file, logging `message`
// as an error.
void expect_refused(const vory::testing::GgufBuilder& b, const std::filesystem::path& path, const std::string& message);

// How a family refuses a broken tensor: each tensor of a valid file, dropped, grown in its first dimension and,
// where the family checks its type, stored in a wrong type, must be refused with a message that names it.
struct TensorRefusals {
  std::string family;            // the prefix of every message
  bool frontend_missing = true;  // whether a dropped front-end tensor is refused as missing
  // A convolution kernel, whose type is checked on its own and refused as bf16 (other tensors as f16).
  std::function<bool(const std::string&)> kernel;
};
// Breaks each tensor in turn in a file from `build` (a valid file whose tensors pass through the given change) and
// expects every result refused as `r` says.
void expect_each_tensor_refused(
    const std::function<vory::testing::GgufBuilder(const std::function<void(vory::testing::TensorValues&)>&)>& build,
    const TensorRefusals& r, const std::filesystem::path& path);

// A change to a valid file and the error the loader must log for it.
struct FileEdit {
  std::string what;
  std::function<void(vory::testing::GgufBuilder&)> edit;
  std::string message;
};

// Edits of one key for the tables of bad files: set to a number, a text or a truth value, or removed.
std::function<void(vory::testing::GgufBuilder&)> key_u32(std::string key, uint32_t value);
std::function<void(vory::testing::GgufBuilder&)> key_f32(std::string key, float value);
std::function<void(vory::testing::GgufBuilder&)> key_str(std::string key, std::string value);
std::function<void(vory::testing::GgufBuilder&)> key_bool(std::string key, bool value);
std::function<void(vory::testing::GgufBuilder&)> key_removed(std::string key);

// Edits that remove each of `keys` and, where `wrong` is given, set each to the value `wrong(key)` makes, of a type
// the family cannot read it as; each refused with `family`'s message for a missing or mistyped required key.
void add_required_key_edits(
    std::vector<FileEdit>& edits, const std::string& family, const std::vector<std::string>& keys,
    const std::function<std::function<void(vory::testing::GgufBuilder&)>(const std::string&)>& wrong = {});

// Edits that set each of `keys` to a number where the family reads another type, each refused with `family`'s
// message for a mistyped optional key.
void add_mistyped_optional_key_edits(std::vector<FileEdit>& edits, const std::string& family,
                                     const std::vector<std::string>& keys);

// Applies each edit to a fresh valid file from `valid` and expects the loader to refuse every result,
// naming its cause.
void expect_each_refused(const std::function<vory::testing::GgufBuilder()>& valid, const std::vector<FileEdit>& edits,
                         const std::filesystem::path& path);

// The plain product of rows x ([T][in]) and a weight [out][in] of a model file, with `bias` ([out]) when given:
// [T][out], summed in double. The reference that graph checks compare with.
std::vector<float> reference_linear(const std::vector<float>& x, int64_t in, const std::vector<float>& weight,
                                    const std::vector<float>* bias = nullptr);

// The stream text record as owned strings: the current text, its committed part and the tentative tail.
struct StreamTexts {
  std::string text, committed, tentative;
};
StreamTexts stream_texts(const transcribe_session* session);

// The builders' names that the tests share.
using vory::testing::element_count;
using vory::testing::GgufBuilder;
using vory::testing::GgufDefect;
using vory::testing::random_floats;
using vory::testing::TensorValues;

// Overrides the device kind the families see for the life of the object, then restores the real one.
struct DeviceKindOverride {
  explicit DeviceKindOverride(int32_t kind) { device_kind_override_for_testing(kind); }
  ~DeviceKindOverride() { device_kind_override_for_testing(0); }
};

// A loaded model with one session, freed with the object.
struct ModelSession {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ModelSession() = default;
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;
  ~ModelSession() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // Replaces the session by one of `n_threads` threads, cache type `kv_type` and `n_ctx` positions (0: the
  // model's).
  transcribe_status open_session(int32_t n_threads, int32_t kv_type = 0, int32_t n_ctx = 0);
};

// A further session of `n_threads` threads on a model that another record owns, freed with the object; `status`
// is its opening's.
struct ExtraSession {
  transcribe_session* session = nullptr;
  int status;
  ExtraSession(transcribe_model* model, int32_t n_threads);
  // A session opened from the caller's record `params`.
  ExtraSession(transcribe_model* model, const transcribe_session_params& params);
  ExtraSession(const ExtraSession&) = delete;
  ExtraSession& operator=(const ExtraSession&) = delete;
  ~ExtraSession() { transcribe_session_free(session); }
};

// A session record of 16 bytes, which predates n_ctx, with `n_ctx` set past its end: a library that reads only
// the caller's record leaves it unread.
transcribe_session_params session_record_before_n_ctx(int32_t n_ctx);

// Calls `one` on sessions `a` and `b` at the same time, each in a thread of its own; the two results in that
// order.
template <class F>
auto in_two_threads(transcribe_session* a, transcribe_session* b, const F& one) {
  decltype(one(a)) ra, rb;
  std::thread t1([&] { ra = one(a); });
  std::thread t2([&] { rb = one(b); });
  t1.join();
  t2.join();
  return std::pair{ra, rb};
}

// The loaded model and session seen as family `Model` and `Session`.
template <class Model, class Session, class Base = ModelSession>
struct FamilySession : Base {
  Model& m() { return *static_cast<Model*>(this->model); }
  Session& s() { return *static_cast<Session*>(this->session); }
};

// The folder of a `LoadedInDir`, made before its model is loaded and removed after the model is freed.
struct OwnDir {
  TempDir dir;
};

// A model written into a folder of its own and loaded into `Handle` by the test's `load(dir, spec, handle,
// args...)`, found beside `Handle`; `status` is the load's.
template <class Handle>
struct LoadedInDir : OwnDir, Handle {
  int status;
  template <class Spec, class... Args>
  explicit LoadedInDir(const Spec& spec, Args&&... args)
      : status(load(dir, spec, static_cast<Handle&>(*this), std::forward<Args>(args)...)) {}
};

// Writes `b` to `path` and loads it into `out`.
transcribe_status load_model(const std::filesystem::path& path, const vory::testing::GgufBuilder& b, ModelSession& out);

// Writes `b` to `path`, loads it into `out` and opens a session as `open_session` does.
int load_session(const std::filesystem::path& path, const vory::testing::GgufBuilder& b, ModelSession& out,
                 int32_t n_threads, int32_t kv_type = 0, int32_t n_ctx = 0);

// `amplitude * sin(rate * i)` under Gaussian noise of deviation `sigma`: audio whose frames differ.
std::vector<float> noisy_sine(int64_t n, uint32_t seed, float amplitude, float rate, float sigma);

// A tone sweeping 200 Hz to 3 kHz under a 3 Hz envelope, with noise of deviation 0.05: frames differ enough for
// a random head to change its mind along the way.
std::vector<float> sweep(int64_t n, uint32_t seed);

// The run parameters' defaults.
transcribe_run_params default_run_params();

// One run of `pcm` on `session`; its status.
transcribe_status run_status(transcribe_session* session, const std::vector<float>& pcm,
                             const transcribe_run_params& p = default_run_params());

// Runs `pcm` at once on the session of `l` and on a second one-thread session of the same model, each in a thread
// of its own; expects both runs to succeed and to agree in `result(session)`.
template <class F>
void expect_two_sessions_agree(const ModelSession& l, const std::vector<float>& pcm, const F& result) {
  ExtraSession other(l.model, 1);
  ASSERT_EQ(other.status, TRANSCRIBE_OK);
  const auto [a, b] = in_two_threads(l.session, other.session, [&](transcribe_session* session) {
    EXPECT_EQ(run_status(session, pcm), TRANSCRIBE_OK);
    return result(session);
  });
  EXPECT_EQ(a, b);
}

// The clips of a batch as the interface takes them: a pointer and a length each, an empty clip as a null
// pointer.
struct BatchInput {
  std::vector<const float*> pcm;
  std::vector<int32_t> n;
  int32_t count() const { return static_cast<int32_t>(n.size()); }
};
BatchInput batch_input(const std::vector<std::vector<float>>& items);

// One batched run of `items` on `session`; its status.
transcribe_status run_batch_status(transcribe_session* session, const std::vector<std::vector<float>>& items,
                                   const transcribe_run_params& p = default_run_params());

// A bad file, made when its case runs, and the error its load must log.
struct FileCase {
  const char* what;
  std::function<GgufBuilder()> file;
  std::string message;
};
// Expects the loader to refuse each case's file, written to `path`, as `expect_refused` does.
void expect_files_refused(const std::vector<FileCase>& cases, const std::filesystem::path& path);

// Bad files from a valid one: each call gives the file `valid` makes with `edit` applied to it.
struct KeyEdits {
  std::function<GgufBuilder()> valid;
  std::function<GgufBuilder()> operator()(std::function<void(GgufBuilder&)> edit) const {
    return [valid = valid, edit] {
      GgufBuilder b = valid();
      edit(b);
      return b;
    };
  }
};

// Fills `caps` with the capabilities of `model` from a freshly initialised record; the call's status.
transcribe_status read_capabilities(const transcribe_model* model, transcribe_capabilities& caps);

// Counts the abort polls of a session and asks the call to stop at poll `at` (0: never), and with
// `from_then_on` at every later poll too.
struct AbortCounter {
  int calls = 0, at = 0;
  bool from_then_on = false;
  void install(transcribe_session* session) { transcribe_session_set_abort(session, &AbortCounter::poll, this); }
  static bool poll(void* user_data) {
    auto* c = static_cast<AbortCounter*>(user_data);
    ++c->calls;
    return c->from_then_on ? c->calls >= c->at : c->calls == c->at;
  }
};

// Multi-head attention of rows `q` over rows `k` and `v` (each [T][d], `heads` heads of d / heads), in double:
// each head's scaled dot products through a softmax weight the values. Unmasked, or with `window` > 0 query i
// sees keys i - window + 1 ... i only. The reference that attention graphs are compared with.
std::vector<float> reference_attention(const std::vector<float>& q, const std::vector<float>& k,
                                       const std::vector<float>& v, int64_t d, int64_t heads, int64_t window = 0);

// Multi-head attention of float rows, in double and summed into float: query row i (`heads` heads of `hd` side by
// side) over key and value rows 0 ... keys(i) - 1, or every row without `keys`.
std::vector<std::vector<float>> reference_attention_frames(const std::vector<std::vector<float>>& q,
                                                           const std::vector<std::vector<float>>& k,
                                                           const std::vector<std::vector<float>>& v, int heads, int hd,
                                                           const std::function<size_t(size_t)>& keys = {});

// NeoX rotary positions on rows of `heads` heads of `hd` values ([T][heads * hd], row t at position t): value i of
// each head turns with value i + hd / 2, by t * theta^(-2i / hd), in double.
void reference_rope_neox(std::vector<float>& x, int64_t heads, int64_t hd, double theta);

// The same attention over rows of doubles, kept in double throughout: head h of query row i is
// q[i][q_at + h * hd ...], of key and value row j k[j][k_at + ...] and v[j][v_at + ...] (the offsets let one packed
// row hold all three). Row i of the result holds its `d` values, the heads side by side.
std::vector<std::vector<double>> reference_attention_rows(const std::vector<std::vector<double>>& q, size_t q_at,
                                                          const std::vector<std::vector<double>>& k, size_t k_at,
                                                          const std::vector<std::vector<double>>& v, size_t v_at, int d,
                                                          int heads);

// The mean and the biased variance of the `n` values at `x`, each summed in double in order: what the layer
// norm references normalize a row by.
struct RowMoments {
  double mean = 0, var = 0;
};
template <class T>
RowMoments row_moments(const T* x, size_t n) {
  RowMoments m;
  for (size_t i = 0; i < n; ++i) m.mean += x[i];
  m.mean /= static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) m.var += (x[i] - m.mean) * (x[i] - m.mean);
  m.var /= static_cast<double>(n);
  return m;
}

// A convolution of kernel 3 over rows x ([T][cin]) at `stride`, with `left` and `right` frames of zeros around
// the input and GELU (erf) after the bias: [T'][cout], summed in double. The weight is [cout][cin][3].
std::vector<float> reference_conv3_gelu(const std::vector<float>& x, int64_t cin, const std::vector<float>& weight,
                                        const std::vector<float>& bias, int stride, int left, int right);

// Each row of `d` values of `x` normalized by its moments over `eps`, then scaled by `w` and shifted by `b`, in
// double: the reference that layer norms are compared with.
std::vector<float> reference_layer_norm(std::vector<float> x, int64_t d, const std::vector<float>& w,
                                        const std::vector<float>& b, double eps = 1e-5);

// Expects `a` as long as `b`, every value of `a` finite and none further than `tol` from its counterpart in `b`.
void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol);

// Expects the last run of `session` to have given the text "the" (raw " the") as the one entry of its `tokens`,
// over the first 40 ms; false where there is not exactly one token.
bool expect_lone_the(transcribe_session* session, const std::vector<TokenEntry>& tokens);

// The values of F32 tensor `t`, wherever its buffer lives.
std::vector<float> tensor_floats(const ggml_tensor* t);

// GELU in its exact form, through the error function: the reference of the graphs' erf GELU.
inline float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

// The ids of `tokens` in order.
std::vector<int32_t> token_ids(const std::vector<TokenEntry>& tokens);

}  // namespace transcribe::test
