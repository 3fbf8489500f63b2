#pragma once
// The local speech engine's error, and the identifiers of the four catalogue models.
//
// Every failure of the engine, the model files and the downloads is an SttError; its message() is the
// text callers log or show the user ("the speech engine stopped", "couldn't reach host: detail").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vory/base/error.h"

namespace vory::stt {

// The catalogue models. The numbering is fixed: status records and the front end use the numbers.
enum class ModelId : std::uint8_t {
  ParakeetUnifiedEn = 0,  // English speech model
  ParakeetTdtV3 = 1,      // European (multi-language) speech model
  SileroVad = 2,          // voice-activity model
  LangId = 3,             // spoken-language identification model
};

inline constexpr std::size_t kModelCount = 4;
// "No model" in status records.
inline constexpr std::uint8_t kNoModel = 255;

// "ParakeetUnifiedEn", "ParakeetTdtV3", "SileroVad", "LangId".
std::string_view model_id_name(ModelId id);
// The model of a status number; std::nullopt for 255 and every other number outside the catalogue.
std::optional<ModelId> model_id_from_index(std::uint8_t index);
inline std::uint8_t model_index(ModelId id) { return static_cast<std::uint8_t>(id); }
inline std::uint8_t model_index(std::optional<ModelId> id) { return id ? model_index(*id) : kNoModel; }

class SttError : public Error {
 public:
  enum class Kind : std::uint8_t {
    NotBuilt,
    ModelMissing,
    Network,
    Checksum,
    Canceled,
    QueueFull,
    Preempted,
    Stopped,
    Native,
    File,
  };

  static SttError not_built();
  static SttError model_missing(ModelId model);
  static SttError network(std::string host, std::string detail);
  static SttError checksum(ModelId model, std::string detail);
  static SttError canceled();
  static SttError queue_full();
  static SttError preempted();
  static SttError stopped();
  static SttError native(std::string text);
  static SttError file(std::string text);
  static SttError file(const std::error_code& ec) { return file(ec.message()); }

  Kind kind() const { return kind_; }
  // ModelMissing and Checksum name a model.
  std::optional<ModelId> model() const { return model_; }
  // Network: the host; Checksum: the detail; Native and File: their text; empty otherwise.
  const std::string& text() const { return text_; }
  // Network: the detail; empty otherwise.
  const std::string& detail() const { return detail_; }

 private:
  SttError(Kind kind, std::optional<ModelId> model, std::string text, std::string detail, std::string message)
      : Error(std::move(message)), kind_(kind), model_(model), text_(std::move(text)), detail_(std::move(detail)) {}

  Kind kind_;
  std::optional<ModelId> model_;
  std::string text_;
  std::string detail_;
};

// The message text of the error (its innermost text, without any context added later).
std::string stt_error_fmt(const SttError& error);

// The rule for errors of the speech-library binding: an abort of the operation becomes Canceled whatever
// its own message said; every other binding error becomes Native with the binding's message text.
SttError stt_error_from_binding(bool aborted, std::string binding_text);

}  // namespace vory::stt
