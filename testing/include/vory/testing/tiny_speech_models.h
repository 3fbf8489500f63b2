// One table of tiny speech models, a row per family of the speech library: the tests and the
// tiny_speech_model tool both write their models from it, so a family's tiny model is set up once.
//
//   TinySpeechOptions o;
//   o.behaviour = TinyBehaviour::ConstantPiece;
//   o.text = "hi";
//   tiny_speech_family("canary")->build(o).write(dir / "c.gguf");
//
// Without a behaviour every weight is random and the audio decides the output. EosFirst ends the transcript
// before its first token; ConstantPiece adds a piece that decodes to `text` and emits it; Blank makes a CTC or
// transducer head emit nothing; Script (whisper) emits the bytes of `text` and then end-of-text. `dims` changes
// the named sizes of the family's tiny shape and every tensor follows.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/whisper_model_builders.h"

namespace vory::testing {

enum class TinyBehaviour { Random, EosFirst, ConstantPiece, Blank, Script };

struct TinySpeechOptions {
  TinyBehaviour behaviour = TinyBehaviour::Random;
  std::string text;  // of ConstantPiece and Script
  ggml_type matrix_type = GGML_TYPE_F32;
  std::vector<std::pair<std::string, int32_t>> dims;
  std::string head;           // gigaam: rnnt or ctc; parakeet: tdt, rnnt or ctc (empty: the family's default)
  std::vector<int32_t> pins;  // sortformer's speakers, or parakeet's embedded diarizer: 1, -1 or 0 each
  bool cache_aware = false;   // parakeet: a chunked_limited encoder that streams chunk by chunk
};

// An option the family does not take.
struct TinyOptionError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct TinySpeechFamily {
  const char* family;  // the speech library's family name, the file's general.architecture
  // The model; TinyOptionError names an option the family does not take.
  std::function<GgufBuilder(const TinySpeechOptions&)> build;
};

// Every family the toolkit can write, in no particular order.
const std::vector<TinySpeechFamily>& tiny_speech_families();
// The row of `family`, or NULL.
const TinySpeechFamily* tiny_speech_family(std::string_view family);

// The whisper row's shape for these options, for the legacy single-file layout (write_whisper_bin).
TinyWhisper tiny_whisper_shape(const TinySpeechOptions& o);

}  // namespace vory::testing
