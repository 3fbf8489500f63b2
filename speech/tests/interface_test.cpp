// Status texts, record initialisers, the exception barrier, logging and the environment readers.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "test_support.h"

namespace transcribe::test {
namespace {

TEST(Interface, VersionAndStatusTexts) {
  EXPECT_STREQ(transcribe_version(), "0.4.1");
  struct Case {
    transcribe_status status;
    const char* text;
  };
  const Case cases[] = {
      {TRANSCRIBE_OK, "ok"},
      {TRANSCRIBE_ERR_INVALID_ARG, "invalid argument"},
      {TRANSCRIBE_ERR_NOT_IMPLEMENTED, "not implemented"},
      {TRANSCRIBE_ERR_FILE_NOT_FOUND, "file not found"},
      {TRANSCRIBE_ERR_GGUF, "gguf load error"},
      {TRANSCRIBE_ERR_UNSUPPORTED_ARCH, "unsupported architecture"},
      {TRANSCRIBE_ERR_UNSUPPORTED_VARIANT, "unsupported variant"},
      {TRANSCRIBE_ERR_OUT_OF_MEMORY, "out of memory"},
      {TRANSCRIBE_ERR_BACKEND, "backend error"},
      {TRANSCRIBE_ERR_SAMPLE_RATE, "sample rate mismatch"},
      {TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "unsupported language"},
      {TRANSCRIBE_ERR_UNSUPPORTED_TASK, "unsupported task"},
      {TRANSCRIBE_ERR_TIMESTAMPS, "unsupported timestamp granularity"},
      {TRANSCRIBE_ERR_ABORTED, "aborted by callback"},
      {TRANSCRIBE_ERR_STRUCT_SIZE, "caller-owned struct missing or has bad struct_size"},
      {TRANSCRIBE_ERR_PNC_RESERVED, "model does not support runtime PNC control (reserved; not currently returned)"},
      {TRANSCRIBE_ERR_ITN_RESERVED, "model does not support runtime ITN control (reserved; not currently returned)"},
      {TRANSCRIBE_ERR_AUDIO_TOO_LONG, "input audio too long for model context"},
      {TRANSCRIBE_ERR_TRUNCATED, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {TRANSCRIBE_ERR_REPETITION, "output repetition: decode stopped when the output began repeating itself"},
      {TRANSCRIBE_ERR_WRONG_ROLE, "model does not serve the requested role"},
      {TRANSCRIBE_ERR_AUDIO_TOO_SHORT, "input audio too short"},
  };
  // Every value from 0 to the last one has its row, in order.
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    EXPECT_EQ(cases[i].status, i);
    EXPECT_STREQ(transcribe_status_name(cases[i].status), cases[i].text) << i;
  }
  EXPECT_EQ(std::size(cases), 22u);
  EXPECT_STREQ(status_name(22), "unknown status");
  EXPECT_STREQ(status_name(-1), "unknown status");
}

TEST(Interface, RecordLayouts) {
  EXPECT_EQ(sizeof(transcribe_model_params), 32u);
  EXPECT_EQ(offsetof(transcribe_model_params, no_mmap), 24u);
  EXPECT_EQ(sizeof(transcribe_device_info), 64u);
  EXPECT_EQ(sizeof(transcribe_capabilities), 56u);
  EXPECT_EQ(offsetof(transcribe_capabilities, streaming), 30u);
  EXPECT_EQ(offsetof(transcribe_capabilities, target_languages), 48u);
  EXPECT_EQ(sizeof(transcribe_session_params), 24u);
  EXPECT_EQ(sizeof(transcribe_run_params), 104u);
  EXPECT_EQ(offsetof(transcribe_run_params, speculative_tokens), 64u);
  EXPECT_EQ(offsetof(transcribe_run_params, vocabulary), 72u);
  EXPECT_EQ(offsetof(transcribe_run_params, transcript_prefix), 96u);
  EXPECT_EQ(sizeof(transcribe_stream_params), 24u);
  EXPECT_EQ(sizeof(transcribe_stream_update), 48u);
  EXPECT_EQ(offsetof(transcribe_stream_update, committed_changed), 40u);
  EXPECT_EQ(sizeof(transcribe_stream_snapshot), 64u);
  EXPECT_EQ(sizeof(transcribe_token_info), 48u);
  EXPECT_EQ(sizeof(transcribe_word_info), 48u);
  EXPECT_EQ(sizeof(transcribe_segment_info), 56u);
  EXPECT_EQ(sizeof(transcribe_speaker_turn_info), 32u);
  EXPECT_EQ(sizeof(transcribe_timings), 24u);
  EXPECT_EQ(sizeof(transcribe_vad_params), 40u);
  EXPECT_EQ(sizeof(transcribe_vad_result), 32u);
  EXPECT_EQ(sizeof(transcribe_vad_segment_info), 24u);
  EXPECT_EQ(sizeof(transcribe_langid_params), 24u);
  EXPECT_EQ(sizeof(transcribe_langid_result), 16u);
  EXPECT_EQ(sizeof(transcribe_langid_label), 40u);
}

TEST(Interface, InitialisersZeroAndStoreTheirSize) {
  struct Case {
    void (*init)(void*);
    uint64_t size;
  };
  const Case cases[] = {{transcribe_info32_init, 32},       {transcribe_info64_init, 64},
                        {transcribe_capabilities_init, 56}, {transcribe_session_params_init, 24},
                        {transcribe_segment_init, 48},      {transcribe_langid_result_init, 16},
                        {transcribe_langid_label_init, 40}};
  for (const Case& c : cases) {
    unsigned char buf[128];
    std::memset(buf, 0xAB, sizeof buf);
    c.init(buf);
    uint64_t size;
    std::memcpy(&size, buf, 8);
    EXPECT_EQ(size, c.size);
    for (uint64_t i = 8; i < c.size; ++i) ASSERT_EQ(buf[i], 0) << c.size << " byte " << i;
    EXPECT_EQ(buf[c.size], 0xAB) << "wrote past the record";
    c.init(nullptr);
  }
  transcribe_run_params rp;
  std::memset(&rp, 0x55, sizeof rp);
  transcribe_run_params_init(&rp);
  EXPECT_EQ(rp.struct_size, 104u);
  EXPECT_EQ(rp.timestamps, 1);
  EXPECT_EQ(rp.speculative_tokens, -1);
  EXPECT_EQ(rp.task, 0);
  EXPECT_EQ(rp.vocabulary, nullptr);
  transcribe_vad_params vp;
  transcribe_vad_params_init(&vp);
  EXPECT_EQ(vp.threshold, 0.5);
  EXPECT_EQ(vp.neg_threshold, -1.0);
  EXPECT_EQ(vp.min_speech_ms, 250);
  EXPECT_EQ(vp.min_silence_ms, 100);
  EXPECT_EQ(vp.speech_pad_ms, 30);
  EXPECT_EQ(vp.max_speech_ms, 0);
}

TEST(Interface, ExtParamsCheck) {
  unsigned char block[96] = {};
  auto set = [&](uint64_t size, uint32_t tag) {
    std::memcpy(block, &size, 8);
    std::memcpy(block + 8, &tag, 4);
  };
  const uint32_t tag = TRANSCRIBE_TAG('P', 'K', 'V', 'B');
  EXPECT_EQ(tag & 0xFF, static_cast<uint32_t>('P'));
  EXPECT_EQ(ext_params_check(nullptr, tag, 80), TRANSCRIBE_OK);
  set(12, tag);
  EXPECT_EQ(ext_params_check(block, tag, 80), TRANSCRIBE_ERR_STRUCT_SIZE);
  set(80, TRANSCRIBE_TAG('W', 'H', 'R', 'N'));
  EXPECT_EQ(ext_params_check(block, tag, 80), TRANSCRIBE_ERR_INVALID_ARG);
  set(40, tag);
  EXPECT_EQ(ext_params_check(block, tag, 80), TRANSCRIBE_ERR_STRUCT_SIZE);
  set(80, tag);
  EXPECT_EQ(ext_params_check(block, tag, 80), TRANSCRIBE_OK);
}

TEST(Interface, EnvFlag) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false},  {"0x", false},
               {"000", false},   {"1", true}, {"yes", true}, {"false", true}};
  for (const auto& c : cases) {
    ScopedEnv env("TRANSCRIBE_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag("TRANSCRIBE_TEST_FLAG"), c.on) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv env("TRANSCRIBE_TEST_FLAG", "");
  EXPECT_FALSE(env_value("TRANSCRIBE_TEST_FLAG").has_value());
}

TEST(Logging, CutsLongLinesAndBridgesGgml) {
  LogCapture cap;
  const std::string long_text(2000, 'x');
  log_printf(kLogError, "%s", long_text.c_str());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].text, std::string(1023, 'x'));
  EXPECT_EQ(cap.lines()[0].level, kLogError);
  cap.clear();
  ggml_log_bridge(GGML_LOG_LEVEL_WARN, "ggml says hi\n", nullptr);
  ggml_log_bridge(GGML_LOG_LEVEL_DEBUG, "dbg", nullptr);
  ggml_log_bridge(GGML_LOG_LEVEL_CONT, "more", nullptr);
  ggml_log_bridge(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
  ASSERT_EQ(cap.lines().size(), 3u);
  EXPECT_EQ(cap.lines()[0].level, kLogWarn);
  EXPECT_EQ(cap.lines()[0].text, "ggml says hi");
  EXPECT_EQ(cap.lines()[1].level, kLogDebug);
  EXPECT_EQ(cap.lines()[2].level, kLogCont);
}

TEST(Logging, ThrowingCallbackIsContained) {
  testing::internal::CaptureStderr();
  log_set_callback([](int, const char*, void*) { throw std::runtime_error("boom"); }, nullptr);
  log_printf(kLogInfo, "hello %d", 1);
  log_set_callback([](int, const char*, void*) {}, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("transcribe: log callback threw; message dropped: hello 1"), std::string::npos);
}

TEST(Logging, SilencedSinkDropsEverything) {
  testing::internal::CaptureStderr();
  log_set_callback(nullptr, nullptr);
  log_printf(kLogError, "not shown");
  ggml_log_bridge(GGML_LOG_LEVEL_ERROR, "not shown either", nullptr);
  log_set_callback([](int, const char*, void*) {}, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Barrier, MapsExceptionsToStatuses) {
  LogCapture cap;
  EXPECT_EQ(api_guard("f_oom", []() -> transcribe_status { throw std::bad_alloc(); }), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(cap.contains_at(kLogError, "f_oom: out of memory"));
  EXPECT_EQ(api_guard("f_std", []() -> transcribe_status { throw std::runtime_error("bad"); }), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(cap.contains("f_std: caught backend exception: bad"));
  EXPECT_EQ(api_guard("f_any", []() -> transcribe_status { throw 42; }), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(cap.contains("f_any: caught unknown backend exception"));
  EXPECT_EQ(
      api_guard("f_utf8",
                []() -> transcribe_status { throw InvalidArgument("transcribe::unicode: malformed UTF-8 lead byte"); }),
      TRANSCRIBE_ERR_INVALID_ARG);
  api_guard_teardown("f_free", [] { throw std::runtime_error("late"); });
  EXPECT_TRUE(cap.contains_at(kLogWarn, "f_free: caught backend exception during teardown: late"));
}

}  // namespace
}  // namespace transcribe::test
