// Mel front end, voice activity and language identification, run loops, GGUF key readers, backends
// and debug dumps.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend.h"
#include "dump.h"
#include "gguf_keys.h"
#include "langid.h"
#include "mel.h"
#include "run_loops.h"
#include "test_support.h"
#include "vad.h"

namespace transcribe::test {
namespace {

std::vector<float> tone(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * std::cos(1.3f * i);
  return v;
}

MelFrontend make(MelFrontendConfig c) {
  MelFrontend fe;
  mel_frontend_setup(fe, c);
  return fe;
}

TEST(Mel, FrameCountsAndNormalisations) {
  MelFrontendConfig c;
  c.pad_mode = "constant";
  MelFrontend fe = make(c);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  const auto x = tone(16000);
  ASSERT_EQ(fe.compute(x.data(), 16000, out, mels, frames), TRANSCRIBE_OK);
  EXPECT_EQ(mels, 128);
  EXPECT_EQ(frames, 101);
  for (int32_t i = 0; i < mels; ++i) EXPECT_EQ(out[static_cast<size_t>(i) * frames + 100], 0.0f);
  double mean = 0;
  for (int32_t f = 0; f < 100; ++f) mean += out[static_cast<size_t>(5) * frames + f];
  EXPECT_NEAR(mean / 100, 0.0, 1e-4);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));

  c.pad_mode = "reflect";
  c.n_fft = 400;
  c.normalize = "per_utterance";
  MelFrontend fe2 = make(c);
  const auto y = tone(480000);
  ASSERT_EQ(fe2.compute(y.data(), 480000, out, mels, frames), TRANSCRIBE_OK);
  EXPECT_EQ(frames, 3000);
  // Reflection needs N/2 + 1 samples.
  mels = frames = -7;
  EXPECT_EQ(fe2.compute(y.data(), 200, out, mels, frames), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(frames, -7);
  EXPECT_EQ(fe2.compute(y.data(), 201, out, mels, frames), TRANSCRIBE_OK);
  EXPECT_EQ(fe2.compute(nullptr, 201, out, mels, frames), TRANSCRIBE_ERR_INVALID_ARG);

  c.n_fft = 512;
  c.pad_mode = "constant";
  c.ceil_frames = true;
  c.normalize = "none";
  MelFrontend fe3 = make(c);
  ASSERT_EQ(fe3.compute(y.data(), 1600, out, mels, frames), TRANSCRIBE_OK);
  EXPECT_EQ(frames, 10);
}

TEST(Mel, TablePathMatchesRadix2OnTheSameSignal) {
  // A 512-point transform two ways: the radix-2 path, and the table path with a 512-sample window
  // padded into... the same FFT size is needed, so compare a power-of-two and a mixed-radix DFT of a
  // signal through its energy instead: both must see a sine at the same mel band.
  MelFrontendConfig c;
  c.normalize = "none";
  c.pre_emphasis = 0.0f;
  std::vector<float> x(16000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2.0 * M_PI * 1000.0 * i / 16000.0);
  auto peak_band = [&](int32_t n_fft) {
    c.n_fft = n_fft;
    MelFrontend fe = make(c);
    std::vector<float> out;
    int32_t mels, frames;
    EXPECT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), out, mels, frames), TRANSCRIBE_OK);
    int best = 0;
    for (int i = 1; i < mels; ++i) {
      if (out[static_cast<size_t>(i) * frames + 50] > out[static_cast<size_t>(best) * frames + 50]) best = i;
    }
    return best;
  };
  EXPECT_EQ(peak_band(512), peak_band(400));
}

TEST(Mel, OddFftSizeAndDegenerateCases) {
  MelFrontendConfig c;
  c.n_fft = 401;
  c.win_length = 401;
  c.normalize = "none";
  MelFrontend fe = make(c);
  std::vector<float> out;
  int32_t mels, frames;
  const auto x = tone(1600);
  ASSERT_EQ(fe.compute(x.data(), 1600, out, mels, frames), TRANSCRIBE_OK);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  // Per-feature statistics over one column would divide by zero: refused.
  c.n_fft = 512;
  c.win_length = 400;
  c.normalize = "per_feature";
  c.pad_mode = "constant";
  MelFrontend fe2 = make(c);
  EXPECT_EQ(fe2.compute(x.data(), 160, out, mels, frames), TRANSCRIBE_ERR_INVALID_ARG);
  // Each refused with its reason. A mel count from a hostile file would size a filterbank of gigabytes before
  // anything else is read.
  LogCapture cap;
  struct Bad {
    int32_t win_length, num_mels;
    const char* reason;
  };
  for (const Bad& b :
       {Bad{1, 128, "a symmetric window needs win_length >= 2"}, Bad{600, 128, "win_length must be in 1..n_fft"},
        Bad{400, 4097, "num_mels must be at most 4096"}}) {
    MelFrontendConfig bad;
    bad.win_length = b.win_length;
    bad.num_mels = b.num_mels;
    EXPECT_EQ(mel_frontend_config_check(bad, "fam"), TRANSCRIBE_ERR_GGUF) << b.reason;
    EXPECT_TRUE(cap.contains(std::string("fam: mel front end: ") + b.reason)) << b.reason;
  }
  MelFrontendConfig most;
  most.num_mels = 4096;
  EXPECT_EQ(mel_frontend_config_check(most, "fam"), TRANSCRIBE_OK);
  EXPECT_EQ(mel_frontend_config_check(MelFrontendConfig{}, "fam"), TRANSCRIBE_OK);
}

TEST(Mel, ThreadsGiveTheSameFeatures) {
  MelFrontend fe = make(MelFrontendConfig{});
  const auto x = tone(32000);
  std::vector<float> a, b;
  int32_t m, f;
  ASSERT_EQ(fe.compute(x.data(), 32000, a, m, f, 1), TRANSCRIBE_OK);
  ASSERT_EQ(fe.compute(x.data(), 32000, b, m, f, 4), TRANSCRIBE_OK);
  EXPECT_EQ(a, b);
}

TEST(Mel, ZeroFilterRowGivesTheLogFloor) {
  MelFrontendConfig c;
  c.num_mels = 2;
  c.normalize = "none";
  c.mel_filterbank.assign(2 * 257, 0.0f);
  c.mel_filterbank[257 + 10] = 1.0f;
  MelFrontend fe = make(c);
  std::vector<float> out;
  int32_t m, f;
  const auto x = tone(1600);
  ASSERT_EQ(fe.compute(x.data(), 1600, out, m, f), TRANSCRIBE_OK);
  EXPECT_NEAR(out[0], std::log(5.9604644775390625e-08), 1e-4);
}

TEST(Vad, Segmenter) {
  VadResolved d{0.5, 0.35, 250, 100, 30, 0};
  std::vector<float> p(94, 0.1f);  // 48000 samples in frames of 512
  for (int i = 32; i < 64; ++i) p[static_cast<size_t>(i)] = 0.9f;
  auto segs = vad_segment(p, 512, 48000, d);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].first, 16384 - 480);
  EXPECT_EQ(segs[0].second, 33248);
  p[40] = 0.1f;  // one silent frame is shorter than the minimum silence
  EXPECT_EQ(vad_segment(p, 512, 48000, d).size(), 1u);
  d.min_silence_ms = 0;
  segs = vad_segment(p, 512, 48000, d);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].second, 40 * 512 + 256);
  EXPECT_EQ(segs[1].first, 41 * 512 - 256);
}

TEST(Vad, InterfaceOverTheTestFamily) {
  RegisterTiny reg;
  TempDir dir;
  tiny_builder("tiny_vad").write(dir / "v.gguf");
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "v.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  transcribe_vad_session* s = nullptr;
  ASSERT_EQ(transcribe_vad_session_init(m, nullptr, &s), TRANSCRIBE_OK);
  std::vector<float> silence(513, 0.0f);
  ASSERT_EQ(transcribe_vad_run(s, silence.data(), 512, nullptr), TRANSCRIBE_OK);
  transcribe_vad_result r;
  transcribe_info32_init(&r);
  ASSERT_EQ(transcribe_vad_result_info(s, &r), TRANSCRIBE_OK);
  EXPECT_EQ(r.n_probs, 1);
  EXPECT_EQ(r.n_segments, 0);
  ASSERT_EQ(transcribe_vad_run(s, silence.data(), 513, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_vad_result_info(s, &r), TRANSCRIBE_OK);
  EXPECT_EQ(r.n_probs, 2);
  transcribe_vad_params p;
  transcribe_vad_params_init(&p);
  p.threshold = 0.3;
  p.neg_threshold = 0.4;
  EXPECT_EQ(transcribe_vad_run(s, silence.data(), 513, &p), TRANSCRIBE_ERR_INVALID_ARG);
  p.struct_size = 39;
  EXPECT_EQ(transcribe_vad_run(s, silence.data(), 513, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  silence[3] = NAN;
  EXPECT_EQ(transcribe_vad_run(s, silence.data(), 513, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_NE(transcribe_vad_probs(s), nullptr) << "a refused run keeps the previous results";
  transcribe_vad_segment_info seg;
  transcribe_session_params_init(&seg);
  EXPECT_EQ(transcribe_vad_segment(s, 9, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.end, 0);
  transcribe_vad_session_free(s);
  transcribe_model_free(m);
}

TEST(Langid, LabelTable) {
  LangidLabelTable t;
  LogCapture cap;
  EXPECT_EQ(langid_label_table_load({"en", "de"}, {"English", "German"}, {"eng=en", "deu=de"}, "l", t), TRANSCRIBE_OK);
  const struct {
    const char* alias;
    const char* message;
  } bad[] = {{"en=de", "alias collides with a code or another alias"},
             {"x=eng", "alias names an unknown code"},
             {"=en", "malformed alias (want alias=code)"},
             {"eng=", "malformed alias (want alias=code)"}};
  for (const auto& b : bad) {
    LangidLabelTable u;
    EXPECT_EQ(langid_label_table_load({"en", "de"}, {"English", "German"}, {"eng=en", b.alias}, "l", u),
              TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(cap.contains(b.message)) << b.alias;
    EXPECT_TRUE(u.codes.empty());
  }
  EXPECT_EQ(langid_label_table_load({"en", "en"}, {"a", "b"}, {}, "l", t), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(langid_label_table_load({"en"}, {"a", "b"}, {}, "l", t), TRANSCRIBE_ERR_GGUF);
}

TEST(Langid, InterfaceOverTheTestFamily) {
  RegisterTiny reg;
  TempDir dir;
  tiny_builder("tiny_langid").write(dir / "l.gguf");
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "l.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  transcribe_langid_session* s = nullptr;
  ASSERT_EQ(transcribe_langid_session_init(m, nullptr, &s), TRANSCRIBE_OK);
  std::vector<float> pcm(8000, 0.0f);
  pcm[0] = 1.0f;  // en
  pcm[1] = 1.0f;  // de, equal: ranked in label order
  EXPECT_EQ(transcribe_langid_run(s, pcm.data(), 7999, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  ASSERT_EQ(transcribe_langid_run(s, pcm.data(), 8000, nullptr), TRANSCRIBE_OK);
  transcribe_langid_result r;
  transcribe_langid_result_init(&r);
  ASSERT_EQ(transcribe_langid_result_info(s, &r), TRANSCRIBE_OK);
  EXPECT_EQ(r.n_results, 3u);
  EXPECT_EQ(r.allowed_mass, 1.0f);
  transcribe_langid_label l;
  transcribe_langid_label_init(&l);
  ASSERT_EQ(transcribe_langid_label_info(s, 0, &l), TRANSCRIBE_OK);
  EXPECT_STREQ(l.code, "en");
  ASSERT_EQ(transcribe_langid_label_info(s, 1, &l), TRANSCRIBE_OK);
  EXPECT_STREQ(l.code, "de");
  ASSERT_EQ(transcribe_langid_label_info(s, 5, &l), TRANSCRIBE_OK);
  EXPECT_EQ(l.code, nullptr);
  const char* allowed[] = {"en", "eng"};
  transcribe_langid_params p;
  transcribe_session_params_init(&p);
  p.allowed = allowed;
  p.n_allowed = 2;
  ASSERT_EQ(transcribe_langid_run(s, pcm.data(), 8000, &p), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_langid_result_info(s, &r), TRANSCRIBE_OK);
  EXPECT_EQ(r.n_results, 1u);
  const double e = std::exp(1.0);
  EXPECT_NEAR(r.allowed_mass, e / (2 * e + 1), 1e-6);
  const char* unknown[] = {"xx"};
  p.allowed = unknown;
  p.n_allowed = 1;
  LogCapture cap;
  EXPECT_EQ(transcribe_langid_run(s, pcm.data(), 8000, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(cap.contains("transcribe_langid_run: unknown language 'xx'"));
  p.allowed = nullptr;
  p.n_allowed = 3;
  EXPECT_EQ(transcribe_langid_run(s, pcm.data(), 8000, &p), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_langid_session_free(s);
  transcribe_model_free(m);
}

TEST(RunLoops, ThreadsAndParallelFor) {
  const int32_t n = processor_count();
  EXPECT_EQ(resolve_thread_count(0), n);
  EXPECT_EQ(resolve_thread_count(-1), n);
  EXPECT_EQ(resolve_thread_count(1000), n);
  if (n > 3) {
    EXPECT_EQ(resolve_thread_count(3), 3);
  }
  EXPECT_EQ(backend_thread_count(12), std::min(n, 12));
  EXPECT_EQ(backend_thread_count(0), std::min(n, 8));
  // A count above the processors the process may run on is cut to them.
  EXPECT_EQ(backend_thread_count(n + 1), n);
  std::vector<int32_t> order;
  EXPECT_TRUE(parallel_for(5, 1, [&](int32_t i) {
    order.push_back(i);
    return true;
  }));
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  std::atomic<int> calls{0};
  EXPECT_FALSE(parallel_for(100, 4, [&](int32_t i) {
    ++calls;
    return i != 37;
  }));
  EXPECT_EQ(calls.load(), 100);
  EXPECT_THROW(parallel_for(10, 3,
                            [](int32_t i) -> bool {
                              if (i == 5) throw std::runtime_error("x");
                              return true;
                            }),
               std::runtime_error);
}

// Every index runs once, each helper thread under its own name (what a profile or a debugger shows), and a
// failure comes out only once all of them have finished.
TEST(RunLoops, NamedWorkersRunEachIndexOnceOnNamedThreads) {
  const pthread_t caller = pthread_self();
  std::vector<std::string> names(4);
  std::vector<int> runs(4, 0);
  // One int per worker, not std::vector<bool>: its flags share words, so workers setting their own would race.
  std::vector<int> on_caller(4, 0);
  run_named_workers("mel", 4, [&](int32_t w) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    names[static_cast<size_t>(w)] = name;
    ++runs[static_cast<size_t>(w)];
    on_caller[static_cast<size_t>(w)] = pthread_equal(pthread_self(), caller) != 0 ? 1 : 0;
  });
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(on_caller, (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(names[1], "mel:1");
  EXPECT_EQ(names[3], "mel:3");
  std::string cut;
  run_named_workers("a-very-long-thread-name", 2, [&](int32_t w) {
    char name[16] = {};
    if (w == 1) pthread_getname_np(pthread_self(), name, sizeof name);
    if (w == 1) cut = name;
  });
  EXPECT_EQ(cut, "a-very-long-thr");
  std::atomic<int> finished{0};
  EXPECT_THROW(run_named_workers("mel", 3,
                                 [&](int32_t w) {
                                   if (w == 0) throw std::runtime_error("caller");
                                   ++finished;
                                 }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 2);
}

// Every row of every job runs exactly once, jobs back to back and of any size (one chunk, an uneven last
// chunk, none), and a helper does take rows; a body that throws still lets the helpers go.
TEST(RunLoops, RowCrewRunsEveryRowOnceAcrossJobs) {
  const pthread_t caller = pthread_self();
  RowCrew::run("crew", 3, [&](RowCrew& crew) {
    EXPECT_EQ(crew.threads(), 3);
    const int64_t sizes[] = {1, 7, 64, 65, 1000, 0, 2560};
    for (int round = 0; round < 200; ++round) {
      for (const int64_t rows : sizes) {
        std::vector<std::atomic<int>> seen(static_cast<size_t>(rows));
        crew.for_rows(rows, 8, [&](int64_t begin, int64_t end) {
          ASSERT_LE(end - begin, 8);
          for (int64_t r = begin; r < end; ++r) seen[static_cast<size_t>(r)].fetch_add(1);
        });
        for (int64_t r = 0; r < rows; ++r) ASSERT_EQ(seen[static_cast<size_t>(r)].load(), 1) << rows << " " << r;
      }
    }
    // Whether a helper joins the jobs above depends on when its thread gets the processor; here the caller's
    // chunk waits for one to take the other (bounded, so a crew whose helpers never serve fails, not hangs).
    std::atomic<bool> helped{false};
    crew.for_rows(2, 1, [&](int64_t, int64_t) {
      if (pthread_equal(pthread_self(), caller) == 0) {
        helped = true;
        return;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!helped && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    EXPECT_TRUE(helped);
  });
  int64_t alone = 0;
  crew_rows(nullptr, 10, 3, [&](int64_t begin, int64_t end) { alone += end - begin; });
  EXPECT_EQ(alone, 10);
  EXPECT_THROW(RowCrew::run("crew", 2,
                            [](RowCrew& crew) {
                              crew.for_rows(100, 4, [](int64_t, int64_t) {});
                              throw std::runtime_error("body");
                            }),
               std::runtime_error);
}

TEST(RunLoops, RepetitionGuard) {
  std::vector<int32_t> ones(63, 5);
  EXPECT_EQ(repetition_find_block(ones.data(), 63, kRepetitionRunning), 0);
  ones.push_back(5);
  EXPECT_EQ(repetition_find_block(ones.data(), 64, kRepetitionRunning), 1);
  std::vector<int32_t> pairs;
  for (int i = 0; i < 31; ++i) pairs.insert(pairs.end(), {1, 2});
  pairs.insert(pairs.begin(), 9);
  EXPECT_EQ(repetition_find_block(pairs.data(), static_cast<int64_t>(pairs.size()), kRepetitionRunning), 0);
  pairs.insert(pairs.end(), {1, 2});
  EXPECT_EQ(repetition_find_block(pairs.data(), static_cast<int64_t>(pairs.size()), kRepetitionRunning), 2);
  const int32_t t1[] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  EXPECT_EQ(repetition_count_tail(t1, 9, 3), 3);
  const int32_t t2[] = {9, 1, 2, 1, 2};
  EXPECT_EQ(repetition_count_tail(t2, 5, 2), 3);
  LogCapture cap;
  EXPECT_TRUE(repetition_trim(ones, "dec", kLogWarn));
  EXPECT_EQ(ones.size(), 1u);
  EXPECT_TRUE(cap.contains(
      "dec: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens kept)"));
}

TEST(RunLoops, MasksAndPacking) {
  const int32_t len[] = {3};
  float m[5];
  mask_pad_fill_additive(m, len, 5, 1);
  EXPECT_EQ(m[2], 0.0f);
  EXPECT_EQ(m[3], -1e30f);
  mask_pad_fill_multiplicative(m, len, 5, 1);
  EXPECT_EQ(m[4], 0.0f);
  EXPECT_EQ(m[0], 1.0f);
  const float a[] = {1, 2, 3, 4};         // 2 rows of 2 frames
  const float b[] = {5, 6, 7, 8, 9, 10};  // 2 rows of 3 frames
  std::vector<float> out;
  batch_pack_rows(out, {a, b}, {2, 3}, 2, 3);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));
}

TEST(RunLoops, SequentialBatch) {
  transcribe_session s;
  session_base_init(&s);
  const float pcm[4] = {};
  const float* ptrs[] = {nullptr, pcm};
  const int32_t counts[] = {4, 4};
  int calls = 0;
  EXPECT_EQ(session_run_batch_sequential(&s, ptrs, counts, 2,
                                         [&](const float*, int32_t) {
                                           ++calls;
                                           s.text = "x";
                                           s.has_result = true;
                                           return TRANSCRIBE_ERR_TRUNCATED;
                                         }),
            TRANSCRIBE_OK);
  ASSERT_EQ(s.batch_results.size(), 2u);
  EXPECT_EQ(s.batch_results[0].status, 1);
  EXPECT_FALSE(s.batch_results[0].has_result);
  EXPECT_EQ(s.batch_results[1].text, "x");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.truncated);
}

TEST(Keys, TypedReaders) {
  TempDir dir;
  vory::testing::GgufBuilder b;
  b.set_i32("count_i32", 5);
  b.set_u32("count_u32", 4294967295u);
  b.set_u8("flag_u8", 1);
  b.set_bool("stt.capability.translate", true);
  b.set_u8("stt.capability.lang_detect", 1);
  b.set_string("general.languages", "en");
  b.set_array_string("empty", {});
  b.set_array_i32("ints", {1, 2});
  b.write(dir / "k.gguf");
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file((dir / "k.gguf").c_str(), gp);
  ASSERT_NE(g, nullptr);
  LogCapture cap;
  uint32_t u = 0;
  EXPECT_EQ(gguf_require_u32(g, "count_i32", "fam", u), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("fam: required KV \"count_i32\" missing or wrong type"));
  int32_t i = 0;
  EXPECT_EQ(gguf_try_int(g, "count_i32", i), 1);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(gguf_try_int(g, "count_u32", i), 1);
  EXPECT_EQ(i, -1);
  uint8_t f = 9;
  EXPECT_EQ(gguf_optional_bool(g, "absent", "fam", 1, f), TRANSCRIBE_OK);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(gguf_optional_bool(g, "flag_u8", "fam", 0, f), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("fam: optional KV \"flag_u8\" has wrong type"));
  EXPECT_EQ(gguf_optional_i32(g, "count_u32", "fam", 0, i), TRANSCRIBE_ERR_GGUF);
  std::vector<std::string> list{"old"};
  EXPECT_EQ(gguf_read_string_array(g, "empty", list), 1);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(gguf_read_string_array(g, "ints", list), 2);
  std::vector<int32_t> ints;
  EXPECT_EQ(gguf_read_i32_array(g, "ints", ints), 1);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, 2}));
  CapabilityBlock caps;
  cap.clear();
  EXPECT_EQ(gguf_read_capabilities(g, caps), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_TRUE(cap.lines().empty());
  transcribe_model model;
  EXPECT_EQ(gguf_read_languages(g, &model), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(gguf_read_languages(nullptr, &model), TRANSCRIBE_ERR_INVALID_ARG);
  gguf_free(g);
}

TEST(Backends, MaskParsing) {
  LogCapture cap;
  EXPECT_EQ(backend_mask_parse(nullptr), kBackendBitsAll);
  EXPECT_EQ(backend_mask_parse(""), kBackendBitsAll);
  EXPECT_EQ(backend_mask_parse(" , "), 0u);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(backend_mask_parse("CUDA"), 8u);
  EXPECT_EQ(backend_mask_parse("vulkan,foo"), 4u);
  EXPECT_TRUE(
      cap.contains("TRANSCRIBE_BACKENDS='vulkan,foo': unknown backend name(s) ignored; it now allows: cpu,vulkan"));
  EXPECT_EQ(backend_mask_parse("all;"), 0u);
  EXPECT_TRUE(cap.contains("it now allows: cpu (valid:"));
  EXPECT_EQ(backend_mask_parse("all,foo"), kBackendBitsAll);
  EXPECT_TRUE(cap.contains("it now allows: all (valid:"));
  EXPECT_EQ(backend_mask_parse("cud"), 0u);
}

TEST(Backends, RegistrationFilter) {
  LogCapture cap;
  const uint32_t metal_only = kBackendBitMetal | kBackendBitCpu;
  EXPECT_TRUE(backend_filter_allows("cpu", metal_only));
  EXPECT_TRUE(backend_filter_allows("BLAS", metal_only));
  EXPECT_FALSE(backend_filter_allows("sycl", metal_only));
  EXPECT_TRUE(cap.contains_at(kLogDebug, "backend 'sycl' not registered: excluded by allowed-backend mask"));
  EXPECT_FALSE(backend_filter_allows(nullptr, metal_only));
  EXPECT_TRUE(backend_filter_allows("sycl", kBackendBitsAll));
  EXPECT_STREQ(device_kind_name(7), "accel");
  EXPECT_STREQ(device_kind_name(9), "unknown");
  EXPECT_EQ(device_kind_of(nullptr), kDeviceUnknown);
  EXPECT_GE(allowed_device_count(), 1u);
}

TEST(Backends, Choose) {
  LogCapture cap;
  BackendSet set;
  EXPECT_EQ(backend_choose(7, nullptr, "fam", set), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(cap.contains("fam: invalid transcribe_backend_request value 7"));
  ASSERT_EQ(backend_choose(TRANSCRIBE_BACKEND_AUTO, nullptr, "fam", set), TRANSCRIBE_OK);
  EXPECT_EQ(set.primary_kind, kDeviceCpu);
  EXPECT_EQ(set.backends.back(), set.primary);
  ASSERT_EQ(backend_choose(TRANSCRIBE_BACKEND_CPU, nullptr, "fam", set), TRANSCRIBE_OK);
  EXPECT_EQ(set.backends.size(), 1u);
  EXPECT_TRUE(cap.contains("fam: using cpu backend (strict)"));
  EXPECT_EQ(backend_choose(TRANSCRIBE_BACKEND_CUDA, nullptr, "fam", set), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(cap.contains("fam: cuda backend requested but not available"));
  int fake = 0;
  EXPECT_EQ(backend_choose(0, reinterpret_cast<ggml_backend_dev_t>(&fake), "fam", set), TRANSCRIBE_ERR_INVALID_ARG);
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_EQ(backend_choose(TRANSCRIBE_BACKEND_VULKAN, cpu, "fam", set), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(cap.contains("fam: selected cpu device does not match requested vulkan backend"));
  ASSERT_EQ(backend_choose(TRANSCRIBE_BACKEND_CPU, cpu, "fam", set), TRANSCRIBE_OK);
  EXPECT_EQ(set.backends.size(), 1u);
  ScopedEnv env("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
  EXPECT_EQ(backend_choose(TRANSCRIBE_BACKEND_CPU, cpu, "fam", set), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(cap.contains("init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"));
}

TEST(Backends, TeardownFaultIsContained) {
  LogCapture cap;
  ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
  teardown_backend_free(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
  EXPECT_TRUE(
      cap.contains("ggml_backend_free threw during teardown (contained; resource may leak): "
                   "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"));
}

TEST(Dump, FilesAndChecks) {
  TempDir dir;
  {
    ScopedEnv off("TRANSCRIBE_DUMP_DIR", "");
    dump_reset_for_testing();
    EXPECT_FALSE(dump_init_from_env());
  }
  ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.path().c_str());
  dump_reset_for_testing();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(dump_init_from_env());
  dump_push_scope("chunk3.");
  const float v[] = {1.0f, 2.0f, NAN, 4.0f, 5.0f, 6.0f};
  const int64_t shape[] = {2, 3};
  dump_host_f32("mel", v, 6, shape, 2, "front \"end\"");
  const int64_t bad_shape[] = {2, 4};
  dump_host_f32("mel", v, 6, bad_shape, 2, nullptr);
  dump_host_f32("a/b", v, 6, shape, 2, nullptr);
  dump_pop_scope();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("transcribe-debug: dumping tensors to"), std::string::npos);
  EXPECT_NE(err.find("dump_host_f32(\"mel\"): shape product 8 != n_elem 6"), std::string::npos);
  EXPECT_NE(err.find("dump_host_f32: rejecting unsafe name \"a/b\""), std::string::npos);
  std::ifstream j(dir / "chunk3.mel.json");
  std::stringstream ss;
  ss << j.rdbuf();
  EXPECT_EQ(ss.str(),
            "{\n  \"name\": \"chunk3.mel\",\n  \"stage\": \"front \\\"end\\\"\",\n  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n  \"min\": 1,\n  \"max\": 6,\n  \"mean\": null,\n"
            "  \"source\": {\"kind\": \"cpp\"}\n}\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "chunk3.mel.f32"), 24u);
  dump_reset_for_testing();
}

}  // namespace
}  // namespace transcribe::test
