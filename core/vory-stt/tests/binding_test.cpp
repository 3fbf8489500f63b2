// The binding layer over the speech library, on tiny generated models: status mapping, the version
// rule, input checks before any lock, real runs, streams and their exclusivity, voice activity, language
// identification and the log bridge.
#include "vory/stt/binding.h"

#include <gtest/gtest.h>

#include "speech_models.h"
#include "transcribe.h"
#include "vory/base/log.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt::lib {
namespace {

using K = LibError::Kind;

template <typename F>
LibError error_of(F&& f) {
  try {
    f();
  } catch (const LibError& e) {
    return e;
  }
  ADD_FAILURE() << "no LibError";
  return LibError(K::Other, "none");
}

TEST(LibStatus, EveryStatusHasItsVariantAndMessage) {
  struct Case {
    int status;
    K kind;
  };
  const Case cases[] = {
      {1, K::InvalidArgument}, {9, K::InvalidArgument}, {2, K::NotImplemented}, {3, K::ModelNotFound},
      {4, K::ModelLoad},       {5, K::ModelLoad},       {6, K::ModelLoad},      {7, K::OutOfMemory},
      {8, K::Backend},         {10, K::Unsupported},    {11, K::Unsupported},   {12, K::Unsupported},
      {15, K::Unsupported},    {16, K::Unsupported},    {13, K::Aborted},       {14, K::StructSize},
      {17, K::InputTooLong},   {18, K::Truncated},      {19, K::Repetition},    {20, K::UnsupportedRole},
      {21, K::InputTooShort},  {0, K::Other},           {22, K::Other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const LibError e = lib_status_error(c.status, "run");
    EXPECT_EQ(e.kind(), c.kind);
    const std::string name = transcribe_status_name(static_cast<transcribe_status>(c.status));
    EXPECT_EQ(e.message(), "run: " + name + " (status " + std::to_string(c.status) + ")");
  }
  const LibError load = lib_status_error(4, "load /m/x.gguf");
  EXPECT_EQ(load.text(), "model load failed: load /m/x.gguf: gguf load error (status 4)");
  EXPECT_EQ(lib_status_error(8).text(), "backend error: backend error (status 8)");
  EXPECT_FALSE(lib_status_error(13, "run").partial().has_value());
  EXPECT_EQ(LibError::interior_nul(3, std::string("ab\0c", 4)).text(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 3");
}

TEST(LibVersion, BaseVersionsMustMatch) {
  EXPECT_EQ(lib_version_base("0.4.1-rc2"), "0.4.1");
  EXPECT_EQ(lib_version_base("0.4.1."), "0.4.1");
  EXPECT_EQ(lib_version_base(""), "");
  EXPECT_FALSE(lib_version_compare("0.4.1-dev").has_value());
  EXPECT_FALSE(lib_version_compare("0.4.1").has_value());
  for (const char* other : {"0.4.2", "0.4", ""}) {
    auto e = lib_version_compare(other);
    ASSERT_TRUE(e.has_value()) << other;
    EXPECT_EQ(e->kind(), K::VersionMismatch);
    EXPECT_EQ(e->message(), std::string("loaded transcribe library is ") + other +
                                ", but these bindings were generated for 0.4.1 (base versions must match pre-1.0)");
  }
}

class BindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    test::write_parakeet(dir_->path() / "pk.gguf");
    test::write_silero(dir_->path() / "vad_yes.gguf", true);
    test::write_silero(dir_->path() / "vad_no.gguf", false);
    test::write_ecapa(dir_->path() / "lid.gguf", 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(const char* name) { return dir_->path() / name; }
  static LibModel load(const char* name) {
    LoadOptions o;
    o.backend = BackendRequest::Cpu;
    return model_load_file(file(name), o);
  }
  static SessionOptions one_thread() {
    SessionOptions o;
    o.n_threads = 1;
    return o;
  }
  static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(BindingTest, LoadRefusesBadPathsAndMissingFiles) {
  const LibError missing = error_of([] { model_load_file(file("absent.gguf"), {}); });
  EXPECT_EQ(missing.kind(), K::ModelNotFound);
  EXPECT_EQ(missing.message(), "load " + file("absent.gguf").string() + ": file not found (status 3)");
  const LibError nul = error_of([] { model_load_file(std::filesystem::path(std::string("/tmp/a\0b", 8)), {}); });
  EXPECT_EQ(nul.kind(), K::InteriorNul);
  EXPECT_EQ(nul.nul_position(), 6u);
  const LibError bad = error_of([] { model_load_file(std::filesystem::path(std::string("/tmp/\xff.gguf")), {}); });
  EXPECT_EQ(bad.kind(), K::InvalidArgument);
  EXPECT_EQ(bad.message().rfind("non-UTF-8 path: /tmp/", 0), 0u);
}

TEST_F(BindingTest, RunGivesTheKnownTranscriptAndAbortCarriesThePartialResult) {
  LibModel model = load("pk.gguf");
  LibSession session = lib_session_new(model, one_thread());
  EXPECT_EQ(model.use_count(), 2);  // the session holds the model
  std::vector<float> audio = test::speechy(16000);
  RunOptions o;
  o.timestamps = 3;
  Transcript t = lib_run(session, audio, o);
  ASSERT_FALSE(t.words.empty());
  EXPECT_EQ(t.words.front().text, "the");
  std::string expect;
  for (std::size_t i = 0; i < t.words.size(); ++i) expect += i == 0 ? "the" : " the";
  EXPECT_EQ(t.text, expect);
  EXPECT_EQ(t.granularity, 3);
  EXPECT_FALSE(t.text3.has_value());  // the model reports no language
  EXPECT_EQ(t.segments.size(), 1u);

  auto flag = std::make_shared<std::atomic<bool>>(true);
  lib_session_set_abort(session, flag);
  const LibError aborted = error_of([&] { lib_run(session, audio, o); });
  EXPECT_EQ(aborted.kind(), K::Aborted);
  EXPECT_TRUE(aborted.partial().has_value());
  flag->store(false);
  EXPECT_NO_THROW(lib_run(session, audio, o));  // a failed run leaves the session usable
}

TEST_F(BindingTest, OversizedInputsAndNulTermsFailBeforeTheLibrary) {
  LibModel model = load("pk.gguf");
  LibSession session = lib_session_new(model, one_thread());
  float one = 0.0f;
  // Never read: the length check comes first.
  const std::span<const float> huge(&one, std::size_t{2147483648u});
  const LibError run = error_of([&] { lib_run(session, huge, {}); });
  EXPECT_EQ(run.kind(), K::InvalidArgument);
  EXPECT_EQ(run.message(), "length 2147483648 exceeds i32::MAX");
  RunOptions nul;
  nul.vocabulary = {"fine", std::string("bro\0ken", 7)};
  const LibError term = error_of([&] { lib_run(session, std::span<const float>(&one, 1), nul); });
  EXPECT_EQ(term.kind(), K::InteriorNul);
  EXPECT_EQ(term.nul_position(), 3u);

  LibModel vad = load("vad_yes.gguf");
  LibVadSession vs = lib_vad_session_new(vad, 1);
  EXPECT_EQ(error_of([&] { lib_vad_run(vs, huge, {}); }).message(), "length 2147483648 exceeds i32::MAX");
}

TEST_F(BindingTest, AStreamKeepsEveryOtherRunOffItsModel) {
  LibModel model = load("pk.gguf");
  LibSession a = lib_session_new(model, one_thread());
  LibSession b = lib_session_new(model, one_thread());
  std::vector<float> audio = test::speechy(8000);
  RunOptions o;
  o.timestamps = 3;
  {
    LibStream stream = lib_stream_begin(a, o, {});
    EXPECT_TRUE(model.stream_active());
    const LibError busy = error_of([&] { lib_run(b, audio, o); });
    EXPECT_EQ(busy.kind(), K::ModelBusy);
    EXPECT_EQ(busy.text(), "model busy: a stream is active on this model; finish or drop it before run()");
    EXPECT_EQ(error_of([&] { lib_stream_begin(b, o, {}); }).message(), "a stream is already active on this model");
    const std::vector<float> second = test::speechy(16000);
    lib_stream_feed(stream, second);
    const StreamText live = lib_stream_text(a);
    EXPECT_EQ(live.text, live.committed + live.tentative);
    lib_stream_finalize(stream);
    EXPECT_FALSE(model.stream_active());
    EXPECT_FALSE(stream.owns_active());
    Transcript t = lib_read_transcript(a.handle());
    EXPECT_EQ(t.granularity, 4);  // a stream's result carries token times
    EXPECT_FALSE(t.tokens.empty());
    EXPECT_EQ(t.text.substr(0, 3), "the");
  }  // released after finalize: still reset, flag stays clear
  EXPECT_FALSE(model.stream_active());
  EXPECT_NO_THROW(lib_run(b, audio, o));
  EXPECT_NO_THROW(lib_run(a, audio, o));  // a released stream's session runs again
  {
    LibStream dropped = lib_stream_begin(b, o, {});
    EXPECT_TRUE(model.stream_active());
  }  // dropped unfinished
  EXPECT_FALSE(model.stream_active());
}

TEST_F(BindingTest, VoiceActivityFindsAllOrNothing) {
  std::vector<float> audio = test::speechy(16000);
  LibModel yes = load("vad_yes.gguf");
  LibVadSession ys = lib_vad_session_new(yes, 1);
  VadResult r = lib_vad_run(ys, audio, {});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0], std::make_pair(std::int64_t{0}, std::int64_t{16000}));
  EXPECT_EQ(r.probs.size(), 500u);
  LibModel no = load("vad_no.gguf");
  LibVadSession ns = lib_vad_session_new(no, 1);
  EXPECT_TRUE(lib_vad_run(ns, audio, {}).segments.empty());
  // A speech model has no voice-activity role.
  LibModel pk = load("pk.gguf");
  EXPECT_EQ(error_of([&] { lib_vad_session_new(pk, 1); }).message().rfind("vad session init: ", 0), 0u);
}

TEST_F(BindingTest, LanguageIdentificationOverAllOrAllowedLabels) {
  LibModel model = load("lid.gguf");
  LibLangIdSession session = lib_langid_session_new(model, 1);
  std::vector<float> audio = test::speechy(16000);
  LangIdResult all = lib_langid_run(session, audio, std::nullopt);
  ASSERT_EQ(all.scores.size(), 3u);
  EXPECT_EQ(all.scores[0].code, "de");
  EXPECT_EQ(all.scores[0].name, "German");
  EXPECT_GT(all.scores[0].prob, 0.99f);
  LangIdResult some = lib_langid_run(session, audio, std::vector<std::string>{"en", "fr"});
  ASSERT_FALSE(some.scores.empty());
  EXPECT_NE(some.scores[0].code, "de");
  EXPECT_EQ(error_of([&] { lib_langid_run(session, audio, std::vector<std::string>{}); }).message(),
            "allowed is empty; pass None for every label");
  EXPECT_EQ(error_of([&] { lib_langid_run(session, audio, std::vector<std::string>{"xx"}); }).kind(), K::Unsupported);
}

TEST(LibLogBridge, ForwardsKnownLevelsWithoutTrailingLineFeeds) {
  log::LogCapture capture;
  lib_log_bridge(3, "parakeet: broken tensor\n\n");
  lib_log_bridge(2, "a warning");
  lib_log_bridge(0, "level zero");
  lib_log_bridge(6, "level six");
  lib_log_bridge(1, nullptr);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].target, "transcribe");
  EXPECT_EQ(records[0].message, "parakeet: broken tensor");
  EXPECT_EQ(records[1].level, log::Level::warn);
}

}  // namespace
}  // namespace vory::stt::lib
