// Sessions, run checks, result accessors and streams, over the tiny test family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "stream.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void load(vory::testing::GgufBuilder b = tiny_builder()) {
    b.write(dir_ / "t.gguf");
    ASSERT_EQ(transcribe_model_load_file((dir_ / "t.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_OK);
  }
  void TearDown() override {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  transcribe_status run(const transcribe_run_params* p = nullptr, int32_t n = 160) {
    std::vector<float> pcm(static_cast<size_t>(n), 0.1f);
    return transcribe_run(session_, pcm.data(), n, p);
  }
  RegisterTiny reg_;
  TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

TEST_F(SessionTest, SessionParams) {
  load();
  transcribe_session* s = nullptr;
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  p.struct_size = 15;
  EXPECT_EQ(transcribe_session_init(model_, &p, &s), TRANSCRIBE_ERR_STRUCT_SIZE);
  p.struct_size = 24;
  p.n_threads = -1;
  EXPECT_EQ(transcribe_session_init(model_, &p, &s), TRANSCRIBE_ERR_INVALID_ARG);
  p.n_threads = 0;
  p.kv_type = 3;
  EXPECT_EQ(transcribe_session_init(model_, &p, &s), TRANSCRIBE_ERR_INVALID_ARG);
  p.kv_type = 0;
  p.n_ctx = -5;
  EXPECT_EQ(transcribe_session_init(model_, &p, &s), TRANSCRIBE_ERR_INVALID_ARG);
  p.struct_size = 16;  // n_ctx lies past the record and is not read
  ASSERT_EQ(transcribe_session_init(model_, &p, &s), TRANSCRIBE_OK);
  EXPECT_EQ(s->n_ctx, 0);
  transcribe_session_free(s);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(transcribe_session_init(model_, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST_F(SessionTest, RunAndAccessors) {
  load();
  ASSERT_EQ(run(), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session_), "n=160");
  EXPECT_STREQ(transcribe_result_raw_text(session_), "<s>n=160");
  EXPECT_STREQ(transcribe_result_language(session_), "en");
  EXPECT_EQ(transcribe_result_timestamps(session_), 3);
  EXPECT_EQ(transcribe_result_token_count(session_), 1);
  transcribe_token_info tok;
  transcribe_segment_init(&tok);
  ASSERT_EQ(transcribe_result_token(session_, 0, &tok), TRANSCRIBE_OK);
  EXPECT_EQ(tok.id, 7);
  EXPECT_EQ(tok.end_ms, 20);
  EXPECT_STREQ(tok.text, "n=160");
  ASSERT_EQ(transcribe_result_token(session_, 5, &tok), TRANSCRIBE_OK);
  transcribe_token_info cleared;
  std::memset(&cleared, 0, sizeof cleared);
  cleared.struct_size = 48;
  EXPECT_EQ(0, std::memcmp(&tok, &cleared, sizeof tok));
  EXPECT_EQ(transcribe_result_token(session_, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  tok.struct_size = 47;
  EXPECT_EQ(transcribe_result_token(session_, 0, &tok), TRANSCRIBE_ERR_STRUCT_SIZE);
  transcribe_segment_info seg;
  std::memset(&seg, 0x44, sizeof seg);
  seg.struct_size = 48;
  ASSERT_EQ(transcribe_result_segment(session_, 0, &seg), TRANSCRIBE_OK);
  EXPECT_STREQ(seg.text, "n=160");
  EXPECT_EQ(seg.speaker, 0x44444444);  // past a 48-byte record: untouched
  transcribe_timings tm;
  transcribe_session_params_init(&tm);
  ASSERT_EQ(transcribe_result_timings(session_, &tm), TRANSCRIBE_OK);
  EXPECT_FLOAT_EQ(tm.frontend_ms, 1.5f);
  EXPECT_EQ(static_cast<TinySession*>(session_)->resets, 1);
  EXPECT_STREQ(transcribe_result_text(nullptr), "");
  EXPECT_EQ(transcribe_result_word_count(nullptr), 0);
}

TEST_F(SessionTest, InputChecks) {
  load();
  ASSERT_EQ(run(), TRANSCRIBE_OK);
  std::vector<float> pcm(100, 0.0f);
  pcm[50] = NAN;
  EXPECT_EQ(transcribe_run(session_, pcm.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  pcm[50] = INFINITY;
  EXPECT_EQ(transcribe_run(nullptr, pcm.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(transcribe_run(session_, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(transcribe_run(session_, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_STREQ(transcribe_result_text(session_), "n=160") << "a refused run keeps the previous result";
}

TEST_F(SessionTest, RunParameterChecks) {
  knobs().timestamps = 3;
  auto b = tiny_builder();
  b.set_array_string("general.languages", {"en", "de"});
  load(std::move(b));
  transcribe_run_params p;
  auto reset = [&] { transcribe_run_params_init(&p); };
  struct Case {
    const char* what;
    std::function<void()> set;
    int status;
    const char* message = nullptr;  // the error line, when the check names its cause
  };
  const char* null_term[] = {"a", nullptr};
  const Case cases[] = {
      {"task 3", [&] { p.task = 3; }, 1},
      {"timestamps 5", [&] { p.timestamps = 5; }, 1},
      {"pnc 3", [&] { p.pnc = 3; }, 1},
      {"token timestamps on a word model", [&] { p.timestamps = 4; }, 12},
      {"word timestamps", [&] { p.timestamps = 3; }, 0},
      {"unknown language", [&] { p.language = "fr"; }, 10,
       "transcribe_run: unsupported language 'fr' (not in the model's list)"},
      {"language in another case", [&] { p.language = "EN"; }, 10,
       "transcribe_run: unsupported language 'EN' (not in the model's list)"},
      {"listed language", [&] { p.language = "de"; }, 0},
      {"translate without the capability", [&] { p.task = 1; }, 11},
      {"negative vocabulary", [&] { p.n_vocabulary = -1; }, 1},
      {"null vocabulary entry",
       [&] {
         p.vocabulary = null_term;
         p.n_vocabulary = 2;
       },
       1},
      {"instruct without the feature",
       [&] {
         p.task = 2;
         p.prompt = "x";
       },
       11},
      {"prefix without the feature", [&] { p.transcript_prefix = "so"; }, 1},
      {"small record", [&] { p.struct_size = 67; }, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.set();
    LogCapture log;
    EXPECT_EQ(run(&p), c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains_at(kLogError, c.message));
    }
  }
  // A 68-byte record: whatever lies past it is not read.
  unsigned char raw[104];
  std::memset(raw, 0xFF, sizeof raw);
  transcribe_run_params_init(raw);
  const uint64_t size = 68;
  std::memcpy(raw, &size, 8);
  std::memset(raw + 68, 0xFF, 36);
  EXPECT_EQ(run(reinterpret_cast<transcribe_run_params*>(raw)), TRANSCRIBE_OK);
}

TEST_F(SessionTest, InstructChecksAndWarnings) {
  knobs().features = TRANSCRIBE_FEATURE_INSTRUCT;
  load();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = 2;
  LogCapture cap;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(cap.contains("transcribe_run: TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt"));
  transcribe_run_params_init(&p);
  p.pnc = 2;
  const char* terms[] = {"a", "b", "c"};
  p.vocabulary = terms;
  p.n_vocabulary = 3;
  knobs().run_hook = [](transcribe_session*, const float*, int32_t, const transcribe_run_params& rp) {
    return rp.n_vocabulary == 0 && rp.vocabulary == nullptr ? 0 : 99;
  };
  EXPECT_EQ(run(&p), TRANSCRIBE_OK);
  EXPECT_TRUE(cap.contains_at(kLogWarn, "caller requested pnc=ON but model 'tiny' (variant 'tiny-default')"));
  EXPECT_TRUE(cap.contains("does not support vocabulary; ignoring 3 term(s)"));
}

TEST_F(SessionTest, ExtensionRecords) {
  load();
  transcribe_ext_header ext{16, TRANSCRIBE_TAG('T', 'I', 'N', 'Y'), 0};
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.ext = &ext;
  EXPECT_EQ(run(&p), TRANSCRIBE_OK);
  // Another family's record is refused, and the log says whose record it was: the caller sees only 1.
  transcribe_ext_header foreign{16, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0};
  transcribe_ext_header unprintable{16, 0x01004B50u, 0};
  transcribe_ext_header short_record{8, TRANSCRIBE_TAG('T', 'I', 'N', 'Y'), 0};
  struct Case {
    const char* what;
    bool stream;
    const transcribe_ext_header* run_ext;
    const transcribe_ext_header* stream_ext;
    int status;
    const char* message;
  };
  for (const Case& c : {
           Case{"run record", false, &foreign, nullptr, 1,
                "transcribe_run: the tiny family takes no run extension record tagged \"PKVB\" (0x42564b50)"},
           Case{"unprintable tag", false, &unprintable, nullptr, 1,
                "takes no run extension record tagged \"PK??\" (0x01004b50)"},
           Case{"short record", false, &short_record, nullptr, 14,
                "transcribe_run: the extension record is 8 bytes, under its 16-byte header"},
           // A stream checks its own record and then the run's, under its own name.
           Case{"stream record", true, nullptr, &foreign, 1,
                "transcribe_stream_begin: the tiny family takes no stream extension record tagged \"PKVB\""},
           Case{"run record of a stream", true, &foreign, nullptr, 1,
                "transcribe_stream_begin: the tiny family takes no run extension record tagged \"PKVB\""},
       }) {
    SCOPED_TRACE(c.what);
    LogCapture cap;
    p.ext = c.run_ext;
    if (c.stream) {
      transcribe_stream_params sp;
      transcribe_session_params_init(&sp);
      sp.ext = c.stream_ext;
      EXPECT_EQ(transcribe_stream_begin(session_, &p, &sp), c.status);
      EXPECT_EQ(transcribe_stream_state(session_), 0);
    } else {
      EXPECT_EQ(run(&p), c.status);
    }
    EXPECT_TRUE(cap.contains_at(kLogError, c.message));
  }
}

TEST_F(SessionTest, ControlTokensInCallerTextAreRefused) {
  knobs().tokenizer = true;
  knobs().features = TRANSCRIBE_FEATURE_CONTEXT_PROMPT;
  auto b = tiny_builder();
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_array_string("tokenizer.ggml.tokens", {"a", "b", "<|endoftext|>"});
  b.set_array_string("tokenizer.ggml.merges", {"a b"});
  load(std::move(b));
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.prompt = "hello <|endoftext|> there";
  LogCapture cap;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(cap.contains("prompt contains the control token \"<|endoftext|>\" (id 2)"));
  p.prompt = "a <b> c";
  EXPECT_EQ(run(&p), TRANSCRIBE_OK);
}

TEST_F(SessionTest, AbortAndFamilyExceptions) {
  load();
  transcribe_session_set_abort(
      session_, [](void*) { return true; }, nullptr);
  knobs().run_hook = [](transcribe_session* s, const float*, int32_t, const transcribe_run_params&) {
    return session_poll_abort(s) ? 13 : 0;
  };
  EXPECT_EQ(run(), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session_->aborted);
  transcribe_session_set_abort(session_, nullptr, nullptr);
  knobs().run_hook = [](transcribe_session*, const float*, int32_t, const transcribe_run_params&) -> transcribe_status {
    throw std::runtime_error("graph failed");
  };
  LogCapture cap;
  EXPECT_EQ(run(), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(cap.contains("transcribe_run: caught backend exception: graph failed"));
  EXPECT_FALSE(session_->aborted);
  EXPECT_EQ(static_cast<TinySession*>(session_)->resets, 2) << "per-run state released on every path";
}

TEST_F(SessionTest, StreamLifecycle) {
  load();
  std::vector<float> pcm(160, 0.0f);
  transcribe_stream_update u;
  transcribe_segment_init(&u);
  EXPECT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_ERR_INVALID_ARG) << "feed before begin";
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_stream_state(session_), 1);
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARG) << "no run while a stream is active";
  // History rule, depth 3: the first transcript is committed at the third feed.
  ASSERT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 1);
  EXPECT_EQ(u.audio_ms, 100);
  ASSERT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_OK);
  transcribe_stream_snapshot snap;
  transcribe_info64_init(&snap);
  ASSERT_EQ(transcribe_stream_text(session_, &snap), TRANSCRIBE_OK);
  EXPECT_STREQ(snap.committed, "");
  ASSERT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_text(session_, &snap), TRANSCRIBE_OK);
  EXPECT_STREQ(snap.text, "w0 w1 w2");
  EXPECT_STREQ(snap.committed, "w0");
  EXPECT_STREQ(snap.tentative, " w1 w2");
  EXPECT_EQ(u.committed_changed, 1);
  ASSERT_EQ(transcribe_stream_finalize(session_, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.final, 1);
  ASSERT_EQ(transcribe_stream_text(session_, &snap), TRANSCRIBE_OK);
  EXPECT_STREQ(snap.committed, "w0 w1 w2");
  EXPECT_EQ(snap.tentative_len, 0u);
  EXPECT_EQ(transcribe_stream_state(session_), 2);
  EXPECT_EQ(transcribe_stream_finalize(session_, &u), TRANSCRIBE_ERR_INVALID_ARG) << "finalize twice";
  transcribe_stream_reset(session_);
  EXPECT_EQ(transcribe_stream_state(session_), 0);
  EXPECT_EQ(transcribe_stream_state(nullptr), 0);
}

TEST_F(SessionTest, StreamModesAndRecords) {
  load();
  std::vector<float> pcm(160, 0.0f);
  transcribe_stream_params sp;
  transcribe_session_params_init(&sp);
  sp.mode = 1;
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, &sp), TRANSCRIBE_OK);
  transcribe_stream_update u;
  transcribe_segment_init(&u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.committed_ms, 0);
  }
  transcribe_stream_snapshot snap;
  transcribe_info64_init(&snap);
  transcribe_stream_text(session_, &snap);
  EXPECT_STREQ(snap.committed, "") << "mode 1 commits nothing before finalize";
  unsigned char small[48];
  std::memset(small, 0x5A, sizeof small);
  const uint64_t size = 40;
  std::memcpy(small, &size, 8);
  ASSERT_EQ(transcribe_stream_finalize(session_, reinterpret_cast<transcribe_stream_update*>(small)), TRANSCRIBE_OK);
  EXPECT_EQ(small[9], 1);
  EXPECT_EQ(small[40], 0x5A) << "a 40-byte record gets no change bytes";
  transcribe_stream_text(session_, &snap);
  EXPECT_STREQ(snap.committed, "w0 w1 w2 w3");
  // Records and parameters.
  sp.struct_size = 20;
  sp.mode = 0;
  sp.history = 99;  // not read with 20 bytes
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), TRANSCRIBE_OK);
  transcribe_stream_reset(session_);
  sp.struct_size = 24;
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = 1;
  EXPECT_EQ(transcribe_stream_begin(session_, &rp, nullptr), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
  transcribe_run_params_init(&rp);
  rp.transcript_prefix = "x";
  knobs().features = 0;
  LogCapture cap;
  EXPECT_NE(transcribe_stream_begin(session_, &rp, nullptr), TRANSCRIBE_OK);
}

TEST_F(SessionTest, FailingFeedLeavesStreamFailed) {
  load();
  std::vector<float> pcm(160, 0.0f);
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), TRANSCRIBE_OK);
  knobs().feed_hook = [](transcribe_session*) { return 8; };
  transcribe_stream_update u;
  transcribe_segment_init(&u);
  EXPECT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(transcribe_stream_state(session_), 3);
  EXPECT_EQ(transcribe_stream_feed(session_, pcm.data(), 160, &u), TRANSCRIBE_ERR_INVALID_ARG);
  knobs().feed_hook = nullptr;
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), TRANSCRIBE_OK) << "begin is allowed after a failure";
}

TEST(CommitRule, NeverSplitsACharacterAndStallsOnRewrites) {
  transcribe_session s;
  session_base_init(&s);
  s.has_result = true;
  s.history_depth = 2;
  s.text = "ab\xC3\xA9";  // "abé"
  stream_update_committed(&s, false);
  EXPECT_EQ(s.committed, "");
  s.text = "ab\xC3\xA8";  // "abè": the common prefix ends inside the last character
  stream_update_committed(&s, false);
  EXPECT_EQ(s.committed, "ab");
  EXPECT_EQ(s.tentative, "\xC3\xA8");
  s.text = "XY rewrite";
  const CommitChange c = stream_update_committed(&s, false);
  EXPECT_FALSE(c.committed_changed);
  EXPECT_EQ(s.committed, "ab");
  stream_update_committed(&s, true);
  EXPECT_EQ(s.committed, "ab") << "final keeps committed text that the transcript no longer starts with";
  EXPECT_EQ(s.tentative, "");
  EXPECT_EQ(s.stable_len, s.text.size());
}

}  // namespace
}  // namespace transcribe::test
