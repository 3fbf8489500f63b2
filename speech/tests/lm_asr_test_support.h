// Scaffolding of the tests of the families with language-model decoders: a loaded model with a session,
// runs and batches as outcomes, speech-like audio and a tolerance measure.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "test_support.h"
#include "vory/testing/gguf_builder.h"

namespace transcribe::test {

// A loaded model and one session of two threads.
struct LmLoaded : ModelSession {
  transcribe_status open(int32_t n_ctx = 0) { return open_session(2, 0, n_ctx); }
};

// The loaded model and session seen as family `Model` and `Session`.
template <class Model, class Session>
using LmFamily = FamilySession<Model, Session, LmLoaded>;

// Writes `b` and loads it with a session of `n_ctx` positions (0: the model's).
inline int load_lm(const TempDir& dir, const vory::testing::GgufBuilder& b, LmLoaded& q, int32_t n_ctx = 0) {
  return load_session(dir / "m.gguf", b, q, 2, 0, n_ctx);
}

// Expects the load to refuse each case's file as a bad file, its log naming the case's cause, and with
// `no_model` to leave no model behind.
inline void expect_lm_refused(const TempDir& dir, const std::vector<FileCase>& cases, bool no_model = false) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    LmLoaded q;
    EXPECT_EQ(load_lm(dir, c.file(), q), TRANSCRIBE_ERR_GGUF);
    if (no_model) {
      EXPECT_EQ(q.model, nullptr);
    }
    EXPECT_TRUE(log.contains(c.message)) << (log.lines().empty() ? "" : log.lines().back().text);
  }
}

inline std::vector<float> speechy(int32_t n, uint32_t seed = 3) { return noisy_sine(n, seed, 0.3f, 0.05f, 0.1f); }

inline transcribe_run_params params(const char* language = nullptr) {
  transcribe_run_params p = default_run_params();
  p.language = language;
  return p;
}

struct Outcome {
  int status;
  std::string text, language;
  int32_t segments;
  bool operator==(const Outcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.status << ", \"" << o.text << "\", \"" << o.language << "\", " << o.segments << "}";
}

inline Outcome run(LmLoaded& q, const std::vector<float>& pcm, const transcribe_run_params& p = params()) {
  const int st = transcribe_run(q.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  return {st, transcribe_result_text(q.session), transcribe_result_language(q.session),
          transcribe_result_segment_count(q.session)};
}

// Without the repetition guard a model steered to one piece repeats it up to the token budget (256 in most
// families).
inline void expect_piece_to_the_budget(LmLoaded& q, const std::vector<float>& pcm, const std::string& piece,
                                       int budget = 256) {
  const Outcome o = run(q, pcm);
  EXPECT_EQ(o.status, TRANSCRIBE_ERR_TRUNCATED);
  std::string want;
  for (int i = 0; i < budget; ++i) want += piece;
  EXPECT_EQ(o.text, want);
}

inline std::vector<Outcome> run_batch(LmLoaded& q, const std::vector<std::vector<float>>& items,
                                      const transcribe_run_params& p = params()) {
  auto [pcm, n] = batch_input(items);
  EXPECT_EQ(transcribe_run_batch(q.session, pcm.data(), n.data(), static_cast<int32_t>(items.size()), &p), 0);
  std::vector<Outcome> out;
  for (int32_t i = 0; i < transcribe_batch_result_count(q.session); ++i) {
    const auto& r = static_cast<transcribe_session*>(q.session)->batch_results[static_cast<size_t>(i)];
    out.push_back({r.status, r.text, r.language, static_cast<int32_t>(r.segments.size())});
  }
  return out;
}

// A vocabulary term holding a chat-template control piece is refused as a bad argument: no caller text
// becomes that token.
inline void expect_control_piece_term_refused(LmLoaded& q, const std::vector<float>& pcm) {
  transcribe_run_params p = params();
  const char* terms[] = {"x<|im_start|>"};
  p.vocabulary = terms;
  p.n_vocabulary = 1;
  EXPECT_EQ(run(q, pcm, p).status, TRANSCRIBE_ERR_INVALID_ARG);
}

// A run whose first poll asks to stop ends aborted; the outcome of the next run, made while the callback is
// still set but no longer asks. The callback is cleared before this returns.
inline Outcome run_after_an_abort(LmLoaded& q, const std::vector<float>& pcm) {
  int calls = 0;
  transcribe_session_set_abort(
      q.session, [](void* ud) { return ++*static_cast<int*>(ud) == 1; }, &calls);
  EXPECT_EQ(run(q, pcm).status, TRANSCRIBE_ERR_ABORTED);
  const Outcome next = run(q, pcm);
  transcribe_session_set_abort(q.session, nullptr, nullptr);
  return next;
}

// Each of `items` run alone, one after another on the session of `q`.
inline std::vector<Outcome> run_each(LmLoaded& q, const std::vector<std::vector<float>>& items) {
  std::vector<Outcome> out;
  for (const auto& a : items) out.push_back(run(q, a));
  return out;
}

// A session of `fits` positions runs `pcm`; one of a position fewer refuses it as too long, logging `message`. The
// session is left at the smaller context.
inline void expect_context_boundary(LmLoaded& q, const std::vector<float>& pcm, int32_t fits,
                                    const std::string& message) {
  ASSERT_EQ(q.open(fits), 0);
  EXPECT_EQ(run(q, pcm).status, TRANSCRIBE_OK);
  ASSERT_EQ(q.open(fits - 1), 0);
  LogCapture log;
  EXPECT_EQ(run(q, pcm).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains(message));
}

// The default tiny model of `Spec` with its decoder steered to token `steer` at every step.
template <class Spec>
Spec steered_to(int32_t steer) {
  Spec s;
  s.steer = steer;
  return s;
}

// A clip of a steered run and, where not 0, the number of audio embedding values its run leaves.
struct SteeredClip {
  std::vector<float> pcm;
  size_t embedding_values = 0;
};

// A model of `spec` steered to `eos` ends at once with no text, and one steered to `hello` repeats "hello" until
// the guard stops it: on each of `clips` alone, and item by item in a batch with an empty clip in the middle.
// `load(spec, family)` loads.
template <class Family, class Spec, class Load>
void expect_steered_outcomes(Spec spec, int32_t eos, int32_t hello, const Load& load,
                             const std::vector<SteeredClip>& clips) {
  struct Case {
    int32_t steer;
    Outcome want;
  };
  for (const Case& c : {Case{eos, {0, "", "", 1}}, Case{hello, {TRANSCRIBE_ERR_REPETITION, "hello", "", 1}}}) {
    SCOPED_TRACE(c.steer);
    spec.steer = c.steer;
    Family q;
    ASSERT_EQ(load(spec, q), TRANSCRIBE_OK);
    for (const SteeredClip& clip : clips) {
      EXPECT_EQ(run(q, clip.pcm), c.want);
      if constexpr (requires { q.s().audio_embeddings; }) {
        if (clip.embedding_values != 0) {
          EXPECT_EQ(q.s().audio_embeddings.size(), clip.embedding_values);
        }
      } else {
        EXPECT_EQ(clip.embedding_values, 0u) << "the session keeps no audio embeddings";
      }
    }
    const auto batch = run_batch(q, {speechy(8000), {}, speechy(20000)});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0], c.want);
    EXPECT_EQ(batch[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(batch[2], c.want);
  }
}

// The texts of `pcm` run at once on the loaded session and on a second one-thread session of the same model.
inline std::pair<std::string, std::string> run_in_two_sessions(LmLoaded& q, const std::vector<float>& pcm) {
  ExtraSession other(q.model, 1);
  EXPECT_EQ(other.status, 0);
  return in_two_threads(q.session, other.session, [&pcm](transcribe_session* s) {
    run_status(s, pcm, params());
    return std::string(transcribe_result_text(s));
  });
}

// Random weights: three clips batched give each the text and status of its run alone, and the second clip run on
// a second session at the same time gives the text of the first and of its run alone. `after_batch` checks the
// session after the batch.
inline void expect_batch_as_serial_and_sessions_agree(LmLoaded& q, const std::function<void()>& after_batch = {}) {
  const std::vector<std::vector<float>> items{speechy(9000, 1), speechy(20000, 2), speechy(5000, 4)};
  const auto serial = run_each(q, items);
  const auto batch = run_batch(q, items);
  ASSERT_EQ(batch.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(batch[i].text, serial[i].text) << i;
    EXPECT_EQ(batch[i].status, serial[i].status) << i;
  }
  if (after_batch) after_batch();
  // A second session on the same model, both in threads of their own.
  const auto [a, b] = run_in_two_sessions(q, items[1]);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, serial[1].text);
}

// The largest difference relative to the reference's largest magnitude (at least 1).
inline float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0, scale = 1;
  for (float v : b) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m / scale;
}

}  // namespace transcribe::test
