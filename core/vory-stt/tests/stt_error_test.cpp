#include "stt_error.h"

#include <gtest/gtest.h>

namespace vory::stt {
namespace {

TEST(SttError, TextsOfEveryVariant) {
  struct Case {
    const char* name;
    SttError error;
    const char* text;
  };
  const Case cases[] = {
      {"not_built", SttError::not_built(), "local speech is not built into this binary"},
      {"model_missing", SttError::model_missing(ModelId::SileroVad), "the SileroVad model is not downloaded yet"},
      {"network", SttError::network("hub.example", "the connection timed out"),
       "couldn't reach hub.example: the connection timed out"},
      {"checksum", SttError::checksum(ModelId::LangId, "26693631 bytes, expected 26693632"),
       "checksum mismatch for LangId: 26693631 bytes, expected 26693632"},
      {"canceled", SttError::canceled(), "canceled"},
      {"queue_full", SttError::queue_full(), "the speech engine's queue is full"},
      {"preempted", SttError::preempted(), "background work kept giving way to dictation"},
      {"stopped", SttError::stopped(), "the speech engine stopped"},
      {"native", SttError::native("model busy: stream open"), "speech model error: model busy: stream open"},
      {"file", SttError::file("No such file or directory"), "file error: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stt_error_fmt(c.error), c.text);
  }
}

TEST(SttError, BindingErrorsMapToCanceledOrNative) {
  SttError aborted = stt_error_from_binding(true, "operation aborted: by callback");
  EXPECT_EQ(aborted.kind(), SttError::Kind::Canceled);
  EXPECT_EQ(stt_error_fmt(aborted), "canceled");

  SttError busy = stt_error_from_binding(false, "model busy: a stream is open");
  EXPECT_EQ(busy.kind(), SttError::Kind::Native);
  EXPECT_EQ(stt_error_fmt(busy), "speech model error: model busy: a stream is open");
}

TEST(SttError, KeepsItsKindThroughAddedContext) {
  try {
    try {
      throw SttError::queue_full();
    } catch (...) {
      rethrow_with_context("dictation");
    }
  } catch (const SttError& e) {
    EXPECT_EQ(e.kind(), SttError::Kind::QueueFull);
    EXPECT_EQ(stt_error_fmt(e), "the speech engine's queue is full");
    EXPECT_STREQ(e.what(), "dictation: the speech engine's queue is full");
  }
}

TEST(ModelId, NamesAndStatusNumbers) {
  EXPECT_EQ(model_id_name(ModelId::ParakeetUnifiedEn), "ParakeetUnifiedEn");
  EXPECT_EQ(model_id_name(ModelId::ParakeetTdtV3), "ParakeetTdtV3");
  EXPECT_EQ(model_id_from_index(3), ModelId::LangId);
  EXPECT_EQ(model_id_from_index(kNoModel), std::nullopt);
  EXPECT_EQ(model_id_from_index(4), std::nullopt);
  EXPECT_EQ(model_index(std::optional<ModelId>()), kNoModel);
}

}  // namespace
}  // namespace vory::stt
