#include "stt_error.h"

#include <fmt/format.h>

namespace vory::stt {

std::string_view model_id_name(ModelId id) {
  switch (id) {
    case ModelId::ParakeetUnifiedEn:
      return "ParakeetUnifiedEn";
    case ModelId::ParakeetTdtV3:
      return "ParakeetTdtV3";
    case ModelId::SileroVad:
      return "SileroVad";
    case ModelId::LangId:
      return "LangId";
  }
  return "unknown model";
}

std::optional<ModelId> model_id_from_index(std::uint8_t index) {
  if (index >= kModelCount) return std::nullopt;
  return static_cast<ModelId>(index);
}

SttError SttError::not_built() {
  return {Kind::NotBuilt, std::nullopt, {}, {}, "local speech is not built into this binary"};
}

SttError SttError::model_missing(ModelId model) {
  return {Kind::ModelMissing, model, {}, {}, fmt::format("the {} model is not downloaded yet", model_id_name(model))};
}

SttError SttError::network(std::string host, std::string detail) {
  std::string message = fmt::format("couldn't reach {}: {}", host, detail);
  return {Kind::Network, std::nullopt, std::move(host), std::move(detail), std::move(message)};
}

SttError SttError::checksum(ModelId model, std::string detail) {
  std::string message = fmt::format("checksum mismatch for {}: {}", model_id_name(model), detail);
  return {Kind::Checksum, model, std::move(detail), {}, std::move(message)};
}

SttError SttError::canceled() { return {Kind::Canceled, std::nullopt, {}, {}, "canceled"}; }

SttError SttError::queue_full() { return {Kind::QueueFull, std::nullopt, {}, {}, "the speech engine's queue is full"}; }

SttError SttError::preempted() {
  return {Kind::Preempted, std::nullopt, {}, {}, "background work kept giving way to dictation"};
}

SttError SttError::stopped() { return {Kind::Stopped, std::nullopt, {}, {}, "the speech engine stopped"}; }

SttError SttError::native(std::string text) {
  std::string message = fmt::format("speech model error: {}", text);
  return {Kind::Native, std::nullopt, std::move(text), {}, std::move(message)};
}

SttError SttError::file(std::string text) {
  std::string message = fmt::format("file error: {}", text);
  return {Kind::File, std::nullopt, std::move(text), {}, std::move(message)};
}

std::string stt_error_fmt(const SttError& error) { return error.message(); }

SttError stt_error_from_binding(bool aborted, std::string binding_text) {
  if (aborted) return SttError::canceled();
  return SttError::native(std::move(binding_text));
}

}  // namespace vory::stt
